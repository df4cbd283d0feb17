test_that("cox_eval() gives coxph's log-likelihood, score and information on unsorted rows", {
  lung <- na.omit(survival::lung[c("time", "status", "age", "sex", "ph.ecog")])
  beta <- c(0.01, -0.5, 0.4)
  x <- as.matrix(lung[c("age", "sex", "ph.ecog")])
  ours <- cox_eval(lung$time, lung$status == 2, x, beta)
  ref <- survival::coxph(survival::Surv(time, status) ~ age + sex + ph.ecog,
                         data = lung, init = beta, ties = "efron",
                         control = survival::coxph.control(iter.max = 0, timefix = FALSE))
  expect_equal(ours$loglik, ref$loglik[1], tolerance = 1e-10)
  expect_equal(ours$score, colSums(residuals(ref, type = "score")), tolerance = 1e-8)
  expect_equal(ours$information, solve(ref$var), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_identical(names(ours$score), colnames(x))
})

test_that("cox_eval_stream() equals cox_eval() however the rows are streamed", {
  lung <- na.omit(survival::lung[c("time", "status", "age", "sex", "ph.ecog")])
  lung$status <- as.integer(lung$status == 2)
  beta <- c(0.02, -0.3, 0.5)
  memory <- cox_eval(lung$time, lung$status, as.matrix(lung[3:5]), beta)
  path <- cox_write_arrow(lung, tempfile(fileext = ".arrows"), "time", "status",
                          batch_rows = 5)
  on.exit(unlink(path))
  for (source in list(path, lung, function() nanoarrow::read_nanoarrow(path))) {
    streamed <- cox_eval_stream(source, beta)
    expect_equal(streamed, memory, tolerance = 1e-12)
  }
  by_sex <- split(lung[c(1:3, 5)], lung$sex)
  stratified <- Reduce(function(a, b) Map(`+`, a, b), lapply(by_sex, function(part) {
    cox_eval(part$time, part$status, as.matrix(part[3:4]), beta[-2])
  }))
  expect_equal(cox_eval_stream(by_sex, beta[-2]), stratified, tolerance = 1e-12)
})

test_that("cox_eval() and cox_eval_stream() check their arguments", {
  x <- matrix(1:6, 3)
  refusals <- list(
    list(quote(cox_eval(1:3, c(1, 0, 1), matrix(1:4, 2), 0)),
         "`x` must have as many rows as `time` has elements (got 2, expected 3)"),
    list(quote(cox_eval(1:3, c(1, 0), x, c(0, 0))),
         "`status` must be a numeric or logical vector as long as `time` (got 2, expected 3)"),
    list(quote(cox_eval(1:3, c(1, 2, 1), x, c(0, 0))),
         "`status` must hold 0 (censored) or 1 (event)"),
    list(quote(cox_eval(c(1, NA, 3), c(1, 0, 1), x, c(0, 0))),
         "`time` must be a numeric vector without missing values"),
    list(quote(cox_eval(1:3, c(1, 0, 1), x, 0)),
         "`beta` must be a numeric vector with one element per column of `x` (got 1, expected 2)"),
    list(quote(cox_eval(c(1, Inf, 3), c(1, 0, 1), x, c(0, 0))),
         "`time` must hold finite values"),
    list(quote(cox_eval(1:3, c(TRUE, NA, FALSE), x, c(0, 0))),
         "`status` must not have missing values"),
    list(quote(cox_eval(1:3, c(1, 0.5, 1), x, c(0, 0))),
         "`status` must hold 0 (censored) or 1 (event); found other values such as 0.5"),
    list(quote(cox_eval(1:3, c(1, 0, 1), cbind(1:3, c(1, NA, Inf)), c(0, 0))),
         "`x` must not have missing values"),
    list(quote(cox_eval(1:3, c(1, 0, 1), cbind(c(1, Inf, NA), 1:3), c(0, 0))),
         "`x` must hold finite values"),
    list(quote(cox_eval_stream(data.frame(t = 1:3, s = 1, x = 1), c(1, 2))),
         "`beta` must be a numeric vector with one element per covariate of `source` (got 2, expected 1)")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
})

test_that("cox_eval() over rows of several check chunks: the first problem refused, every input type evaluated alike", {
  set.seed(11)
  n <- 150000
  time <- sample.int(400, n, TRUE)
  status <- rbinom(n, 1, 0.6)
  x <- cbind(a = sample.int(50, n, TRUE), b = rbinom(n, 1, 0.4))
  spoil <- function(v, row, value) `[<-`(v, row, value)
  spoil_x <- function(col, row, value) `[<-`(x + 0, row, col, value)
  refusals <- list(
    list(spoil(time + 0, 140000, NA), status, spoil_x(1, 70000, Inf),
         "`time` must be a numeric vector without missing values"),
    list(time, spoil(status, 100000, 2), spoil_x(2, 10, NA),
         "`status` must hold 0 (censored) or 1 (event); found other values such as 2"),
    list(time, status, spoil_x(1, 90000, Inf), "`x` must hold finite values"),
    list(time, status == 1, spoil_x(2, 130000, NA), "`x` must not have missing values")
  )
  for (refusal in refusals) {
    expect_error(cox_eval(refusal[[1]], refusal[[2]], refusal[[3]], c(0.01, -0.3)),
                 refusal[[4]], fixed = TRUE)
  }

  sorted <- order(time, decreasing = TRUE)
  beta <- c(0.01, -0.3)
  given <- list(
    unsorted = list(time, status, x),
    sorted = list(time[sorted] + 0, status[sorted], x[sorted, ] + 0),
    logical = list(time[sorted] + 0, status[sorted] == 1, x[sorted, ] + 0),
    doubles = list(time[sorted] + 0, status[sorted] + 0, x[sorted, ] + 0)
  )
  results <- lapply(given, function(g) cox_eval(g[[1]], g[[2]], g[[3]], beta, threads = 3))
  ref <- survival::coxph(survival::Surv(time, status) ~ x, init = beta, ties = "efron",
                         control = survival::coxph.control(iter.max = 0, timefix = FALSE))
  expect_equal(results$sorted$loglik, ref$loglik[1], tolerance = 1e-12)
  expect_equal(unname(results$sorted$information), unname(solve(ref$var)), tolerance = 1e-10)
  for (name in names(given)) expect_equal(results[[name]], results$sorted, tolerance = 1e-12, info = name)
  expect_identical(results$logical, results$sorted)
  expect_identical(results$doubles, results$sorted)
})
