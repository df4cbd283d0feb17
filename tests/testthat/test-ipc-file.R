# The message boundaries of a stream of k batches, found without the framing
# walk under test: a stream of its first k batches is the same bytes up to its
# end-of-stream marker (8 bytes).
write_batches <- function(path, batches, schema) {
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(batches, schema), path)
  readBin(path, "raw", file.size(path))
}

# Where each message of such a stream starts: the schema at 0, batch k where
# the stream of the first k - 1 batches has its end-of-stream marker, and the
# marker itself.
message_starts <- function(dir, batches, schema) {
  ends <- vapply(0:length(batches), function(k) {
    length(write_batches(file.path(dir, "prefix.arrows"), batches[seq_len(k)], schema)) - 8
  }, numeric(1))
  c(0, ends)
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

test_that("the native reader gives the batches nanoarrow reads, in every format, held or not", {
  dir <- local_dir()
  formats <- c("g", "i", "b", "c", "C", "s", "S", "I", "l", "L", "f")
  n <- 19
  x <- cbind(rep(c(1, 0, 1), length.out = n), -9:9, 0:18, -9:9 * 300, 60000 + 0:18,
             4e9 + 0:18, -9:9 * 2^40, 0:18 * 2^45, (0:18) / 8)
  rows <- list(1:7, integer(), 8:n)
  batches <- lapply(rows, function(r) {
    cox_batch(seq(n, 1)[r] + 0.5, rep(0:1, length.out = n)[r], x[r, , drop = FALSE], formats)
  })
  # One null, which the reader passes on (the evaluation refuses it).
  columns <- batches[[3]]$children
  columns[[11]] <- arrow_column(x[8:n, 9], "f", validity = bit_bytes(seq_len(n - 7) != 2),
                                null_count = 1)
  with_null <- nanoarrow::nanoarrow_array_modify(batches[[3]], list(children = columns))
  path <- file.path(dir, "formats.arrows")
  all_batches <- c(batches, list(with_null))
  schema <- nanoarrow::infer_nanoarrow_schema(batches[[1]])
  bytes <- write_batches(path, all_batches, schema)
  # The legacy framing has no continuation markers before each length.
  legacy <- file.path(dir, "legacy.arrows")
  markers <- unlist(lapply(message_starts(dir, all_batches, schema), function(at) at + 1:4))
  writeBin(bytes[-markers], legacy)
  expected <- lapply(nanoarrow::collect_array_stream(nanoarrow::read_nanoarrow(path)),
                     as.data.frame)
  expect_identical(vapply(expected, nrow, integer(1)), c(7L, 0L, 12L, 12L))
  expect_true(anyNA(expected[[4]]))
  for (file in c(path, legacy)) {
    # Batches held together each keep their own buffers...
    held <- nanoarrow::collect_array_stream(ipc_file_stream(file, "`source`: file"))
    expect_identical(lapply(held, as.data.frame), expected, info = file)
    # ...and batches released one by one share one.
    stream <- ipc_file_stream(file, "`source`: file")
    expect_identical(stream$get_schema()$format, "+s")
    one_by_one <- list()
    while (!is.null(batch <- stream$get_next())) {
      one_by_one[[length(one_by_one) + 1L]] <- as.data.frame(batch)
      nanoarrow::nanoarrow_pointer_release(batch)
    }
    expect_identical(one_by_one, expected, info = file)
  }
  # A consumer holding the last two batches while it reads the next (as a
  # check beside the reading does) sees each batch intact until it releases
  # it, also after the stream goes.
  rows <- lung_rows()
  path <- cox_write_arrow(rows, file.path(dir, "window.arrows"), "time", "status",
                          c("age", "sex"), batch_rows = 20)
  expected <- lapply(nanoarrow::collect_array_stream(nanoarrow::read_nanoarrow(path)),
                     as.data.frame)
  stream <- ipc_file_stream(path, "`source`: file")
  held <- list()
  seen <- 0L
  while (!is.null(batch <- stream$get_next())) {
    seen <- seen + 1L
    held[[as.character(seen)]] <- batch
    for (k in names(held)) {
      expect_identical(as.data.frame(held[[k]]), expected[[as.integer(k)]], info = k)
    }
    if (length(held) > 2L) {
      nanoarrow::nanoarrow_pointer_release(held[[1L]])
      held[[1L]] <- NULL
    }
  }
  expect_identical(seen, length(expected))
  nanoarrow::nanoarrow_pointer_release(stream)
  for (k in names(held)) {
    expect_identical(as.data.frame(held[[k]]), expected[[as.integer(k)]], info = k)
  }
})

test_that("sources read files natively and refuse broken ones before any result, naming them", {
  dir <- local_dir()
  path <- cox_write_arrow(lung_rows(), file.path(dir, "lung.arrows"), "time", "status",
                          c("age", "sex"), batch_rows = 50)
  bytes <- readBin(path, "raw", file.size(path))
  stream <- nanoarrow::read_nanoarrow(path)
  schema <- stream$get_schema()
  starts <- message_starts(dir, nanoarrow::collect_array_stream(stream), schema)
  expect_length(starts, 7)  # the schema, five batches, the end-of-stream marker
  int32_at <- function(at) readBin(bytes[at + 1:4], "integer", size = 4L, endian = "little")
  # The first batch's message: where its metadata and its body lie.
  meta_at <- starts[2] + 8
  meta_end <- meta_at + int32_at(starts[2] + 4)
  body <- starts[3] - meta_end
  body_at <- meta_at + which(vapply(seq_len(meta_end - meta_at - 8) - 1, function(k) {
    identical(bytes[meta_at + k + 1:8], int64_raw(body))
  }, logical(1)))[1] - 1
  expect_false(is.na(body_at))
  set_bytes <- function(at, value) replace(bytes, at + seq_along(value), value)
  broken <- list(
    list("empty", raw(), "is empty: it holds no Arrow IPC stream"),
    list("not an Arrow stream", charToRaw("time,status\n1,0\n"),
         "is not a valid Arrow IPC stream: message 1 at byte 0 has an invalid metadata length"),
    list("the IPC file format", c(charToRaw("ARROW1"), as.raw(c(0, 0)), bytes),
         "is in the Arrow IPC file format (Feather v2), not the Arrow IPC stream format"),
    list("cut inside the schema", bytes[seq_len(starts[2] %/% 2)], "is truncated: it ends inside message 1"),
    list("cut after the schema", bytes[seq_len(starts[2])],
         "is truncated: it ends without the Arrow end-of-stream marker"),
    list("cut inside a header", bytes[seq_len(starts[3] + 2)],
         sprintf("is truncated: it ends inside a message header at byte %.0f", starts[3])),
    list("cut inside the metadata", bytes[seq_len(meta_at + 20)],
         "is truncated: it ends inside message 2, which starts at byte"),
    list("cut inside a body", bytes[seq_len(meta_end + body %/% 2)],
         sprintf("is truncated: it ends inside message 2, which starts at byte %.0f and needs a body of %.0f bytes where %.0f remain",
                 starts[2], body, body %/% 2)),
    list("cut after a batch", bytes[seq_len(starts[5])],
         "is truncated: it ends without the Arrow end-of-stream marker"),
    list("cut inside the end-of-stream marker", bytes[seq_len(length(bytes) - 2)],
         "is truncated: it ends inside a message header"),
    list("junk after the end", c(bytes, as.raw(1:8)),
         sprintf("has data after the Arrow end-of-stream marker at byte %.0f", starts[7] + 4)),
    list("a negative metadata length", set_bytes(starts[2] + 4, int32_raw(-8)),
         "is not a valid Arrow IPC stream: message 2 at byte"),
    list("a metadata length past the end", set_bytes(starts[2] + 4, int32_raw(2^20)),
         "is truncated: it ends inside message 2"),
    list("a metadata length into the body", set_bytes(starts[2] + 4, int32_raw(16)),
         "is not a valid Arrow IPC stream: message 2 at byte"),
    list("corrupt metadata", set_bytes(meta_at, as.raw(rep(0xEE, 16))),
         "is not a valid Arrow IPC stream: message 2 at byte"),
    list("a body length past the end", set_bytes(body_at, int64_raw(2^40)),
         sprintf("is truncated: it ends inside message 2, which starts at byte %.0f and needs a body of %.0f bytes",
                 starts[2], 2^40)),
    list("a body length short of its buffers", set_bytes(body_at, int64_raw(body - 64)),
         "is not a valid Arrow IPC stream: record batch 1 (message 2 at byte"))
  cut <- file.path(dir, "cut.arrows")
  for (case in broken) {
    writeBin(case[[2]], cut)
    expect_error(cox_eval_stream(cut, c(0, 0)),
                 sprintf("`source`: file %s %s", normalizePath(cut), case[[3]]), fixed = TRUE,
                 info = case[[1]])
  }
  writeBin(bytes, cut)
  expect_equal(cox_eval_stream(cut, c(0.01, -0.5)),
               cox_eval_stream(lung_rows()[c("time", "status", "age", "sex")], c(0.01, -0.5)))
})

test_that("a file whose batch has a buffer off the 8-byte alignment is refused, naming it", {
  # A stream from the fuzzer: its first batch has a buffer 2 bytes past a
  # multiple of 8 into the body, whose values would be read misaligned.
  hex <- paste0(
    "ffffffff300100000800000000000000e6feffff0400010004000000fefeffff18000000100000000400000000000000",
    "000000000000000005000000a40000007c000000580000002c000000040000004cffffff140000000103000004000000",
    "48ffffff020000000400000074696d650000000070ffffff18000000010200000400000074ffffff2000000001000000",
    "06000000737461747573000098ffffff14000000010300000400000094ffffff020000000100000078000000b8ffffff",
    "180000000102000004000000bcffffff20000000010000000200000069640000dcffffff100000000105000004000000",
    "f0ffffff040000006e6f746500000000040004000c0010000400080009000c0008000900040008000600060004000c00",
    "10000000040008000c000a000c0004000600080000000000ffffffff6001000004000000bafeffff0400030010000000",
    "a00000000000000000000000dcfeffff0500000000000000c400000008000000000000000b0000000000000000000000",
    "000000000000000002000000000000001800000000000000180000000000000008000000000000002000000000000000",
    "000000000000000020000000000000001400000000000000380000000000000000000000000000003800000000000000",
    "280000000000000060000000000000000000000000000000600000000000000014000000000000007800000000000000",
    "000000000000000078000000000000002800000000000000000000000500000005000000000000000000000000000000",
    "050000000000000000000000000000000500000000000000000000000000000005000000000000000000000000000000",
    "050000000000000000000000000000000a00140004000c0010000c0014000400060008000c0000000000000000000000",
    "00000000010000000300000003000000070000000800ffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff000061626264646464650100000002",
    "00000003000000040000000500000000000000000000000000e03f000000000000f0bf00000000000000400000000000",
    "000000000000000000f83f01000000000000000100000001000000000000000000000000000000000022400000000000",
    "001c400000000000001c400000000000001040000000000000f03fffffffff00000000")
  bytes <- as.raw(strtoi(substring(hex, seq(1, nchar(hex), 2), seq(2, nchar(hex), 2)), 16L))
  path <- file.path(local_dir(), "misaligned.arrows")
  writeBin(bytes, path)
  expect_error(nanoarrow::collect_array_stream(mirrowfen:::ipc_file_stream(path, "`f`")),
               "`f` is not a valid Arrow IPC stream: record batch 1 (message 2 at byte 312) has a buffer that does not start at a multiple of 8 bytes into its body",
               fixed = TRUE)
})
