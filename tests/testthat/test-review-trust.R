# Arguments and inputs that coxph() and its methods take, found to be
# answered with other numbers (or ignored) rather than refused.

test_that("summary() and vcov() take coxph's `scale`, `conf.int` = FALSE and `complete`", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$age2 <- 2 * rows$age
  fits <- list(
    plain = list(Surv(time, status) ~ age + sex + ph.ecog, NULL),
    singular = list(Surv(time, status) ~ age + age2 + sex, NULL),
    robust = list(Surv(time, status) ~ age + sex, TRUE)
  )
  for (kind in names(fits)) {
    formula <- fits[[kind]][[1L]]
    robust <- fits[[kind]][[2L]]
    ours <- suppressWarnings(cox_fit(formula, data = rows, robust = robust))
    theirs <- coxph_efron(formula, rows, robust = isTRUE(robust))
    cases <- list(list(scale = 10), list(conf.int = FALSE),
                  list(conf.int = 0.9, scale = 2), list(conf.int = 0.975))
    for (case in cases) {
      info <- paste(kind, paste(deparse(case), collapse = ""))
      mine <- do.call(summary, c(list(ours, concordance = FALSE), case))
      ref <- do.call(summary, c(list(theirs), case))
      # coxph's summary() leaves the model-based se of robust fits unscaled.
      columns <- setdiff(colnames(ref$coefficients),
                         if (isTRUE(robust)) "se(coef)")
      # coxph shows 0 for the se of a coefficient left out as singular.
      estimated <- !is.na(coef(theirs))
      expect_equal(mine$coefficients[estimated, columns],
                   ref$coefficients[estimated, columns], tolerance = 1e-7, info = info)
      expect_equal(mine$conf.int, ref$conf.int, tolerance = 1e-7, info = info)
    }
    expect_equal(vcov(ours, complete = FALSE), vcov(theirs, complete = FALSE),
                 tolerance = 1e-7, info = kind)
  }
  expect_false(any(grepl("lower", capture.output(summary(ours, conf.int = FALSE)))))
  expect_error(vcov(ours, completely = FALSE), "`completely`", fixed = TRUE)
  expect_error(summary(ours, scale = 0), "`scale`", fixed = TRUE)
})

test_that("a start so far out that the information vanishes is refused, not fitted as singular columns", {
  set.seed(5)
  rows <- data.frame(time = round(rexp(50) * 100) + 1, status = rbinom(50, 1, 0.7),
                     a = rnorm(50), c = rnorm(50))
  # The columns are not collinear: from zero both are estimated.
  expect_false(anyNA(coef(cox_fit(Surv(time, status) ~ a + c, data = rows))))
  for (init in list(c(300, 0), c(700, 0))) {
    info <- paste(init, collapse = ", ")
    expect_error(cox_fit(Surv(time, status) ~ a + c, data = rows, init = init),
                 "leave `init` out or start nearer zero", fixed = TRUE, info = info)
    expect_error(cox_fit_stream(rows, init = init, progress = FALSE),
                 "leave `init` out or start nearer zero", fixed = TRUE, info = info)
  }
})

test_that("cox_eval() and cox_eval_stream() refuse a `beta` that is not finite or overflows, naming it", {
  rows <- data.frame(time = c(5, 3, 3, 8, 1, 6), status = c(1, 1, 0, 1, 1, 0),
                     a = c(0.5, -1, 2, 0, 1, -0.5))
  cases <- list(
    list(NA_real_, "`beta` must be finite; element 1 is NA"),
    list(Inf, "`beta` must be finite; element 1 is Inf"),
    list(1e308, "not finite at `beta`")
  )
  for (case in cases) {
    expect_error(cox_eval(rows$time, rows$status, rows$a, case[[1L]]), case[[2L]],
                 fixed = TRUE, info = case[[2L]])
    expect_error(cox_eval_stream(rows, case[[1L]]), case[[2L]], fixed = TRUE,
                 info = case[[2L]])
  }
  expect_error(cox_fit(Surv(time, status) ~ a, data = rows, init = NaN),
               "`init` must be finite; element 1 is NaN", fixed = TRUE)
})

test_that("coxph's `cluster = id` given to cox_fit() is refused with the cluster() term to use instead", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex")])
  id <- rep(1:10, length.out = nrow(rows))
  expect_error(cox_fit(Surv(time, status) ~ age, data = rows, cluster = id),
               "add a cluster() term to `formula`", fixed = TRUE)
  expect_error(cox_fit(Surv(time, status) ~ age, data = rows, cluster = sex),
               "add a cluster() term to `formula`", fixed = TRUE)
})

test_that("methods that rebuild the fitted rows refuse data changed since the fit", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex")])
  rows$w <- rep(c(1, 2), length.out = nrow(rows))
  fit <- cox_fit(Surv(time, status) ~ age + factor(sex), data = rows, weights = w)
  expect_no_error(residuals(fit, type = "score"))
  changes <- list(
    covariates = function(d) transform(d, age = replace(age, 3, age[3] + 1)),
    response = function(d) transform(d, time = replace(time, 3, time[3] + 1)),
    weights = function(d) transform(d, w = replace(w, 3, 5))
  )
  original <- rows
  for (what in names(changes)) {
    rows <- changes[[what]](original)
    expect_error(residuals(fit, type = "score"),
                 "the data of the fit have changed since it was made", fixed = TRUE,
                 info = what)
    expect_error(survfit(fit), "the data of the fit have changed since it was made",
                 fixed = TRUE, info = what)
  }
  rows <- original
  expect_no_error(survfit(fit))
  # A fit made in a function from a formula written outside it: the methods
  # look `dat` up where the formula was written, and find other rows there.
  fit_in <- function(formula, dat) cox_fit(formula, data = dat)
  dat <- transform(original, age = rev(age))
  inner <- fit_in(Surv(time, status) ~ age + sex, original)
  expect_error(residuals(inner, type = "dfbeta"), "`dat` names other data", fixed = TRUE)
  expect_error(survfit(inner), "`dat` names other data", fixed = TRUE)
})

test_that("cox_zph() of a covariate in seconds gives the test of the same covariate in years", {
  # The test does not depend on the units of the covariates; solve() took
  # ages in seconds beside a score for a singular system.
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$age_s <- rows$age * 86400 * 365.25
  ref <- survival::cox.zph(coxph_efron(Surv(time, status) ~ age + ph.ecog + strata(sex),
                                       rows, x = TRUE))
  fits <- list(
    memory = cox_fit(Surv(time, status) ~ age_s + ph.ecog + strata(sex), data = rows),
    stream = cox_fit_stream(Surv(time, status) ~ age_s + ph.ecog + strata(sex), rows,
                            progress = FALSE)
  )
  for (kind in names(fits)) {
    zph <- cox_zph(fits[[kind]])
    expect_equal(unname(zph$table), unname(ref$table), tolerance = 1e-7, info = kind)
    expect_equal(unname(zph$y[, 2L]), unname(ref$y[, 2L]), tolerance = 1e-7, info = kind)
  }
})
