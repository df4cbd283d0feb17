test_that("every kind of source, by column names, fits as the same rows in memory", {
  skip_if_not_installed("nanoparquet")
  dir <- local_dir()
  rows <- source_rows()
  named <- renamed_rows(rows)
  by_time <- named[order(named$days, decreasing = TRUE), ]
  ref <- cox_fit(survival::Surv(days, died) ~ years + female + ecog, data = named)
  ref_strata <- cox_fit(survival::Surv(days, died) ~ years + female + ecog +
                          survival::strata(clinic), data = named)

  sorted_ipc <- file.path(dir, "sorted.arrows")
  nanoarrow::write_nanoarrow(by_time, sorted_ipc)
  unsorted_ipc <- file.path(dir, "unsorted.arrows")
  nanoarrow::write_nanoarrow(named[c("days", "died", "years", "female", "ecog")], unsorted_ipc)
  # Several row groups per file, read one at a time.
  in_groups <- function(rows) nanoparquet::parquet_options(num_rows_per_row_group = rows)
  sorted_parquet <- file.path(dir, "sorted.parquet")
  nanoparquet::write_parquet(by_time, sorted_parquet, options = in_groups(50L))
  unsorted_parquet <- file.path(dir, "unsorted.parquet")
  nanoparquet::write_parquet(named, unsorted_parquet, options = in_groups(64L))
  positional_parquet <- file.path(dir, "positional.parquet")
  nanoparquet::write_parquet(named[c("days", "died", "years", "female", "ecog")],
                             positional_parquet, options = in_groups(100L))
  parts_dir <- file.path(dir, "parts")
  dir.create(parts_dir)
  parts <- write_parquet_parts(by_time, parts_dir, 3)
  unsorted_parts <- write_parquet_parts(named, dir, 4)
  keep <- file.path(dir, "kept")
  # Written with recorded column roles, a covariate more and the rows sorted.
  written <- cox_write_arrow(named, file.path(dir, "written.arrows"), time = "days",
                             status = "died", covariates = c("clinic", "ecog", "years", "female"))

  by_name <- list(time = "days", status = "died", covariates = c("years", "female", "ecog"))
  form <- survival::Surv(days, died) ~ years + female + ecog
  form_strata <- survival::Surv(days, died) ~ years + female + ecog + strata(clinic)
  # `sorts`: whether the source goes through the out-of-core sort.
  cases <- list(
    list("IPC file, columns renamed and reordered", sorted_ipc, by_name, FALSE),
    list("formula over an IPC file", sorted_ipc, form, FALSE),
    list("file with recorded roles, a subset by name", written, by_name, FALSE),
    list("unsorted IPC file by position", unsorted_ipc, NULL, TRUE),
    list("unsorted function source", function() nanoarrow::as_nanoarrow_array_stream(named),
         by_name, TRUE),
    list("Parquet file", sorted_parquet, by_name, FALSE),
    list("Parquet files", parts, by_name, FALSE),
    list("folder of Parquet files", parts_dir, form, FALSE),
    list("unsorted Parquet file", unsorted_parquet, by_name, TRUE),
    list("unsorted Parquet files", unsorted_parts, form, TRUE),
    list("unsorted Parquet file by position", positional_parquet, NULL, TRUE),
    list("unsorted Parquet file, sorted copy kept", unsorted_parquet,
         c(by_name, keep_sorted = keep), TRUE),
    list("Parquet file with a stratum column", unsorted_parquet, form_strata, TRUE),
    list("IPC file with a stratum column", sorted_ipc, c(by_name, strata = "clinic"), TRUE),
    list("data frame with a stratum column", named, c(by_name, strata = "clinic"), FALSE)
  )
  if (requireNamespace("tibble", quietly = TRUE)) {
    cases[[length(cases) + 1L]] <- list("tibble", tibble::as_tibble(named), by_name, FALSE)
  }
  if (requireNamespace("data.table", quietly = TRUE)) {
    cases[[length(cases) + 1L]] <- list("data.table", data.table::as.data.table(named),
                                         by_name, FALSE)
  }
  for (case in cases) {
    selection <- case[[3]]
    fit_it <- function() {
      if (inherits(selection, "formula")) {
        cox_fit_stream(selection, case[[2]], progress = FALSE, batch_rows = 16)
      } else {
        do.call(cox_fit_stream, c(list(case[[2]], progress = FALSE, batch_rows = 16),
                                  selection))
      }
    }
    said <- character()
    fit <- withCallingHandlers(fit_it(), message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_identical(grepl("out of core", said), rep(TRUE, case[[4]]), info = case[[1]])
    stratified <- !is.null(selection$strata) ||
      (inherits(selection, "formula") && grepl("strata", deparse1(selection)))
    expected <- if (stratified) ref_strata else ref
    expect_equal(unname(coef(fit)), unname(coef(expected)), tolerance = 1e-9,
                 info = case[[1]])
    expect_equal(fit$var, expected$var, tolerance = 1e-9, ignore_attr = TRUE,
                 info = case[[1]])
    expect_equal(fit$loglik, expected$loglik, tolerance = 1e-9, info = case[[1]])
    expect_equal(fit$n, expected$n, info = case[[1]])
    if (stratified) {
      expect_equal(unname(fit$strata), as.vector(table(named$clinic)), info = case[[1]])
    }
  }
  # The kept copy is itself a sorted source.
  kept <- list.files(keep, pattern = "\\.arrows$", recursive = TRUE, full.names = TRUE)
  expect_no_message(kept_fit <- cox_fit_stream(sort(kept), progress = FALSE))
  expect_equal(coef(kept_fit), coef(ref), tolerance = 1e-9, ignore_attr = TRUE)
})

test_that("fits over sorted temporary copies keep them for the methods that read them again", {
  dir <- local_dir()
  rows <- source_rows()
  path <- file.path(dir, "unsorted.arrows")
  nanoarrow::write_nanoarrow(rows, path)
  cases <- list(
    list(path, survival::Surv(time, status) ~ age + sex),
    list(path, survival::Surv(time, status) ~ age + sex + strata(inst)))
  if (requireNamespace("nanoparquet", quietly = TRUE)) {
    parquet <- file.path(dir, "unsorted.parquet")
    nanoparquet::write_parquet(rows, parquet,
                               options = nanoparquet::parquet_options(num_rows_per_row_group = 40L))
    cases[[3]] <- list(parquet, survival::Surv(time, status) ~ age + sex + strata(inst))
  }
  for (case in cases) {
    ref <- cox_fit(case[[2]], data = rows)
    expect_message(fit <- cox_fit_stream(case[[2]], case[[1]], progress = FALSE,
                                         batch_rows = 16),
                   "out of core into temporary files")
    gc()
    info <- paste(case[[1]], deparse1(case[[2]]))
    expect_equal(cox_basehaz(fit), cox_basehaz(ref), tolerance = 1e-9, ignore_attr = TRUE,
                 info = info)
    expect_equal(survival::concordance(fit)$concordance,
                 survival::concordance(ref)$concordance, tolerance = 1e-12, info = info)
  }
})

test_that("an evaluation by column names sorts an unsorted source and equals the in-memory one", {
  dir <- local_dir()
  rows <- source_rows()
  path <- file.path(dir, "unsorted.arrows")
  nanoarrow::write_nanoarrow(renamed_rows(rows), path)
  beta <- c(0.01, -0.5)
  memory <- cox_eval(rows$time, rows$status, cbind(years = rows$age, ecog = rows$ph.ecog), beta)
  expect_message(
    streamed <- cox_eval_stream(path, beta, time = "days", status = "died",
                                covariates = c("years", "ecog"), batch_rows = 16),
    "not sorted by decreasing time")
  expect_equal(streamed, memory, tolerance = 1e-10)
  expect_message(
    by_formula <- cox_eval_stream(survival::Surv(days, died) ~ years + ecog, path, beta = beta),
    "not sorted by decreasing time")
  expect_equal(by_formula, memory, tolerance = 1e-10)
})

test_that("broken sources and selections are refused, naming the source and the column", {
  skip_if_not_installed("nanoparquet")
  dir <- local_dir()
  rows <- renamed_rows(source_rows())
  ipc <- file.path(dir, "rows.arrows")
  nanoarrow::write_nanoarrow(rows, ipc)
  parquet <- file.path(dir, "rows.parquet")
  nanoparquet::write_parquet(rows, parquet)
  garbage <- file.path(dir, "garbage.parquet")
  writeBin(as.raw(1:200), garbage)
  with_na <- file.path(dir, "na.parquet")
  nanoparquet::write_parquet(transform(rows, years = replace(years, 3, NA)), with_na)
  texts <- file.path(dir, "text.parquet")
  nanoparquet::write_parquet(transform(rows, ecog = as.character(ecog)), texts)
  refusals <- list(
    list(quote(cox_fit_stream(ipc, time = "days", status = "died", covariates = "weight")),
         sprintf("`source`: file %s has no column \"weight\"", normalizePath(ipc))),
    list(quote(cox_fit_stream(parquet, time = "stop", status = "died")),
         sprintf("`source`: Parquet file %s has no column \"stop\"", normalizePath(parquet))),
    list(quote(cox_fit_stream(rows, time = "days", status = "died", covariates = "age")),
         "`source` has no column \"age\" (its columns: clinic, ecog, female, died, years, days)"),
    list(quote(cox_fit_stream(garbage, time = "days", status = "died")),
         sprintf("`source`: Parquet file %s cannot be read as Parquet", normalizePath(garbage))),
    list(quote(cox_fit_stream(with_na, time = "days", status = "died", covariates = "years")),
         "column `years` holds null values"),
    list(quote(cox_fit_stream(texts, time = "days", status = "died", covariates = "ecog")),
         "column \"ecog\" must be numeric or logical (it is character)"),
    list(quote(cox_fit_stream(survival::Surv(days, died) ~ log(years), ipc)),
         "`formula`: term log(years) is not a plain column name"),
    list(quote(cox_fit_stream(survival::Surv(days, died) ~ years:female, ipc)),
         "`formula`: term years:female is not a plain column name"),
    list(quote(cox_fit_stream(survival::Surv(days, died) ~ ., ipc)),
         "`formula`: `.` cannot stand for the other columns"),
    list(quote(cox_fit_stream(days ~ years, ipc)),
         "`formula`: the response must be Surv(time, status); got days"),
    list(quote(cox_fit_stream(survival::Surv(days, died) ~ years)),
         "with a formula, give the data source as the second argument"),
    list(quote(cox_fit_stream(ipc, time = "days")),
         "selecting columns by name needs both `time` and `status`"),
    list(quote(cox_fit_stream(ipc, time = "days", status = "died", covariates = "days")),
         "column \"days\" is given more than one role"),
    list(quote(cox_fit_stream(list(a = ipc), time = "days", status = "died", strata = "clinic")),
         "`strata` names a stratum column of a single source")
  )
  for (refusal in refusals) {
    expect_error(suppressMessages(eval(refusal[[1]])), refusal[[2]], fixed = TRUE,
                 info = deparse1(refusal[[1]]))
  }
})

test_that("a Parquet file the native reader takes is read on every pass; others are decoded once into an IPC copy; either way a changed file is seen", {
  skip_if_not_installed("nanoparquet")
  dir <- local_dir()
  rows <- renamed_rows(source_rows())
  rows <- rows[order(rows$days, decreasing = TRUE), ]
  rownames(rows) <- NULL
  path <- file.path(dir, "rows.parquet")
  wanted <- c("days", "died", "years", "ecog")
  ref <- cox_fit(survival::Surv(days, died) ~ years + ecog, data = rows)
  changed <- transform(rows, years = years + 1)
  # Snappy: read natively, no copy; gzip: through nanoparquet, once, into a copy.
  for (compression in c("snappy", "gzip")) {
    copies <- compression == "gzip"
    write_rows <- function(rows) {
      nanoparquet::write_parquet(rows, path, compression = compression,
                                 options = nanoparquet::parquet_options(num_rows_per_row_group = 50L))
      # Later than any earlier write, however coarse the file system's clock.
      Sys.setFileTime(path, Sys.time() + 10 * (file.mtime(path) >= Sys.time() - 1))
    }
    write_rows(rows)
    entry <- parquet_source(path, "`source`", cox_columns("days", "died", wanted[3:4], NULL),
                            batch_rows = 4L)$streams()[[1L]]
    pass <- function() {
      opened <- entry$open()
      frames <- list()
      while (!is.null(stream <- opened())) frames[[length(frames) + 1L]] <- as.data.frame(stream)
      do.call(rbind, frames)
    }
    copied <- function() {
      copy_dir <- environment(entry$open)$copy$dir
      if (is.null(copy_dir)) return(NULL)
      files <- sort(list.files(copy_dir, full.names = TRUE))
      do.call(rbind, lapply(files, function(f) as.data.frame(nanoarrow::read_nanoarrow(f))))
    }
    expect_equal(pass(), rows[wanted], ignore_attr = TRUE, info = compression)
    expect_identical(is.null(copied()), !copies, info = compression)
    if (copies) expect_equal(copied(), rows[wanted], ignore_attr = TRUE)
    expect_equal(pass(), rows[wanted], ignore_attr = TRUE, info = compression)
    write_rows(changed)
    expect_equal(pass(), changed[wanted], ignore_attr = TRUE, info = compression)
    if (copies) expect_equal(copied(), changed[wanted], ignore_attr = TRUE)

    # A fit keeps the copy while it lives; its methods still see a change.
    write_rows(rows)
    fit <- cox_fit_stream(path, time = "days", status = "died", covariates = wanted[3:4],
                          progress = FALSE, batch_rows = 16)
    expect_equal(cox_basehaz(fit), cox_basehaz(ref), tolerance = 1e-9, ignore_attr = TRUE,
                 info = compression)
    copy_dir <- environment(fit$source$strata[[1L]]$streams()[[1L]]$open)$copy$dir
    expect_identical(!is.null(copy_dir) && dir.exists(copy_dir), copies, info = compression)
    write_rows(changed)
    expect_error(cox_basehaz(fit), "gave other rows than in the first pass", info = compression)
    rm(fit)
    gc()
    if (copies) expect_false(dir.exists(copy_dir))
  }
})

test_that("a sorted Parquet fit's methods equal in-memory ones, and a failed first pass leaves no copy and no reader behind", {
  skip_if_not_installed("nanoparquet")
  dir <- local_dir()
  rows <- renamed_rows(source_rows())
  rows <- rows[order(rows$days, decreasing = TRUE), ]
  rownames(rows) <- NULL
  by_name <- list(time = "days", status = "died", covariates = c("years", "female", "ecog"))
  ref <- cox_fit(survival::Surv(days, died) ~ years + female + ecog, data = rows)
  copies <- function() list.files(tempdir(), pattern = "^mirrowfen-parquet-")
  # Snappy files are read natively, gzip ones through nanoparquet into a copy;
  # by background processes, and in the session with one thread.
  for (compression in c("snappy", "gzip")) {
    write <- function(rows, name) {
      path <- file.path(dir, paste0(compression, "-", name, ".parquet"))
      nanoparquet::write_parquet(rows, path, compression = compression,
                                 options = nanoparquet::parquet_options(num_rows_per_row_group = 30L))
      path
    }
    path <- write(rows, "rows")
    # A late row group with a missing value, and one whose first page is garbage.
    with_na <- write(transform(rows, years = replace(years, 200, NA)), "na")
    broken <- write(rows, "broken")
    chunks <- nanoparquet::read_parquet_metadata(broken)$column_chunks
    at <- chunks$data_page_offset[chunks$row_group == 5L & chunks$path_in_schema == "years"]
    con <- file(broken, "r+b")
    seek(con, at, rw = "write")
    writeBin(as.raw(rep(0xFF, 16)), con)
    close(con)
    failures <- list(list(with_na, "column `years` holds null values"),
                     list(broken, sprintf("`source`: Parquet file %s cannot be read as Parquet (row group 6)",
                                          normalizePath(broken))))
    for (threads in list(NULL, 1L)) {
      info <- paste(compression, if (is.null(threads)) "threads" else "one thread")
      old <- options(mirrowfen.threads = threads)
      fit <- do.call(cox_fit_stream, c(list(path, progress = FALSE), by_name))
      expect_equal(coef(fit), coef(ref), tolerance = 1e-9, ignore_attr = TRUE, info = info)
      expect_equal(fit$var, ref$var, tolerance = 1e-9, ignore_attr = TRUE, info = info)
      curve <- survival::survfit(fit)
      expect_equal(curve$surv, survival::survfit(ref)$surv, tolerance = 1e-9, info = info)
      expect_equal(survival::concordance(fit)$concordance,
                   survival::concordance(ref)$concordance, tolerance = 1e-9, info = info)
      out <- cox_residuals_stream(fit, file.path(dir, "res.arrows"), type = "martingale")
      expect_equal(as.data.frame(nanoarrow::read_nanoarrow(out))$residual,
                   unname(residuals(ref, type = "martingale")), tolerance = 1e-9, info = info)
      rm(fit, curve)
      gc()
      before <- copies()
      for (failure in failures) {
        expect_error(do.call(cox_fit_stream, c(list(failure[[1]], progress = FALSE), by_name)),
                     failure[[2]], fixed = TRUE, info = info)
        expect_identical(setdiff(copies(), before), character(), info = info)
        if (.Platform$OS.type == "unix") expect_null(parallel::mccollect(wait = TRUE), info = info)
      }
      options(old)
    }
  }
})

test_that("Parquet row groups read natively hold the values nanoparquet reads; other layouts are read through it", {
  skip_if_not_installed("nanoparquet")
  dir <- local_dir()
  set.seed(3)
  n <- 700
  rows <- data.frame(time = as.double(sample(40, n, TRUE)), status = sample(0:1, n, TRUE),
                     x = rnorm(n), level = sample(c(-5L, 0L, 12L), n, TRUE),
                     wide = sample(.Machine$integer.max, n), flag = sample(c(TRUE, FALSE), n, TRUE))
  rows <- rows[order(rows$time, decreasing = TRUE), ]
  # Values that repeat, stored PLAIN below: Snappy stores them as copies.
  rows$cycle <- rep(rnorm(35), length.out = n)
  numeric_only <- c("x", "level", "wide", "cycle")
  optional <- nanoparquet::parquet_schema(
    time = list("DOUBLE", repetition_type = "OPTIONAL"),
    status = list("INT32", repetition_type = "OPTIONAL"),
    x = list("DOUBLE", repetition_type = "OPTIONAL"),
    level = list("INT32", repetition_type = "OPTIONAL"),
    wide = list("INT32", repetition_type = "OPTIONAL"),
    cycle = list("DOUBLE", repetition_type = "OPTIONAL"))
  # compression, data page version, rows per row group, covariates, schema, native
  layouts <- list(
    list("snappy", 1L, 128L, numeric_only, NULL, TRUE),
    list("uncompressed", 1L, 700L, numeric_only, NULL, TRUE),
    list("snappy", 1L, 300L, numeric_only, optional, TRUE),
    list("snappy", 2L, 128L, numeric_only, NULL, FALSE),
    list("gzip", 1L, 128L, numeric_only, NULL, FALSE),
    list("snappy", 1L, 128L, c(numeric_only, "flag"), NULL, FALSE))
  for (k in seq_along(layouts)) {
    layout <- layouts[[k]]
    info <- paste(layout[1:3], collapse = " ")
    path <- file.path(dir, sprintf("layout-%d.parquet", k))
    wanted <- c("time", "status", layout[[4]])
    data <- rows[wanted]
    if (is.null(layout[[5]])) {
      nanoparquet::write_parquet(data, path, compression = layout[[1]],
                                 encoding = c(cycle = "PLAIN"),
                                 options = nanoparquet::parquet_options(
                                   num_rows_per_row_group = layout[[3]],
                                   write_data_page_version = layout[[2]]))
    } else {
      nanoparquet::write_parquet(data, path, compression = layout[[1]], schema = layout[[5]],
                                 encoding = c(cycle = "PLAIN"),
                                 options = nanoparquet::parquet_options(
                                   num_rows_per_row_group = layout[[3]]))
    }
    entry <- parquet_source(path, "`source`", cox_columns("time", "status", layout[[4]], NULL),
                            batch_rows = 1000L)$streams()[[1L]]
    read <- function() {
      opened <- entry$open()
      frames <- list()
      while (!is.null(stream <- opened())) frames[[length(frames) + 1L]] <- as.data.frame(stream)
      as.list(do.call(rbind, frames))
    }
    expected <- as.data.frame(nanoparquet::read_parquet(path))
    if ("flag" %in% wanted) expected$flag <- as.integer(expected$flag)
    # Twice: the second pass reads the copy where there is one.
    expect_identical(read(), as.list(expected), info = info)
    expect_identical(read(), as.list(expected), info = info)
    # A file read natively leaves no copy; one read through nanoparquet does.
    expect_identical(is.null(environment(entry$open)$copy$dir), layout[[6]], info = info)
    expect_equal(coef(cox_fit_stream(path, time = "time", status = "status",
                                     covariates = layout[[4]], progress = FALSE)),
                 coef(cox_fit(survival::Surv(time, status) ~ ., data = data)),
                 tolerance = 1e-9, ignore_attr = TRUE, info = info)
  }
})
