# Start-stop (counting-process) rows through files: the file sorted by stop
# time and its companion sorted by start, read in step, against the
# in-memory fit (itself checked against coxph).
Surv <- survival::Surv

startstop_heart <- function() {
  heart <- counting_heart()
  heart$transplant <- as.double(heart$transplant == "1")
  heart
}

startstop_cgd <- function() {
  cgd <- counting_cgd()
  cgd$rifn <- as.double(cgd$treat == "rIFN-g")
  cgd$female <- as.double(cgd$sex == "female")
  cgd
}

# Covariates far from zero, a linear predictor that is large for the early
# leavers, and stop and start times with many ties.
startstop_hostile <- function() {
  set.seed(17)
  n <- 300
  rows <- data.frame(start = sample(0:6, n, replace = TRUE))
  rows$stop <- rows$start + sample(1:4, n, replace = TRUE)
  rows$status <- stats::rbinom(n, 1, 0.5)
  rows$far <- stats::rnorm(n) + 1e6
  rows$big <- ifelse(rows$stop < 4, stats::rnorm(n, 10, 1), stats::rnorm(n))
  rows$w <- sample(1:3, n, replace = TRUE)
  rows
}

test_that("start-stop files fit as in memory, with strata, both ties, weights and offsets", {
  dir <- local_dir()
  cases <- list(
    list(data = startstop_heart(), start = "start", time = "stop", status = "event",
         covariates = c("age", "year", "surgery", "transplant"), ties = "efron",
         batch_rows = 7),
    list(data = startstop_heart(), start = "start", time = "stop", status = "event",
         covariates = c("age", "surgery"), strata = "transplant", weights = "w_int",
         offset = "off", ties = "breslow", batch_rows = 5),
    list(data = startstop_cgd(), start = "tstart", time = "tstop", status = "status",
         covariates = c("rifn", "age", "female", "steroids"), strata = "hos.cat",
         ties = "efron", batch_rows = 16),
    # Months: many tied stop and start times, batches cut inside tie groups.
    list(data = startstop_cgd(), start = "day_start", time = "day", status = "status",
         covariates = c("rifn", "age", "propylac"), weights = "w_int", ties = "breslow",
         batch_rows = 3),
    list(data = startstop_hostile(), start = "start", time = "stop", status = "status",
         covariates = c("far", "big"), ties = "efron", batch_rows = 1),
    list(data = startstop_hostile(), start = "start", time = "stop", status = "status",
         covariates = c("far", "big"), weights = "w", ties = "efron", batch_rows = 2)
  )
  for (case in cases) {
    info <- paste(case$start, case$ties, case$strata, case$weights, case$batch_rows)
    terms <- c(case$covariates, if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
               if (!is.null(case$strata)) sprintf("strata(%s)", case$strata))
    formula <- stats::reformulate(
      terms, sprintf("Surv(%s, %s, %s)", case$start, case$time, case$status))
    memory <- if (is.null(case$weights)) {
      cox_fit(formula, case$data, ties = case$ties)
    } else {
      cox_fit(formula, case$data, ties = case$ties, weights = case$data[[case$weights]])
    }
    paths <- cox_write_arrow(case$data, file.path(dir, "ss.arrows"), case$time, case$status,
                             covariates = case$covariates, start = case$start,
                             strata = case$strata, weights = case$weights,
                             offset = case$offset, batch_rows = case$batch_rows)
    stream <- cox_fit_stream(paths, ties = case$ties, progress = FALSE)
    expect_equal(coef(stream), coef(memory), tolerance = 1e-9, info = info)
    expect_equal(stream$var, memory$var, tolerance = 1e-9, ignore_attr = TRUE, info = info)
    expect_equal(stream$loglik, memory$loglik, tolerance = 1e-10, info = info)
    expect_equal(stream$means, memory$means, tolerance = 1e-10, ignore_attr = TRUE,
                 info = info)
    expect_equal(c(stream$n, stream$nevent), c(memory$n, memory$nevent), info = info)
    one <- cox_eval_stream(paths, coef(memory), ties = case$ties)
    expect_equal(one$loglik, memory$loglik[2], tolerance = 1e-10, info = info)
  }
})

test_that("the same rows split into intervals fit over files as the whole rows", {
  lung <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  split <- survival::survSplit(Surv(time, status) ~ ., data = lung,
                               cut = c(60, 150, 300, 450, 700), start = "tstart")
  dir <- local_dir()
  path <- cox_write_arrow(split, file.path(dir, "split.arrows"), "time", "status",
                          covariates = c("age", "sex", "ph.ecog"), start = "tstart",
                          batch_rows = 50)
  whole <- cox_fit(Surv(time, status) ~ age + sex + ph.ecog, lung)
  pieces <- cox_fit_stream(path, progress = FALSE)
  expect_equal(coef(pieces), coef(whole), tolerance = 1e-9)
  expect_equal(pieces$var, whole$var, tolerance = 1e-9, ignore_attr = TRUE)
  expect_equal(pieces$loglik, whole$loglik, tolerance = 1e-10)
})

test_that("start-stop files are refused when their two orders do not hold the same rows", {
  heart <- counting_heart()
  dir <- local_dir()
  write <- function(data, name, ...) {
    cox_write_arrow(data, file.path(dir, name), "stop", "event", covariates = c("age", "year"),
                    start = "start", batch_rows = 20, ...)
  }
  expect_error(write(transform(heart, start = ifelse(seq_along(start) %in% c(4, 9), stop, start)),
                     "bad.arrows"),
               "`start` must be less than `time` in every row, as Surv() requires: 2 row(s) are not (first in row 4",
               fixed = TRUE)
  expect_error(write(transform(heart, start = ifelse(seq_along(start) == 7, -Inf, start)),
                     "inf.arrows"),
               "`start` must be finite, as coxph() requires; found -Inf in 1 row(s) (first in row 7)",
               fixed = TRUE)

  good <- write(heart, "good.arrows")
  companion <- file.path(dir, "good-bystart.arrows")
  expect_true(file.exists(companion))
  other <- write(transform(heart, age = ifelse(seq_along(age) == 30, age + 1, age)),
                 "other.arrows")
  wide <- cox_write_arrow(heart, file.path(dir, "wide.arrows"), "stop", "event",
                          covariates = c("age", "year", "surgery"), start = "start")
  saved <- tempfile(tmpdir = dir)
  file.copy(companion, saved)
  cases <- list(
    list(setup = function() file.copy(file.path(dir, "wide-bystart.arrows"), companion,
                                      overwrite = TRUE),
         source = good,
         message = "has 6 columns, expected 5 (time, status and 2 covariates, start)"),
    list(setup = function() file.copy(file.path(dir, "other-bystart.arrows"), companion,
                                      overwrite = TRUE),
         source = good, message = "do not hold the same rows (172 and 172 rows, but other values)"),
    # The main file in place of its companion: sorted by stop, not by start.
    list(setup = function() file.copy(good, companion, overwrite = TRUE),
         source = good, message = "rows must come in non-increasing start time order"),
    list(setup = function() unlink(companion), source = good,
         message = "its companion file"),
    list(setup = function() NULL, source = companion,
         message = "is the companion of good.arrows"),
    list(setup = function() NULL, source = c(good, other),
         message = "read from one file per stratum"),
    list(setup = function() NULL, source = function() nanoarrow::read_nanoarrow(good),
         message = "give the file's path as the source")
  )
  for (case in cases) {
    file.copy(saved, companion, overwrite = TRUE)
    case$setup()
    expect_error(cox_fit_stream(case$source, progress = FALSE), case$message, fixed = TRUE)
    expect_error(cox_eval_stream(case$source, c(0, 0)), case$message, fixed = TRUE)
  }
  file.copy(saved, companion, overwrite = TRUE)
  expect_no_error(cox_fit_stream(good, progress = FALSE))
})

test_that("start-stop files with a cluster column fit with or without the robust variance", {
  cgd <- startstop_cgd()
  dir <- local_dir()
  path <- cox_write_arrow(cgd, file.path(dir, "c.arrows"), "tstop", "status",
                          covariates = c("rifn", "age"), start = "tstart",
                          weights = "w_int", cluster = "id")
  robust <- cox_fit_stream(path, progress = FALSE)
  clustered <- cox_fit(Surv(tstart, tstop, status) ~ rifn + age + cluster(id), cgd,
                       weights = cgd$w_int)
  expect_equal(robust$var, clustered$var, tolerance = 1e-9, ignore_attr = TRUE)
  expect_equal(robust$naive.var, clustered$naive.var, tolerance = 1e-9, ignore_attr = TRUE)
  expect_warning(stream <- cox_fit_stream(path, robust = FALSE, progress = FALSE),
                 "cluster column `id` is ignored", fixed = TRUE)
  memory <- cox_fit(Surv(tstart, tstop, status) ~ rifn + age, cgd, weights = cgd$w_int)
  expect_equal(coef(stream), coef(memory), tolerance = 1e-9)
  expect_equal(stream$var, memory$var, tolerance = 1e-9, ignore_attr = TRUE)
})
