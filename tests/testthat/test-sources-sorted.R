test_that("the out-of-core sort keeps tied rows in the order they were read", {
  dir <- local_dir()
  set.seed(7)
  n <- 400
  rows <- data.frame(time = as.double(sample(5, n, replace = TRUE)),
                     status = rbinom(n, 1, 0.6), id = seq_len(n), x = rnorm(n))
  # Read in batches of 5 rows, which fill the runs.
  chunks <- split(rows, ceiling(seq_len(n) / 5))
  path <- file.path(dir, "rows.arrows")
  nanoarrow::write_nanoarrow(
    nanoarrow::basic_array_stream(lapply(chunks, nanoarrow::as_nanoarrow_array)), path)
  # Sorted files of several sizes (merges of many runs: test-sort.R).
  for (batch_rows in c(50, 13, 3)) {
    keep <- file.path(dir, paste0("kept-", batch_rows))
    expect_message(cox_eval_stream(path, beta = c(0, 0), time = "time", status = "status",
                                   covariates = c("id", "x"), batch_rows = batch_rows,
                                   keep_sorted = keep),
                   "out of core")
    kept <- sort(list.files(keep, pattern = "\\.arrows$", recursive = TRUE, full.names = TRUE))
    sorted <- do.call(rbind, lapply(kept, function(f) as.data.frame(nanoarrow::read_nanoarrow(f))))
    expect_identical(as.integer(sorted$id), rows$id[order(rows$time, decreasing = TRUE)],
                     info = paste("batch_rows", batch_rows))
    expect_true(all(vapply(kept, function(f) {
      nrow(as.data.frame(nanoarrow::read_nanoarrow(f))) <= batch_rows
    }, logical(1))), info = paste("batch_rows", batch_rows))
  }
})

test_that("every kind of source takes weights and offset by name and is written sorted as a data frame is", {
  skip_if_not_installed("nanoparquet")
  dir <- local_dir()
  rows <- weighted_source_rows()
  by_name <- list(time = "time", status = "status", covariates = c("age", "sex", "ph.ecog"),
                  weights = "w", offset = "off")
  ref <- cox_fit(survival::Surv(time, status) ~ age + sex + ph.ecog + offset(off),
                 data = rows, weights = w)
  frame_file <- do.call(cox_write_arrow, c(list(rows, file.path(dir, "frame.arrows"),
                                                batch_rows = 16), by_name))
  bytes <- function(path) readBin(path, "raw", file.size(path))

  parquet <- file.path(dir, "rows.parquet")
  nanoparquet::write_parquet(rows, parquet,
                             options = nanoparquet::parquet_options(num_rows_per_row_group = 40L))
  parts <- file.path(dir, "parts")
  dir.create(parts)
  write_parquet_parts(rows, parts, 3)
  ipc <- file.path(dir, "rows.arrows")
  nanoarrow::write_nanoarrow(stream_of_batches(rows, 30L), ipc)
  # Sorted, so that the native reader takes the selection itself.
  sorted_ipc <- file.path(dir, "sorted.arrows")
  nanoarrow::write_nanoarrow(
    stream_of_batches(rows[order(rows$time, decreasing = TRUE), ], 30L), sorted_ipc)
  # `make` gives a fresh source: a stream is read once.
  cases <- list(
    list("Parquet file", function() parquet),
    list("folder of Parquet files", function() parts),
    list("IPC file", function() ipc),
    list("sorted IPC file", function() sorted_ipc),
    list("function source", function() function() stream_of_batches(rows, 25L)),
    list("Arrow stream", function() stream_of_batches(rows, 20L)),
    list("object read through as_nanoarrow_array_stream()", function() standin_table(rows)),
    list("data.table", function() data.table::as.data.table(rows)),
    list("tibble", function() tibble::as_tibble(rows)))
  # A database orders tied rows as it likes: its file holds the same rows.
  same_bytes <- rep(TRUE, length(cases))
  if (requireNamespace("DBI", quietly = TRUE) && requireNamespace("RSQLite", quietly = TRUE)) {
    dbi <- local_sqlite("dbi", rows)
    cases[[length(cases) + 1L]] <- list("DBI query", function() cox_query(dbi, "SELECT * FROM lung"))
    same_bytes <- c(same_bytes, FALSE)
  }
  if (requireNamespace("adbcsqlite", quietly = TRUE)) {
    adbc <- local_sqlite("adbc", rows)
    cases[[length(cases) + 1L]] <- list("ADBC query", function() cox_query(adbc, "SELECT * FROM lung"))
    same_bytes <- c(same_bytes, FALSE)
  }
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    if (case[[1]] %in% c("data.table", "tibble") &&
        !requireNamespace(case[[1]], quietly = TRUE)) next
    fit <- suppressMessages(do.call(cox_fit_stream, c(list(case[[2]](), progress = FALSE,
                                                           batch_rows = 16), by_name)))
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = case[[1]])
    expect_equal(fit$var, ref$var, tolerance = 1e-9, ignore_attr = TRUE, info = case[[1]])
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, info = case[[1]])
    expect_equal(c(fit$weights, fit$offset), c("w", "off"), info = case[[1]])
    out <- suppressMessages(do.call(cox_write_arrow, c(list(case[[2]](),
                                                            file.path(dir, sprintf("out-%d.arrows", k)),
                                                            batch_rows = 16), by_name)))
    if (same_bytes[k]) expect_identical(bytes(out), bytes(frame_file), info = case[[1]])
    expect_equal(coef(cox_fit_stream(out, progress = FALSE)), coef(fit), tolerance = 1e-12,
                 info = case[[1]])
  }
  # The data frame's file, by its recorded roles, is the same fit; an
  # evaluation and a formula take the columns by name too.
  expect_equal(coef(cox_fit_stream(frame_file, progress = FALSE)), coef(ref),
               tolerance = 1e-9, ignore_attr = TRUE)
  beta <- c(0.01, -0.3, 0.2)
  expect_equal(suppressMessages(do.call(cox_eval_stream, c(list(parquet, beta = beta), by_name))),
               cox_eval_stream(frame_file, beta = beta), tolerance = 1e-12)
  expect_equal(coef(suppressMessages(cox_fit_stream(
    survival::Surv(time, status) ~ age + sex + ph.ecog, parquet, weights = "w", offset = "off",
    progress = FALSE))), coef(ref), tolerance = 1e-9, ignore_attr = TRUE)

  # A stratum column: one file per stratum, each as the data frame's.
  ref_strata <- cox_fit(survival::Surv(time, status) ~ age + sex + ph.ecog + offset(off) +
                          survival::strata(inst), data = rows, weights = w)
  by_stratum <- c(by_name, strata = "inst")
  frame_files <- do.call(cox_write_arrow, c(list(rows, file.path(dir, "frame-strata.arrows"),
                                                 batch_rows = 16), by_stratum))
  expect_message(fit <- do.call(cox_fit_stream, c(list(parquet, progress = FALSE, batch_rows = 16),
                                                  by_stratum)),
                 "splitting it by the stratum column")
  expect_equal(unname(coef(fit)), unname(coef(ref_strata)), tolerance = 1e-9)
  files <- suppressMessages(do.call(cox_write_arrow, c(list(parquet, file.path(dir, "strata.arrows"),
                                                            batch_rows = 16), by_stratum)))
  expect_identical(names(files), names(frame_files))
  expect_identical(lapply(files, bytes), lapply(frame_files, bytes))
  expect_equal(coef(cox_fit_stream(files, progress = FALSE)), coef(fit), tolerance = 1e-12)
})

test_that("objects that nanoarrow reads as streams are sources; streams are copied once, others refused", {
  rows <- source_rows()
  ref <- cox_fit(survival::Surv(time, status) ~ age + sex, data = rows)
  by_name <- list(time = "time", status = "status", covariates = c("age", "sex"))
  cases <- list(
    list("object read through as_nanoarrow_array_stream()", standin_table(rows), FALSE),
    list("Arrow stream", stream_of_batches(rows, 40L), TRUE))
  for (case in cases) {
    said <- character()
    fit <- withCallingHandlers(
      do.call(cox_fit_stream, c(list(case[[2]], progress = FALSE, batch_rows = 16), by_name)),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(any(grepl("is a stream, which can be read once only", said)), case[[3]],
                     info = case[[1]])
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = case[[1]])
    # Methods that read the source again read the copy.
    expect_equal(survival::concordance(fit)$concordance, survival::concordance(ref)$concordance,
                 tolerance = 1e-12, info = case[[1]])
  }
  expect_error(cox_fit_stream(structure(1, class = "mirrowfen_mystery"), time = "time",
                              status = "status"),
               "got an object of class mirrowfen_mystery, which nanoarrow::as_nanoarrow_array_stream() has no method for",
               fixed = TRUE)
})

test_that("arrow Tables, Datasets and RecordBatchReaders are sources", {
  skip_if_not_installed("arrow")
  # arrow is heavy to build and not among the suggested packages (a check
  # that insists on them would fail without it): its exported functions are
  # looked up by name, where it is installed.
  arrow <- function(name) getExportedValue("arrow", name)
  dir <- local_dir()
  rows <- source_rows()
  ref <- cox_fit(survival::Surv(time, status) ~ age + sex + ph.ecog, data = rows)
  table <- arrow("arrow_table")(rows)
  arrow("write_dataset")(rows, file.path(dir, "dataset"), format = "parquet")
  cases <- list(
    list("Table", function() table, FALSE),
    list("Dataset", function() arrow("open_dataset")(file.path(dir, "dataset")), FALSE),
    list("RecordBatchReader", function() arrow("as_record_batch_reader")(table), TRUE))
  for (case in cases) {
    said <- character()
    fit <- withCallingHandlers(
      cox_fit_stream(case[[2]](), time = "time", status = "status",
                     covariates = c("age", "sex", "ph.ecog"), progress = FALSE),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(any(grepl("can be read once only", said)), case[[3]], info = case[[1]])
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-9, info = case[[1]])
    written <- suppressMessages(cox_write_arrow(case[[2]](), tempfile(tmpdir = dir, fileext = ".arrows"),
                                                time = "time", status = "status",
                                                covariates = c("age", "sex", "ph.ecog")))
    expect_equal(coef(cox_fit_stream(written, progress = FALSE)), coef(fit), tolerance = 1e-12,
                 info = case[[1]])
  }
})

test_that("cox_write_arrow() of a source takes columns by name and refuses what only a data frame has", {
  dir <- local_dir()
  path <- file.path(dir, "rows.arrows")
  nanoarrow::write_nanoarrow(source_rows(), path)
  out <- file.path(dir, "out.arrows")
  refusals <- list(
    list(quote(cox_write_arrow(path, out, time = "time", status = "status", partitions = 2)),
         "`partitions` can be written from a data frame only"),
    list(quote(cox_write_arrow(path, out, time = "time", status = "status", cluster = "inst")),
         "`cluster` can be written from a data frame only"),
    list(quote(cox_write_arrow(path, out, time = "time", status = rep(1, 10))),
         "`status` must be a column name when `data` is not a data frame"),
    list(quote(cox_write_arrow(path, out, time = "time", status = "status", weights = "wt")),
         "has no column \"wt\""))
  for (refusal in refusals) {
    expect_error(suppressMessages(eval(refusal[[1]])), refusal[[2]], fixed = TRUE,
                 info = deparse1(refusal[[1]]))
  }
  expect_false(file.exists(out))
})
