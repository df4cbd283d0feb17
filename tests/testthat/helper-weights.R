# lung with integer and fractional case weights, an offset column and times
# in months (many tied events), and a small tie-heavy set with weights.
weighted_lung <- function() {
  lung <- survival::lung
  set.seed(13)
  lung$w_int <- sample(1:4, nrow(lung), replace = TRUE)
  lung$w_frac <- round(stats::runif(nrow(lung), 0.1, 3), 3)
  lung$karno_offset <- (lung$ph.karno - 80) / 40
  lung$month <- ceiling(lung$time / 30)
  lung
}

weighted_ties <- function() {
  set.seed(7)
  n <- 400
  data.frame(time = sample(1:12, n, replace = TRUE),
             status = stats::rbinom(n, 1, 0.7),
             x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.4),
             group = sample(c("a", "b", "c"), n, replace = TRUE),
             w = stats::rexp(n) + 0.05, off = stats::rnorm(n, sd = 0.5))
}

# cox_fit() and coxph() on the same call; `weights` is a column name or NULL.
fit_weighted_both <- function(formula, data, weights = NULL, ties = "efron") {
  w <- if (is.null(weights)) NULL else as.name(weights)
  ours <- eval(bquote(cox_fit(formula, data = data, weights = .(w), ties = ties)))
  environment(formula) <- list2env(
    list(Surv = survival::Surv, strata = survival::strata),
    parent = environment(formula))
  theirs <- eval(bquote(survival::coxph(formula, data = data, weights = .(w), ties = ties,
                                        control = survival::coxph.control(timefix = FALSE))))
  list(ours = ours, theirs = theirs)
}

# coxph() reports a robust variance for non-integer weights, keeping the
# model-based one as `naive.var`: so do we.
expect_same_weighted_fit <- function(fit, ref, tolerance = 1e-7) {
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = tolerance)
  expect_equal(unname(fit$var), unname(ref$var), tolerance = tolerance)
  expect_equal(is.null(fit$naive.var), is.null(ref$naive.var))
  if (!is.null(ref$naive.var)) {
    expect_equal(unname(fit$naive.var), unname(ref$naive.var), tolerance = tolerance)
  }
  expect_equal(fit$loglik, ref$loglik, tolerance = tolerance)
  expect_equal(unname(fit$score.test[["test"]]), ref$score, tolerance = tolerance)
  expect_equal(unname(fit$wald.test[["test"]]), unname(ref$wald.test), tolerance = tolerance)
  expect_equal(unname(fit$means), unname(ref$means), tolerance = tolerance)
  expect_equal(fit$linear.predictors, unname(ref$linear.predictors), tolerance = tolerance)
  expect_equal(fit$n, ref$n)
  expect_equal(fit$nevent, ref$nevent)
  expect_equal(fit$method, ref$method)
  expect_equal(unname(fit$weights), unname(ref$weights))
  expect_equal(unname(fit$offset), unname(ref$offset), tolerance = tolerance)
}
