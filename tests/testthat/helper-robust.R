# cox_fit() and coxph() on the same formula, data and arguments; `weights` is
# a column name or NULL. The formula finds `data` here again when methods
# rebuild the rows, in both packages.
robust_pair <- function(formula, data, weights = NULL, ...) {
  w <- if (is.null(weights)) NULL else as.name(weights)
  environment(formula) <- list2env(
    list(Surv = survival::Surv, strata = survival::strata,
         cluster = survival::cluster),
    parent = environment())
  ours <- eval(bquote(cox_fit(formula, data = data, weights = .(w), ...)))
  theirs <- eval(bquote(survival::coxph(
    formula, data = data, weights = .(w), ...,
    control = survival::coxph.control(timefix = FALSE))))
  list(ours = ours, theirs = theirs)
}

# Weights of the events in survival's order of the Schoenfeld residuals (by
# stratum, then time, events first).
event_weights <- function(fit) {
  y <- fit$y
  stratum <- if (is.null(fit$stratum_codes)) integer(nrow(y)) else fit$stratum_codes
  ord <- order(stratum, y[, "time"], -y[, "status"])
  fit$weights[ord][y[ord, "status"] == 1]
}

# lung without missing values, with fractional and whole case weights, an
# offset and a made-up cluster id shared by 2 to 4 rows (of either sex, so
# that clusters cross the strata of sex).
clustered_lung <- function() {
  lung <- weighted_lung()
  rows <- stats::na.omit(lung[c("time", "month", "status", "age", "sex", "ph.ecog",
                                "w_int", "w_frac", "karno_offset")])
  set.seed(21)
  sizes <- sample(2:4, nrow(rows), replace = TRUE)
  rows$id <- sample(rep(seq_along(sizes), sizes)[seq_len(nrow(rows))])
  rows$status <- rows$status - 1
  rows
}

# The robust parts of two fits agree.
expect_same_robust <- function(fit, ref, tolerance, info = NULL) {
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = tolerance, info = info)
  expect_equal(unname(fit$var), unname(ref$var), tolerance = tolerance, info = info)
  expect_equal(is.null(fit$naive.var), is.null(ref$naive.var), info = info)
  if (!is.null(ref$naive.var)) {
    expect_equal(unname(fit$naive.var), unname(ref$naive.var), tolerance = tolerance,
                 info = info)
    expect_equal(unname(fit$rscore), unname(ref$rscore), tolerance = tolerance, info = info)
  }
  expect_equal(unname(fit$wald.test[["test"]]), unname(ref$wald.test[[1L]]),
               tolerance = tolerance, info = info)
  expect_equal(fit$loglik, ref$loglik, tolerance = tolerance, info = info)
}

# Start-stop rows with a calendar-time covariate over a long follow-up, under
# a baseline hazard that falls as it rises: the hazard before a late row's
# start dwarfs that of its own interval by exp(35), so that running sums from
# the earliest time lose every digit of their difference.
calendar_rows <- function() {
  set.seed(9)
  entry <- sort(stats::runif(1000, 0, 1e5))
  noise <- stats::rnorm(1000)
  length <- stats::rexp(1000, exp(noise) / 200)
  data.frame(start = 1e9 + entry, stop = 1e9 + entry + pmin(length, 600),
             status = as.double(length < 600),
             year = 2000 + 35 * entry / 1e5 + noise,
             dose = 1e6 + stats::rnorm(1000, sd = 50),
             id = sample(rep(1:250, 4)))
}
