read_back <- function(path) {
  stream <- nanoarrow::read_nanoarrow(path)
  on.exit(stream$release())
  schema <- stream$get_schema()
  batches <- list()
  while (!is.null(batch <- stream$get_next())) {
    batches[[length(batches) + 1L]] <- nanoarrow::convert_array(batch)
  }
  list(formats = vapply(schema$children, function(child) child$format, ""),
       batch_rows = vapply(batches, nrow, 1L), data = do.call(rbind, batches))
}

test_that("cox_write_arrow() writes sorted, typed, complete batches", {
  lung <- survival::lung
  path <- tempfile(fileext = ".arrows")
  on.exit(unlink(path))
  expect_message(
    written <- cox_write_arrow(lung, path, time = "time", status = lung$status == 2,
                               covariates = c("age", "ph.ecog", "wt.loss"),
                               batch_rows = 50),
    "cox_write_arrow(): dropped 15 row(s) with missing values", fixed = TRUE)
  expect_identical(written, path)
  back <- read_back(path)
  expect_identical(unname(back$formats), c("g", "i", "g", "g", "g"))
  expect_identical(names(back$data), c("time", "status", "age", "ph.ecog", "wt.loss"))
  expect_identical(back$batch_rows, c(50L, 50L, 50L, 50L, 13L))
  kept <- lung[complete.cases(lung[c("age", "ph.ecog", "wt.loss")]), ]
  kept <- kept[order(kept$time, decreasing = TRUE, method = "radix"), ]
  expect_identical(back$data$time, as.double(kept$time))
  expect_identical(back$data$status, as.integer(kept$status == 2))
  expect_identical(back$data$wt.loss, as.double(kept$wt.loss))
})

test_that("cox_write_arrow() writes one file per stratum and takes a model matrix", {
  lung <- na.omit(survival::lung[c("time", "status", "age", "ph.ecog", "sex")])
  x <- model.matrix(~ age + factor(ph.ecog), lung)[, -1]
  path <- tempfile(fileext = ".arrows")
  paths <- cox_write_arrow(lung, path, "time", lung$status - 1, covariates = x,
                           strata = "sex")
  on.exit(unlink(unlist(paths)))
  expect_named(paths, c("1", "2"))
  expect_identical(unlist(paths, use.names = FALSE),
                   paste0(sub("\\.arrows$", "", path), c("-1.arrows", "-2.arrows")))
  women <- read_back(paths[["2"]])$data
  expect_identical(nrow(women), sum(lung$sex == 2))
  expect_identical(names(women), c("time", "status", colnames(x)))
  expect_false(is.unsorted(rev(women$time)))
})

test_that("cox_write_arrow() checks its arguments", {
  lung <- survival::lung
  path <- tempfile(fileext = ".arrows")
  refusals <- list(
    list(quote(cox_write_arrow(as.list(lung), path, "time", "status")),
         "`data` must be a data frame"),
    list(quote(cox_write_arrow(lung, path, "days", "status")),
         "`time`: no column \"days\" in `data`"),
    list(quote(cox_write_arrow(lung, path, "time", "status", "age")),
         "`status` must hold 0 (censored) or 1 (event)"),
    list(quote(cox_write_arrow(lung, path, "time", lung$status[-1] == 2, "age")),
         "`status` must be a column name of `data` or a vector with one element per row (got 227, expected 228)"),
    list(quote(cox_write_arrow(transform(lung, g = factor(sex)), path, "time",
                               lung$status == 2, "g")),
         "`covariates` must be numeric or logical columns; expand factors first (e.g. with model.matrix()): g"),
    list(quote(cox_write_arrow(lung, file.path(path, "x.arrows"), "time", "status")),
         "`path`: folder does not exist: "),
    list(quote(cox_write_arrow(lung, path, "time", lung$status == 2, "age",
                               batch_rows = 1.5)),
         "`batch_rows` must be a single positive whole number")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
  expect_false(file.exists(path))
})

test_that("cox_write_arrow() refuses infinite times as coxph() does and treats NaN as missing", {
  d <- data.frame(time = c(5, 2, 7, 4, 3, 6, 1, 8), status = c(1, 0, 1, 1, 0, 1, 1, 0),
                  x = c(1, 3, 2, 4, 5, 1, 2, 3))
  path <- tempfile(fileext = ".arrows")
  on.exit(unlink(path))
  infinite <- transform(d, time = replace(time, 3, Inf))
  expect_error(survival::coxph(survival::Surv(time, status) ~ x, infinite))
  expect_error(cox_write_arrow(infinite, path, "time", "status", "x"),
               "`time` must be finite, as coxph() requires; found Inf in 1 row(s) (first in row 3)",
               fixed = TRUE)
  expect_false(file.exists(path))
  # A row that coxph() drops as incomplete does not count.
  infinite$x[3] <- NA
  expect_message(cox_write_arrow(infinite, path, "time", "status", "x"),
                 "dropped 1 row(s) with missing values", fixed = TRUE)
  for (missing_value in c(NA, NaN)) {
    holed <- transform(d, time = replace(time, 2, missing_value),
                       status = replace(status, 5, missing_value))
    expect_message(cox_write_arrow(holed, path, "time", "status", "x"),
                   "dropped 2 row(s) with missing values", fixed = TRUE)
    expect_identical(read_back(path)$data$time, sort(d$time[-c(2, 5)], decreasing = TRUE))
  }
})

# Writers that fail as a full disk, an error or a cut-off write do, after
# writing part of the file.
failing_writers <- list(
  error = function(stream, con) {
    writeBin(as.raw(1:64), con)
    stop("disk unplugged")
  },
  full_disk = function(stream, con) {
    writeBin(as.raw(1:64), con)
    warning("problem writing to connection")
  },
  cut_short = function(stream, con) {
    whole <- rawConnection(raw(0), "wb")
    nanoarrow::write_nanoarrow(stream, whole)
    bytes <- rawConnectionValue(whole)
    close(whole)
    writeBin(bytes[seq_len(length(bytes) - 8L)], con)
  }
)

test_that("a failed write leaves every earlier file as it was and no temporary file", {
  dir <- local_dir()
  lung <- lung_rows()
  targets <- file.path(dir, c("lung-1.arrows", "lung-2.arrows"))
  for (target in targets) writeBin(charToRaw(paste("old", target)), target)
  make_stream <- function(i) {
    nanoarrow::as_nanoarrow_array_stream(lung[lung$sex == i, c("time", "status", "age")])
  }
  connections <- nrow(showConnections(all = TRUE))
  for (name in names(failing_writers)) {
    for (failing in 1:2) {
      calls <- 0
      writer <- function(stream, con) {
        calls <<- calls + 1
        if (calls == failing) failing_writers[[name]](stream, con)
        else nanoarrow::write_nanoarrow(stream, con)
      }
      expect_error(write_ipc_files(make_stream, targets, writer),
                   sprintf("`path`: could not write %s (a file already there is left unchanged)",
                           targets[failing]), fixed = TRUE, info = name)
      for (target in targets) {
        expect_identical(readBin(target, "raw", 1000), charToRaw(paste("old", target)),
                         info = name)
      }
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), basename(targets),
                       info = name)
    }
  }
  expect_identical(nrow(showConnections(all = TRUE)), connections)
  write_ipc_files(make_stream, targets)
  for (i in 1:2) {
    expect_identical(read_back(targets[i])$data, lung[lung$sex == i, c("time", "status", "age")],
                     ignore_attr = TRUE)
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), basename(targets))
})

test_that("a write onto a full device is an error naming the file", {
  skip_if_not(file.exists("/dev/full"), "no /dev/full on this system")
  target <- file.path(tempdir(), "full.arrows")
  stream <- nanoarrow::as_nanoarrow_array_stream(lung_rows())
  expect_error(stage_ipc_file(stream, "/dev/full", target),
               sprintf("`path`: could not write %s (a file already there is left unchanged): ",
                       target), fixed = TRUE)
  expect_false(file.exists(target))
})

test_that("cox_write_arrow() says why it cannot write a path", {
  lung <- lung_rows()
  dir <- local_dir()
  connections <- nrow(showConnections(all = TRUE))
  expect_error(cox_write_arrow(lung, dir, "time", "status", "age"),
               sprintf("`path`: cannot write %s: it is a folder, not a file", dir), fixed = TRUE)
  dir.create(file.path(dir, "lung-2.arrows"))
  expect_error(cox_write_arrow(lung, file.path(dir, "lung.arrows"), "time", "status", "age",
                               strata = "sex"),
               sprintf("`path`: cannot write %s: it is a folder, not a file",
                       file.path(dir, "lung-2.arrows")), fixed = TRUE)
  expect_false(file.exists(file.path(dir, "lung-1.arrows")))
  expect_error(cox_write_arrow(lung, file.path(dir, "lung.zip"), "time", "status", "age"),
               "`path`: cannot write a zip file", fixed = TRUE)
  expect_identical(nrow(showConnections(all = TRUE)), connections)

  skip_if(identical(unname(Sys.info()[["effective_user"]]), "root"),
          "permissions do not stop root from writing")
  locked <- file.path(dir, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  on.exit(Sys.chmod(locked, "0755"), add = TRUE)
  expect_error(cox_write_arrow(lung, file.path(locked, "lung.arrows"), "time", "status", "age"),
               sprintf("`path`: cannot write into folder %s: it is not writable", locked),
               fixed = TRUE)
  read_only <- file.path(dir, "read-only.arrows")
  writeBin(as.raw(1:4), read_only)
  Sys.chmod(read_only, "0444")
  expect_error(cox_write_arrow(lung, read_only, "time", "status", "age"),
               sprintf("`path`: cannot write %s: the file is not writable", read_only),
               fixed = TRUE)
  expect_identical(nrow(showConnections(all = TRUE)), connections)
})

test_that("cox_write_arrow() replaces every file of a stratified, partitioned set", {
  lung <- lung_rows()
  dir <- local_dir()
  path <- file.path(dir, "lung.arrows")
  first <- cox_write_arrow(lung, path, "time", "status", "age", strata = "sex", partitions = 2)
  second <- cox_write_arrow(lung[lung$age > 60, ], path, "time", "status", "age",
                            strata = "sex", partitions = 2)
  expect_identical(second, first)
  files <- unlist(second, use.names = FALSE)
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))
  rows <- sum(vapply(files, function(file) NROW(read_back(file)$data), 1))
  expect_equal(rows, sum(lung$age > 60))
})
