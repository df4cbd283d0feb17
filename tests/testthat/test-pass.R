test_that("worked examples give their closed-form values", {
  cases <- list(
    list(name = "two-event tie", time = c(3, 2, 2), status = c(1L, 1L, 1L),
         x = c(1, 0, 1), beta = 0, ll = -log(6), score = -5 / 12, nh = 59 / 144),
    list(name = "censored row in the tied risk set", time = c(4, 4, 2),
         status = c(0L, 1L, 1L), x = c(1, 0, 1), beta = 0,
         ll = -log(6), score = -1 / 6, nh = 17 / 36),
    list(name = "large linear predictors", time = c(3, 2, 2), status = c(1L, 1L, 1L),
         x = c(1, 0, 1), beta = 1000, ll = -1000 - log(3), score = -1, nh = 0),
    list(name = "clamped denominator", time = c(2, 1), status = c(1L, 1L),
         x = c(0, 1000), beta = 1, ll = -log(tiny_denominator) - 1000, score = 0, nh = 0),
    list(name = "status 2 and NA are censored", time = c(3, 2, 1),
         status = c(2L, NA, 1L), x = c(1, 0, 1), beta = 0,
         ll = -log(3), score = 1 / 3, nh = 2 / 9),
    list(name = "NaN time forms its own group", time = c(3, NaN, 2),
         status = c(1L, 1L, 1L), x = c(1, 0, 1), beta = 0,
         ll = -log(6), score = -1 / 6, nh = 17 / 36),
    list(name = "no event", time = c(3, 2, 1), status = c(0L, 0L, 0L),
         x = c(1, 0, 1), beta = 0.5, ll = 0, score = 0, nh = 0),
    list(name = "-0 and +0 tie", time = c(-0, 0), status = c(1L, 1L),
         x = c(1, 0), beta = 0, ll = -log(2), score = -1 / 2 + 1 - 1 / 2,
         nh = 1 / 4 + 1 / 4)
  )
  for (case in cases) {
    r <- pass_call(case$time, case$status, matrix(case$x), case$beta)
    expect_equal(r$ll, case$ll, tolerance = 1e-15, info = case$name)
    expect_equal(r$score, case$score, tolerance = 1e-15, info = case$name)
    expect_equal(r$neg_hessian, matrix(case$nh), tolerance = 1e-15, info = case$name)
  }
})

test_that("the result has the documented shape, also for p = 0 and n = 0", {
  r <- pass_call(c(3, 2, 2, 1), c(1L, 1L, 1L, 0L), matrix(numeric(0), 4, 0), numeric(0))
  expect_identical(names(r), c("ll", "score", "neg_hessian"))
  expect_equal(r$ll, -log(6), tolerance = 1e-15)
  expect_identical(r$score, numeric(0))
  expect_identical(r$neg_hessian, matrix(numeric(0), 0, 0))

  r <- pass_call(numeric(0), integer(0), matrix(numeric(0), 0, 2), c(1, 2))
  expect_identical(r, list(ll = 0, score = c(0, 0), neg_hessian = matrix(0, 2, 2)))
  expect_null(dimnames(r$neg_hessian))
  expect_identical(attributes(r$score), NULL)
})

test_that("the clamp uses 1e-300 and its double reciprocal", {
  # One event whose whole risk set underflows: the score and information terms
  # are multiplied by 1 / 1e-300 exactly, visible through a huge covariate.
  expect_identical(1 / tiny_denominator, tiny_reciprocal)
  r <- pass_call(c(2, 1), c(1L, 1L), matrix(c(0, 1000)), 1)
  expect_identical(r$ll, -log(tiny_denominator) + 1000 - 2000)
})

test_that("bits equal a literal R transcription, and the information is symmetric", {
  for (seed in 1:6) {
    set.seed(seed)
    n <- sample(1:40, 1); p <- sample(0:4, 1)
    d <- simulate_ties(n, p, n_times = max(1, n %/% 3), seed = seed)
    if (seed == 3) d$status[sample.int(n, min(n, 3))] <- c(2L, NA, 0L)[seq_len(min(n, 3))]
    beta <- round(rnorm(p), 3)
    ours <- pass_call(d$time, d$status, d$x, beta)
    ref <- efron_pass_reference(d$time, d$status, d$x, beta)
    expect_identical(ours$ll, ref$ll, info = paste("seed", seed))
    expect_identical(ours$score, ref$score, info = paste("seed", seed))
    expect_identical(ours$neg_hessian, ref$neg_hessian, info = paste("seed", seed))
    expect_identical(ours$neg_hessian, t(ours$neg_hessian))
  }
})

test_that("the pass agrees with survival::coxph at fixed coefficients", {
  skip_if_not_installed("survival")
  lung <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog")])
  sim <- simulate_ties(2000, 4, n_times = 150, seed = 42)
  datasets <- list(
    lung = list(time = lung$time, status = as.integer(lung$status == 2),
                x = as.matrix(lung[, c("age", "sex", "ph.ecog")]),
                beta = c(0.01, -0.5, 0.4)),
    ties = c(sim, list(beta = c(0.3, -0.2, 0.1, 0.05))))
  for (name in names(datasets)) {
    d <- datasets[[name]]
    ord <- order(d$time, decreasing = TRUE)
    ours <- pass_call(as.double(d$time[ord]), d$status[ord], d$x[ord, , drop = FALSE], d$beta)
    ref <- survival::coxph(survival::Surv(d$time, d$status) ~ d$x, ties = "efron",
                           init = d$beta,
                           control = survival::coxph.control(iter.max = 0, timefix = FALSE))
    ref_score <- unname(colSums(residuals(ref, type = "score")))
    expect_equal(ours$ll, ref$loglik[1], tolerance = 1e-10, info = name)
    expect_equal(ours$neg_hessian, solve(ref$var), tolerance = 1e-10, info = name)
    expect_equal(ours$score, ref_score, tolerance = 1e-10, info = name)
  }
})

test_that("the score is the gradient of the log-likelihood", {
  d <- simulate_ties(300, 3, n_times = 40, seed = 7)
  beta <- c(0.2, -0.1, 0.3)
  ll <- function(b) pass_call(d$time, d$status, d$x, b)$ll
  h <- 1e-5
  fd <- vapply(1:3, function(k) {
    e <- replace(numeric(3), k, h)
    (ll(beta + e) - ll(beta - e)) / (2 * h)
  }, numeric(1))
  expect_equal(pass_call(d$time, d$status, d$x, beta)$score, fd, tolerance = 1e-7)
})

test_that("converted inputs and larger inputs give the same result", {
  d <- simulate_ties(50, 2, n_times = 10, seed = 3)
  beta <- c(0.4, -0.7)
  base <- pass_call(d$time, d$status, d$x, beta)
  time_int <- as.integer(d$time)
  expect_identical(pass_call(time_int, d$status, d$x, beta), base)
  expect_identical(pass_call(d$time, as.double(d$status), d$x, beta), base)
  big <- cbind(rbind(d$x, matrix(9, 5, 2)), 7)
  expect_identical(pass_call(d$time, c(d$status, 1L, 1L), big, beta), base)
  expect_identical(time_int, as.integer(d$time))  # inputs are never written
})

test_that("inputs of disagreeing sizes are refused before anything is read", {
  x <- matrix(c(1, 0, 1, 2, 2, 2), 3, 2)
  cases <- list(
    list(args = list(c(3, 2, 1), c(1L, 1L), x, c(0, 0)),
         msg = "`status` must have as many elements as `time` (got 2, expected 3)"),
    list(args = list(c(3, 2, 1, 0), c(1L, 1L, 1L, 1L), x, c(0, 0)),
         msg = "`X` must have as many rows as `time` has elements (got 3, expected 4)"),
    # Enough elements in all, but too few rows: reading by position would mix rows.
    list(args = list(c(3, 2, 1, 0), c(1L, 1L, 1L, 1L), matrix(1, 2, 4), c(0, 0)),
         msg = "`X` must have as many rows as `time` has elements (got 2, expected 4)"),
    list(args = list(c(3, 2, 1), c(1L, 1L, 1L), x, c(0, 0, 0)),
         msg = "`X` must have as many columns as `beta` has elements (got 2, expected 3)"))
  for (case in cases) {
    err <- expect_error(do.call(pass_call, case$args), case$msg, fixed = TRUE)
    expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
  }
})

test_that("R sees registered routines only, with Rcpp's conversion errors", {
  ok <- list(c(3, 2), c(1L, 1L), matrix(c(1, 0)), 0)
  expect_error(.Call("efron_pass_cpp", c(3, 2), c(1L, 1L), matrix(c(1, 0)), 0,
                     PACKAGE = "mirrowfen"))
  expect_error(.Call("_mirrowfen_efron_pass_cpp", c(3, 2), c(1L, 1L), matrix(c(1, 0)), 0,
                     PACKAGE = "mirrowfen"), NA)
  expect_error(.Call(mirrowfen:::`_mirrowfen_efron_pass_cpp`, 1, 2, 3), "argument")

  cases <- list(
    list(i = 3, value = c(1, 0), msg = "Not a matrix.", class = "Rcpp::not_a_matrix"),
    list(i = 3, value = matrix(c("a", "b")),
         msg = "Not compatible with requested type: [type=character; target=double].",
         class = "Rcpp::not_compatible"),
    list(i = 3, value = data.frame(a = c(1, 0)),
         msg = "Not compatible with requested type: [type=list; target=double].",
         class = "Rcpp::not_compatible"),
    list(i = 2, value = c("1", "1"),
         msg = "Not compatible with requested type: [type=character; target=integer].",
         class = "Rcpp::not_compatible"))
  for (case in cases) {
    args <- ok
    args[[case$i]] <- case$value
    err <- expect_error(do.call(pass_call, args), case$msg, fixed = TRUE)
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
  }

  # Several bad arguments: the error of one of them, and the arguments intact.
  bad <- list(
    list(value = list(3, 2), msg = "Not compatible with requested type: [type=list; target=double]."),
    list(value = c("1", "1"), msg = "Not compatible with requested type: [type=character; target=integer]."),
    list(value = c(1, 0), msg = "Not a matrix."),
    list(value = "a", msg = "Not compatible with requested type: [type=character; target=double]."))
  for (which in list(c(3, 4), c(1, 2), c(2, 3), 1:4)) {
    args <- ok
    for (i in which) args[[i]] <- bad[[i]]$value
    before <- snapshot(args)
    label <- paste("bad arguments", paste(which, collapse = ", "))
    err <- expect_error_among(do.call(pass_call, args),
                              vapply(bad[which], `[[`, "", "msg"))
    expect_s3_class(err, "C++Error")
    expect_identical(args, before, label = label)
  }
})
