test_that("cox_fit_stream() gives cox_fit()'s fit over files, functions and data frames", {
  rows <- lung_rows()
  complete <- na.omit(rows)
  ref <- cox_fit(Surv(time, status) ~ age + sex + ph.ecog + wt.loss, data = rows)
  dir <- local_dir()
  # Batches of 7 rows cut tie groups between batches.
  path <- suppressMessages(cox_write_arrow(rows, file.path(dir, "lung.arrows"),
                                           "time", "status", batch_rows = 7))
  # Two streams split inside a tie group.
  sorted <- complete[order(complete$time, decreasing = TRUE), ]
  cut <- which(diff(sorted$time) == 0)[20]
  halves <- function() list(sorted[1:cut, ], sorted[-(1:cut), ])
  files_twice <- function() lapply(c(path, path), nanoarrow::read_nanoarrow)

  sources <- list(
    files = path,
    function_of_streams = halves,
    one_stream = function() nanoarrow::read_nanoarrow(path),
    data_frame = complete
  )
  for (source in sources) {
    expect_same_stream_fit(cox_fit_stream(source, progress = FALSE), ref)
  }
  expect_message(fit <- cox_fit_stream(rows, batch_rows = 10, progress = FALSE),
                 "`source`: dropped 15 row(s) with missing values", fixed = TRUE)
  expect_same_stream_fit(fit, ref)
})

test_that("a named list of sources fits one stratum each", {
  rows <- lung_rows()
  ref <- cox_fit(Surv(time, status) ~ age + ph.ecog + strata(sex), data = rows)
  dir <- local_dir()
  paths <- suppressMessages(cox_write_arrow(
    rows, file.path(dir, "lung.arrows"), "time", "status",
    covariates = c("age", "ph.ecog"), strata = "sex", batch_rows = 16))
  expect_named(paths, c("1", "2"))
  fit <- cox_fit_stream(paths, progress = FALSE)
  expect_same_stream_fit(fit, ref)
  expect_equal(unname(fit$strata), as.vector(ref$strata))

  used <- na.omit(rows[c("time", "status", "age", "ph.ecog", "sex")])
  frames <- split(used, used$sex)
  mixed <- list(men = paths[[1]], women = frames[["2"]][1:4])
  expect_same_stream_fit(cox_fit_stream(mixed, progress = FALSE), ref)
})

test_that("stream fits refuse bad sources with clear errors", {
  rows <- na.omit(lung_rows())
  dir <- local_dir()
  path <- cox_write_arrow(rows, file.path(dir, "lung.arrows"), "time", "status")
  with_null <- rows[order(rows$time, decreasing = TRUE), ]
  with_null$age[5] <- NA
  refusals <- list(
    list(quote(cox_fit_stream(file.path(dir, "none.arrows"))),
         "`source`: file not found: "),
    list(quote(cox_fit_stream(42)),
         "`source` must be a character vector of Arrow IPC stream files or Parquet files (or a folder of Parquet files), a function returning streams, a data.frame, a query from cox_query(), or a named list of these (one per stratum)"),
    list(quote(cox_fit_stream(list(path, path))),
         "a list `source` holds one source per stratum and must be non-empty with unique, non-empty names"),
    list(quote(cox_fit_stream(rows[1:2])),
         "`source` must have at least 3 columns (time, status, covariates); got 2"),
    list(quote(cox_fit_stream(transform(rows, status = status + 1L))),
         "`source` status column (2nd) must hold 0 (censored) or 1 (event)"),
    list(quote(cox_fit_stream(list(a = path, b = rows[1:4]))),
         "`source$b` has 4 columns, expected 6"),
    list(quote(cox_fit_stream(function() with_null)),
         "`source`: column `age` holds null values; drop or impute missing values first"),
    list(quote(cox_fit_stream(path, init = 1)),
         "`init` must be a finite numeric vector of length 4"),
    list(quote(cox_fit_stream(path, progress = NA)),
         "`progress` must be TRUE or FALSE"),
    list(quote(cox_fit_stream(rows, batch_rows = 0)),
         "`batch_rows` must be a single positive whole number")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
})

test_that("progress reports one line per iteration", {
  rows <- na.omit(lung_rows())
  lines <- testthat::capture_messages(cox_fit_stream(rows, progress = TRUE))
  fit <- cox_fit_stream(rows, progress = FALSE)
  expect_length(lines, fit$iter + 1L)
  expect_match(lines[2], "^iteration 1: log-likelihood -[0-9.]+, step 1\n$")
})
