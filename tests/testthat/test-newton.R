# lung's complete rows with the same information in hostile units: a date in
# seconds since 1970, a concentration in mol/L, age in seconds (collinear with
# age up to rounding), plus a simulated calendar year and dose.
hostile_rows <- function() {
  rows <- stats::na.omit(lung_rows())
  rows$sex <- rows$sex - 1
  set.seed(11)
  n <- nrow(rows)
  rows$date <- as.numeric(as.POSIXct("2015-01-01", tz = "UTC")) +
    round(stats::runif(n, 0, 3e7))
  rows$conc <- rows$age * 1e-8 + stats::rnorm(n, 0, 1e-7)
  rows$age_sec <- rows$age * 31557600
  rows$year <- sample(1990:2020, n, replace = TRUE)
  rows$dose <- round(stats::runif(n, 2e4, 8e4))
  rows
}

# Simulated survival with a true coefficient of 0.2 per calendar year.
year_rows <- function() {
  set.seed(2)
  n <- 300
  rows <- data.frame(year = sample(1990:2020, n, replace = TRUE),
                     dose = round(stats::runif(n, 1e4, 9e4)),
                     trt = stats::rbinom(n, 1, 0.5))
  rate <- exp(0.2 * (rows$year - 2005) + 2e-5 * rows$dose - 0.7 * rows$trt)
  rows$time <- round(stats::rexp(n, rate) * 100, 1)
  rows$status <- stats::rbinom(n, 1, 0.8)
  rows
}

# b' V^-1 b over the estimated coefficients, on V scaled to a unit diagonal
# so that solve() is not defeated by the units.
wald_statistic <- function(b, v) {
  keep <- !is.na(b)
  s <- 1 / sqrt(diag(v)[keep])
  z <- b[keep] * s
  sum(z * solve(v[keep, keep, drop = FALSE] * outer(s, s), z))
}

test_that("covariates in hostile units fit as coxph fits them", {
  hostile <- hostile_rows()
  years <- year_rows()
  cases <- list(
    list(Surv(time, status) ~ sex + date, hostile, TRUE),
    list(Surv(time, status) ~ sex + conc + age, hostile, TRUE),
    list(Surv(time, status) ~ sex + date + conc + ph.ecog, hostile, TRUE),
    list(Surv(time, status) ~ sex + age + age_sec, hostile, TRUE),
    list(Surv(time, status) ~ sex + year + dose, hostile, TRUE),
    list(Surv(time, status) ~ year + dose + trt, years, TRUE),
    list(Surv(time, status) ~ trt + I(year * 31557600) + dose, years, FALSE)
  )
  for (case in cases) {
    f <- case[[1]]
    label <- deparse(f)
    ref <- coxph_efron(f, case[[2]])
    na <- is.na(coef(ref))
    fits <- list(memory = suppressWarnings(cox_fit(f, data = case[[2]])))
    # Streams take the columns as they are, without the formula's
    # transformations; only the plain-column cases go through them.
    if (case[[3]]) {
      fits$stream <- suppressWarnings(cox_fit_stream(
        case[[2]][c("time", "status", all.vars(f)[-(1:2)])]))
    }
    for (route in names(fits)) {
      fit <- fits[[route]]
      info <- paste(label, route)
      expect_identical(is.na(coef(fit)), na, info = info, ignore_attr = TRUE)
      expect_equal(unname(coef(fit)[!na]), unname(coef(ref)[!na]),
                   tolerance = 1e-7, info = info)
      expect_equal(fit$var[!na, !na], ref$var[!na, !na], tolerance = 1e-7,
                   ignore_attr = TRUE, info = info)
      expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = info)
      expect_equal(fit$iter, ref$iter, info = info)
      expect_equal(fit$wald.test[["test"]],
                   wald_statistic(coef(ref), ref$var), tolerance = 1e-7,
                   info = info)
      expect_equal(fit$wald.test[["df"]], sum(!na), info = info)
    }
  }
})

test_that("running out of iterations returns the best coefficients seen", {
  lung <- survival::lung
  f <- Surv(time, status) ~ age + sex
  # From init = c(1, 3) the first full steps overshoot and are shortened.
  for (iter_max in c(1, 3, 4, 6)) {
    ref <- suppressWarnings(survival::coxph(
      survival::Surv(time, status) ~ age + sex, data = lung, init = c(1, 3),
      ties = "efron",
      control = survival::coxph.control(iter.max = iter_max, timefix = FALSE)))
    expect_warning(fit <- cox_fit(f, data = lung, init = c(1, 3),
                                  control = cox_control(iter.max = iter_max)),
                   "Ran out of iterations and did not converge", fixed = TRUE)
    expect_false(fit$converged)
    expect_equal(fit$iter, iter_max)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, info = iter_max)
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = iter_max)
    at <- cox_fit(f, data = lung, init = unname(coef(fit)),
                  control = cox_control(iter.max = 0))
    expect_equal(fit$loglik[2], at$loglik[2], info = iter_max)
    expect_equal(fit$var, at$var, tolerance = 1e-12, info = iter_max)
  }
})

test_that("non-finite evaluations shorten the step and are never called collinear", {
  lung <- stats::na.omit(lung_rows())[c("time", "status", "age", "sex")]
  ref <- coxph_efron(Surv(time, status) ~ age + sex, lung)
  # The evaluator overflows on chosen calls, as an evaluation far from the
  # data's scale can.
  poisoned <- function(bad_calls) {
    calls <- 0L
    function(beta) {
      calls <<- calls + 1L
      ev <- cox_eval_stream(lung, beta)
      if (calls %in% bad_calls) ev$information[1, 1] <- NaN
      ev
    }
  }
  control <- cox_control()
  raw <- mirrowfen:::cox_newton(poisoned(2:3), c(0, 0), control)
  expect_no_warning(fit <- mirrowfen:::cox_fit_object(
    raw, c(0, 0), c("age", "sex"), control, n = nrow(lung),
    nevent = sum(lung$status), means = colMeans(lung[3:4]), call = NULL))
  expect_true(fit$converged)
  expect_false(any(raw$singular))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-7)
  expect_equal(fit$var, ref$var, tolerance = 1e-7, ignore_attr = TRUE)

  raw <- mirrowfen:::cox_newton(poisoned(2:100), c(0, 0),
                                cox_control(iter.max = 5))
  expect_false(any(raw$singular))
  expect_equal(raw$coefficients, c(0, 0))
  warnings <- character(0)
  withCallingHandlers(
    mirrowfen:::cox_fit_object(raw, c(0, 0), c("age", "sex"), control,
                               n = nrow(lung), nevent = sum(lung$status),
                               means = colMeans(lung[3:4]), call = NULL),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(warnings, c(
    "Ran out of iterations and did not converge",
    "the log-likelihood, score or information was not finite (an overflow) at 5 of the 5 trial coefficient vectors; their steps were shortened"))

  expect_error(mirrowfen:::cox_newton(poisoned(1L), c(0, 0), control),
               "the score or the information is not finite at `init`",
               fixed = TRUE)
})
