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
         "`source` must be a character vector of Arrow IPC stream files or Parquet files (or a folder of Parquet files), a function returning streams, a data.frame, a query from cox_query(), an object that nanoarrow::as_nanoarrow_array_stream() reads (an Arrow stream, or an arrow Table, Dataset or RecordBatchReader), or a named list of these (one per stratum); got an object of class numeric"),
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

test_that("progress reports every iteration and a bar over the rows of every pass, and changes nothing", {
  dir <- local_dir()
  rows <- renamed_rows(source_rows())
  by_time <- rows[order(rows$days, decreasing = TRUE), ]
  three <- file.path(dir, sprintf("part-%d.arrows", 1:3))
  cuts <- split(seq_len(nrow(by_time)), cut(seq_len(nrow(by_time)), 3))
  for (k in 1:3) nanoarrow::write_nanoarrow(by_time[cuts[[k]], ], three[k])
  unsorted <- file.path(dir, "unsorted.arrows")
  nanoarrow::write_nanoarrow(rows, unsorted)
  women <- file.path(dir, "women.arrows")
  nanoarrow::write_nanoarrow(by_time[by_time$female == 1, ], women)
  by_name <- list(time = "days", status = "died", covariates = c("years", "female", "ecog"))
  # Source, column selection, passes that count rows before the census
  # knows them (the census, and a sort first when the rows need one).
  cases <- list(
    list("data frame in batches", rows, by_name, 1L),
    list("three IPC files", three, by_name, 1L),
    list("unsorted IPC file", unsorted, by_name, 2L),
    list("two strata", list(men = by_time[by_time$female == 0, ], women = women),
         list(time = "days", status = "died", covariates = c("years", "ecog")), 1L)
  )
  # cli's logger prints the rows a bar counted when the bar ends.
  op <- options(cli.progress_handlers_only = "logger")
  on.exit(options(op), add = TRUE)
  for (case in cases) {
    fit_it <- function(progress) {
      do.call(cox_fit_stream, c(list(case[[2]], progress = progress, batch_rows = 50),
                                case[[3]]))
    }
    quiet <- suppressMessages(fit_it(FALSE))
    said <- character()
    logged <- utils::capture.output(fit <- withCallingHandlers(fit_it(TRUE), message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    }))
    expect_identical(fit[c("coefficients", "var", "loglik", "iter")],
                     quiet[c("coefficients", "var", "loglik", "iter")], info = case[[1]])
    iterations <- grep("iteration [0-9]+:", said, value = TRUE)
    expect_length(iterations, fit$iter + 1L)
    expect_match(iterations[2], "iteration 1: log-likelihood -[0-9.]+, step 1\n$",
                 info = case[[1]])
    ended <- regmatches(logged, regexec("([0-9]+)/(NA|[0-9]+) terminated \\(done\\)$", logged))
    ended <- do.call(rbind, c(list(matrix(character(), 0L, 3L)), ended[lengths(ended) > 0L]))
    n <- as.character(fit$n)
    # A bar per pass, each ending at the rows the census counted.
    passes <- ended[ended[, 3] != "NA", , drop = FALSE]
    expect_gte(nrow(passes), fit$iter + 1L)
    expect_true(all(passes[, 2] == n & passes[, 3] == n), info = case[[1]])
    counted <- ended[ended[, 3] == "NA", 2]
    expect_identical(counted, rep(n, case[[4]]), info = case[[1]])
  }
})
