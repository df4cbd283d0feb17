# The message boundaries of a stream of k batches, found without the framing
# walk under test: a stream of its first k batches is the same bytes up to its
# end-of-stream marker (8 bytes).
write_batches <- function(path, batches, schema) {
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(batches, schema), path)
  readBin(path, "raw", file.size(path))
}

test_that("check_ipc_file() passes whole streams and refuses cut, padded or corrupt ones", {
  dir <- local_dir()
  lung <- lung_rows()
  path <- cox_write_arrow(lung, file.path(dir, "lung.arrows"), "time", "status",
                          c("age", "sex"), batch_rows = 50)
  bytes <- readBin(path, "raw", file.size(path))
  stream <- nanoarrow::read_nanoarrow(path)
  schema <- stream$get_schema()
  batches <- nanoarrow::collect_array_stream(stream)
  ends <- vapply(0:5, function(k) {
    prefix <- write_batches(file.path(dir, "prefix.arrows"), batches[seq_len(k)], schema)
    stopifnot(identical(prefix[seq_len(length(prefix) - 8L)],
                        bytes[seq_len(length(prefix) - 8L)]))
    length(prefix) - 8
  }, numeric(1))
  expect_identical(ends[6], length(bytes) - 8)

  expect_identical(check_ipc_file(path, "`source`"), c(batches = 5, bytes = length(bytes)))
  # The legacy framing has no continuation markers.
  markers <- unlist(lapply(c(0, ends), function(at) at + 1:4))
  legacy <- file.path(dir, "legacy.arrows")
  writeBin(bytes[-markers], legacy)
  expect_identical(check_ipc_file(legacy, "`source`"),
                   c(batches = 5, bytes = length(bytes) - length(markers)))

  middles <- (c(0, ends[-6]) + ends) %/% 2
  set_int32 <- function(at, value) {
    replace(bytes, at + 5:8, writeBin(as.integer(value), raw(), size = 4L, endian = "little"))
  }
  broken <- c(
    setNames(lapply(c(0, ends), function(at) bytes[seq_len(at)]),
             c("empty", "at the schema's end", sprintf("at batch %d's end", 1:5))),
    setNames(lapply(middles, function(at) bytes[seq_len(at)]),
             c("inside the schema", sprintf("inside batch %d", 2:6 - 1))),
    list("inside the end-of-stream marker" = bytes[seq_len(length(bytes) - 2L)],
         "with junk after the end" = c(bytes, as.raw(1:8)),
         "with a negative metadata length" = set_int32(ends[2], -8),
         "with a huge metadata length" = set_int32(ends[2], .Machine$integer.max),
         "with a metadata length past the end" = set_int32(ends[2], 2^20),
         "with a metadata length into the body" = set_int32(ends[2], 16),
         "not an Arrow stream" = charToRaw("time,status\n1,0\n")))
  messages <- c("is empty", rep("is truncated", 13), "has data after the Arrow end-of-stream marker",
                rep("is not a valid Arrow IPC stream", 2), "is truncated",
                "is not a valid Arrow IPC stream", "is not a valid Arrow IPC stream")
  cut <- file.path(dir, "cut.arrows")
  for (k in seq_along(broken)) {
    writeBin(broken[[k]], cut)
    expect_error(check_ipc_file(cut, "`source`"),
                 sprintf("`source`: file %s %s", cut, messages[k]), fixed = TRUE,
                 info = names(broken)[k])
  }
})

test_that("check_ipc_file() reads compressed files as nanoarrow does", {
  dir <- local_dir()
  lung <- lung_rows()
  path <- cox_write_arrow(lung, file.path(dir, "lung.arrows.gz"), "time", "status",
                          c("age", "sex"), batch_rows = 50)
  expect_identical(check_ipc_file(path, "`source`")[["batches"]], 5)
  bytes <- memDecompress(readBin(path, "raw", file.size(path)), "gzip")
  cut <- file.path(dir, "cut.arrows.gz")
  con <- gzfile(cut, "wb")
  writeBin(bytes[seq_len(length(bytes) - 8L)], con)
  close(con)
  expect_error(check_ipc_file(cut, "`source`"),
               sprintf("`source`: file %s is truncated: it ends without the Arrow end-of-stream marker",
                       cut), fixed = TRUE)
})
