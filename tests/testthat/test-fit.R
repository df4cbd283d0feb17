expect_same_fit <- function(fit, ref, tolerance = 1e-7) {
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = tolerance)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(ref)))),
               tolerance = tolerance)
  expect_equal(fit$loglik, ref$loglik, tolerance = tolerance)
  expect_equal(unname(fit$score.test[["test"]]), ref$score, tolerance = tolerance)
  expect_equal(unname(fit$wald.test[["test"]]), ref$wald.test, tolerance = tolerance)
  expect_equal(unname(fit$lr.test[["test"]]), 2 * diff(ref$loglik),
               tolerance = tolerance)
  expect_identical(names(coef(fit)), names(coef(ref)))
  expect_equal(fit$n, ref$n)
  expect_equal(fit$nevent, ref$nevent)
}

test_that("cox_fit() agrees with coxph(ties = 'efron') on survival's data sets", {
  cases <- list(
    list(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex) + wt.loss,
         survival::lung),
    list(Surv(time, status) ~ age * sex + ph.karno + meal.cal, survival::lung),
    list(Surv(time, status) ~ trt + celltype + karno + diagtime + age + prior,
         survival::veteran),
    list(Surv(futime, fustat) ~ age + factor(rx) + ecog.ps, survival::ovarian),
    list(Surv(time, status) ~ rx + nodes + age + strata(sex, perfor),
         survival::colon[survival::colon$etype == 2, ]),
    list(Surv(stop, event) ~ rx + size + number, survival::bladder)
  )
  for (case in cases) {
    fit <- cox_fit(case[[1]], data = case[[2]])
    expect_true(fit$converged)
    expect_same_fit(fit, coxph_efron(case[[1]], case[[2]]))
  }
})

test_that("subset, na.action and init are honoured as coxph honours them", {
  colon <- survival::colon
  fit <- cox_fit(Surv(time, status) ~ rx + nodes + strata(sex), data = colon,
                 subset = etype == 1 & age > 40)
  ref <- coxph_efron(Surv(time, status) ~ rx + nodes + strata(sex),
                     colon[colon$etype == 1 & colon$age > 40, ])
  expect_same_fit(fit, ref)

  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + ph.ecog, data = lung,
                 na.action = na.exclude)
  expect_equal(sum(is.na(predict(fit))), sum(is.na(lung$ph.ecog)))
  expect_error(cox_fit(Surv(time, status) ~ age + ph.ecog, data = lung,
                       na.action = na.fail), "missing values")

  start <- c(0.02, 0.5)
  fit <- cox_fit(Surv(time, status) ~ age + ph.ecog, data = lung, init = start)
  ref <- coxph_efron(Surv(time, status) ~ age + ph.ecog, lung, init = start)
  expect_same_fit(fit, ref)
  expect_equal(unname(fit$init), start)
})

test_that("cox_fit() does not depend on the order of the rows", {
  lung <- survival::lung
  shuffled <- lung[c(seq(2, nrow(lung), 2), seq(1, nrow(lung), 2)), ]
  f <- Surv(time, status) ~ age + sex + strata(ph.ecog)
  expect_equal(coef(cox_fit(f, data = shuffled)), coef(cox_fit(f, data = lung)),
               tolerance = 1e-12)
})

test_that("collinear columns get NA coefficients with a warning, as in coxph", {
  lung <- survival::lung
  lung$age2 <- 2 * lung$age + 1
  f <- Surv(time, status) ~ age + age2 + sex
  expect_warning(fit <- cox_fit(f, data = lung),
                 "X matrix deemed to be singular; variable age2 gets an NA coefficient",
                 fixed = TRUE)
  ref <- coxph_efron(f, lung)
  expect_true(is.na(coef(fit)[["age2"]]))
  keep <- c("age", "sex")
  expect_equal(coef(fit)[keep], coef(ref)[keep], tolerance = 1e-7)
  expect_equal(sqrt(diag(vcov(fit)))[keep], sqrt(diag(vcov(ref)))[keep],
               tolerance = 1e-7)
  expect_equal(fit$lr.test[["df"]], 2)
  expect_equal(unname(fit$wald.test[["test"]]), ref$wald.test, tolerance = 1e-7)
})

test_that("non-convergence and infinite coefficients are reported", {
  lung <- survival::lung
  expect_warning(fit <- cox_fit(Surv(time, status) ~ age + sex, data = lung,
                                control = cox_control(iter.max = 1)),
                 "Ran out of iterations and did not converge", fixed = TRUE)
  expect_false(fit$converged)
  expect_equal(fit$iter, 1L)

  # The six subjects with x = 1 fail or leave first: the estimate for x runs
  # off to infinity while the log-likelihood converges.
  separated <- data.frame(time = 1:20, status = rep(c(1, 1, 1, 0), 5),
                          x = rep(c(1, 0), c(6, 14)),
                          z = c(-1, -0.3, 0.3, -1.2, 0.2, 0, 0.1, 1.1, -1.2, 1.3,
                                -0.7, -1.1, -0.7, 0.3, 0.2, -0.3, -1, -0.6, 1.2, 0.2))
  expect_warning(fit <- cox_fit(Surv(time, status) ~ x + z, data = separated),
                 "Loglik converged before variable x; coefficient may be infinite.",
                 fixed = TRUE)
  ref <- suppressWarnings(coxph_efron(Surv(time, status) ~ x + z, separated))
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-7)
  expect_equal(coef(fit)[["z"]], coef(ref)[["z"]], tolerance = 1e-6)

  expect_no_warning(fit0 <- cox_fit(Surv(time, status) ~ age + sex, data = lung,
                                    control = cox_control(iter.max = 0)))
  expect_equal(fit0$loglik[1], fit0$loglik[2])
  expect_equal(unname(coef(fit0)), c(0, 0))
})

test_that("the fitter halves steps that overshoot and still converges", {
  # -sqrt(1 + b^2) is concave with its maximum at 0, but a full Newton step
  # from b goes to -b^3: from 2 every full step overshoots.
  eval <- function(beta) {
    s <- sqrt(1 + beta^2)
    list(loglik = -s, score = -beta / s, information = matrix(s^-3))
  }
  steps <- double(0)
  raw <- mirrowfen:::cox_newton(eval, 2, cox_control(iter.max = 50),
                                trace = function(iter, loglik, step) {
                                  steps[length(steps) + 1L] <<- step
                                })
  expect_true(raw$converged)
  expect_lt(abs(raw$coefficients), 1e-4)
  expect_true(any(steps < 1 & steps > 0))

  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + sex, data = lung, init = c(1, 3))
  ref <- coxph_efron(Surv(time, status) ~ age + sex, lung)
  expect_true(fit$converged)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-7)
})

test_that("what the core cannot fit is refused with a clear error", {
  lung <- survival::lung
  lung$id <- seq_len(nrow(lung))
  refusals <- list(
    list(quote(cox_fit(Surv(time, status) ~ age + cluster(inst):sex, data = lung)),
         "cluster() terms must be added to the other terms with `+`, not used in interactions"),
    list(quote(cox_fit(Surv(time, status) ~ age + tt(age), data = lung)),
         "`tt()` terms are not supported (no time-dependent covariates): remove them from `formula`"),
    list(quote(cox_fit(Surv(time, status, type = "left") ~ age, data = lung)),
         "only right-censored responses Surv(time, status) and counting-process responses Surv(start, stop, event) are supported; got type \"left\""),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, ties = "exact")),
         "`ties` must be \"efron\" or \"breslow\"; got \"exact\""),
    list(quote(cox_fit(time ~ age, data = lung)),
         "the response of `formula` must be Surv(time, status)"),
    list(quote(cox_fit(Surv(time, status) ~ age * strata(sex), data = lung)),
         "interactions with `strata()` terms are not supported"),
    list(quote(cox_fit(Surv(time, status) ~ strata(sex), data = lung)),
         "`formula` must have at least one covariate"),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, init = c(0, 1))),
         "`init` must be a finite numeric vector of length 1 (one value per coefficient); got length 2"),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, control = list())),
         "`control` must be made by cox_control()"),
    list(quote(cox_control(iter.max = -1)),
         "`iter.max` must be a single non-negative whole number"),
    list(quote(cox_control(eps = 0)), "`eps` must be a single positive number"),
    list(quote(cox_control(worker_memory = -1)),
         "`worker_memory` must be a single non-negative number of bytes")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
})

test_that("the covariate matrix equals model.matrix()'s, on its fast path and off it", {
  lung <- survival::lung
  lung$male <- lung$sex == 1
  lung$`an age` <- lung$age
  lung$count <- as.integer(lung$ph.ecog)
  formulas <- list(~ age + wt.loss, ~ count + age, ~ age + factor(ph.ecog), ~ age * sex,
                   ~ log(age) + sex, ~ male + age, ~ `an age` + sex)
  for (f in formulas) {
    tt <- stats::terms(f, data = lung)
    mf <- stats::model.frame(tt, lung)
    ours <- mirrowfen:::cox_model_matrix(tt, mf)
    ref <- stats::model.matrix(tt, mf)
    ours_cols <- which(attr(ours, "assign") != 0L)
    ref_cols <- which(attr(ref, "assign") != 0L)
    expect_identical(unname(ours[, ours_cols, drop = FALSE]),
                     unname(ref[, ref_cols, drop = FALSE]), info = deparse(f))
    expect_identical(colnames(ours)[ours_cols], colnames(ref)[ref_cols], info = deparse(f))
  }
})

test_that("penalised and frailty terms are refused, not fitted as plain columns", {
  lung <- survival::lung
  my_ridge <- survival::ridge
  cases <- list(
    list(Surv(time, status) ~ ridge(age, ph.ecog, theta = 1), "`ridge(age, ph.ecog, theta = 1)`"),
    list(Surv(time, status) ~ sex + pspline(age), "`pspline(age)`"),
    list(Surv(time, status) ~ age + frailty(inst), "`frailty(inst)`"),
    list(Surv(time, status) ~ age + frailty.gamma(inst), "`frailty.gamma(inst)`"),
    list(Surv(time, status) ~ age + frailty.gaussian(inst), "`frailty.gaussian(inst)`"),
    list(Surv(time, status) ~ age + survival::frailty.t(inst), "`frailty.t(inst)`"),
    list(Surv(time, status) ~ sex + my_ridge(age), "`my_ridge(age)`")
  )
  for (case in cases) {
    expect_error(
      cox_fit(case[[1]], data = lung),
      sprintf("penalised terms (ridge(), pspline(), frailty()) are not supported: remove %s from `formula`",
              case[[2]]),
      fixed = TRUE)
  }
})

test_that("infinite times and covariates, and missing values left in, are refused", {
  lung <- survival::lung
  infinite_time <- transform(lung, time = replace(time, 3, Inf))
  infinite_age <- transform(lung, age = replace(age, 7, -Inf))
  expect_error(coxph_efron(Surv(time, status) ~ age, infinite_time))
  refusals <- list(
    list(quote(cox_fit(Surv(time, status) ~ age, data = infinite_time)),
         "the survival times must be finite: 1 are infinite or missing (first in row 3)"),
    list(quote(cox_fit(Surv(time, status) ~ sex + age, data = infinite_age)),
         "covariate column `age` has 1 infinite or missing value(s) (first in row 7)"),
    list(quote(cox_fit(Surv(time, status) ~ age + ph.ecog, data = lung, na.action = na.pass)),
         "covariate column `ph.ecog` has 1 infinite or missing value(s) (first in row 14)"),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, na.action = NULL)),
         "`na.action` must be a function such as na.omit or na.exclude, or its name")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
  fit <- cox_fit(Surv(time, status) ~ age + ph.ecog, data = lung, na.action = "na.exclude")
  expect_same_fit(fit, coxph_efron(Surv(time, status) ~ age + ph.ecog, lung))
  expect_length(predict(fit), nrow(lung))
})

test_that("integer64 values are read exactly up to 2^53, and NA stays NA", {
  values <- c(0, 1, -1, 2^31, -2^31, 2^32 - 1, 2^32, -2^32 - 5, 2^53, -2^53,
              123456789012345, NA)
  expect_identical(mirrowfen:::integer64_to_double(as_integer64(values), "x"), values)
  expect_identical(mirrowfen:::integer64_to_double(c(1.5, 2), "x"), c(1.5, 2))
  too_big <- list(list(high = 2^21, low = 1), list(high = -2^21 - 1, low = 2^32 - 1),
                  list(high = 2^31 - 1, low = 0))
  for (value in too_big) {
    wide <- as_integer64(NULL, high = c(0, value$high), low = c(7, value$low))
    expect_error(mirrowfen:::integer64_to_double(wide, "count"),
                 "integer64 column `count` has values beyond 2^53 in magnitude, which a double cannot hold exactly (first at position 2)",
                 fixed = TRUE)
  }
})

test_that("integer64 covariates are fitted as their values, in cox_fit() and cox_write_arrow()", {
  lung <- survival::lung
  wide <- lung
  wide$age <- as_integer64(-lung$age)
  wide$ph.ecog <- as_integer64(lung$ph.ecog)
  plain <- transform(lung, age = -age)
  for (f in list(Surv(time, status) ~ age + ph.ecog,
                 Surv(time, status) ~ log(-age) + factor(ph.ecog) + strata(sex))) {
    fit <- cox_fit(f, data = wide)
    expect_same_fit(fit, coxph_efron(f, plain))
    expect_equal(fit$na.action, cox_fit(f, data = plain)$na.action)
  }
  # A vector outside `data` is converted in the model frame.
  outside <- as_integer64(lung$ph.ecog)
  fit <- cox_fit(Surv(time, status) ~ age + outside, data = lung)
  expect_equal(coef(fit), coef(coxph_efron(Surv(time, status) ~ age + ph.ecog, lung)),
               tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(fit$n, 227)

  x <- mirrowfen:::covariate_matrix(wide, c("age", "ph.ecog"))
  expect_identical(unname(x), unname(cbind(plain$age, plain$ph.ecog)))
})

test_that("case weights, offsets and Breslow's ties agree with coxph", {
  lung <- weighted_lung()
  ties_set <- weighted_ties()
  cases <- list(
    list(Surv(time, status) ~ age + sex + ph.ecog, lung, "w_int", "efron"),
    list(Surv(time, status) ~ age + sex + ph.ecog, lung, "w_frac", "efron"),
    list(Surv(month, status) ~ age + factor(ph.ecog) + strata(sex), lung, "w_frac", "efron"),
    list(Surv(time, status) ~ age + sex + offset(karno_offset), lung, NULL, "efron"),
    list(Surv(month, status) ~ age + wt.loss + offset(karno_offset), lung, "w_int", "efron"),
    list(Surv(month, status) ~ age + sex + ph.ecog + strata(inst), lung, NULL, "breslow"),
    list(Surv(month, status) ~ age + sex + ph.ecog + strata(inst), lung, "w_frac", "breslow"),
    list(Surv(time, status) ~ x1 + x2 + strata(group), ties_set, "w", "efron"),
    list(Surv(time, status) ~ x1 * x2 + offset(off), ties_set, "w", "breslow")
  )
  for (case in cases) {
    both <- fit_weighted_both(case[[1]], case[[2]], case[[3]], case[[4]])
    expect_true(both$ours$converged)
    expect_same_weighted_fit(both$ours, both$theirs)
  }
})

test_that("weights of 1 and offsets of 0 fit the unweighted model, bit for bit", {
  lung <- weighted_lung()
  lung$one <- 1
  lung$zero <- 0
  plain <- cox_fit(Surv(time, status) ~ age + sex, data = lung)
  ones <- cox_fit(Surv(time, status) ~ age + sex + offset(zero), data = lung, weights = one)
  expect_identical(coef(ones), coef(plain))
  expect_identical(ones$loglik, plain$loglik)
  expect_null(ones$weights)
  expect_null(ones$offset)
})

test_that("integer weights fit as the rows repeated", {
  lung <- weighted_lung()
  weighted <- cox_fit(Surv(month, status) ~ age + sex, data = lung, weights = w_int,
                      ties = "breslow")
  repeated <- cox_fit(Surv(month, status) ~ age + sex,
                      data = lung[rep(seq_len(nrow(lung)), lung$w_int), ],
                      ties = "breslow")
  expect_equal(coef(weighted), coef(repeated), tolerance = 1e-9)
  expect_equal(weighted$var, repeated$var, tolerance = 1e-9)
  expect_equal(weighted$loglik, repeated$loglik, tolerance = 1e-9)
})

test_that("bad weights and offsets are refused as coxph refuses them", {
  lung <- weighted_lung()
  lung$w_neg <- lung$w_frac - 1
  lung$w_zero <- replace(lung$w_int, 5, 0)
  lung$w_na <- replace(lung$w_int, 3, NA)
  lung$w_text <- as.character(lung$w_int)
  lung$big <- replace(lung$karno_offset, 4, 1000)
  refusals <- list(
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, weights = w_neg)),
         "`weights` must be positive, as coxph() requires: "),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, weights = w_zero)),
         "`weights` must be positive, as coxph() requires: 1 are zero or negative (first in row 5)"),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, weights = w_na,
                       na.action = na.pass)),
         "`weights` must be finite: 1 are infinite or missing (first in row 3)"),
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, weights = w_text)),
         "`weights` must be numeric; got character"),
    list(quote(cox_fit(Surv(time, status) ~ age + offset(big), data = lung)),
         "`offset()` terms must give a finite risk score exp(offset): 1 are missing, infinite or too large (first in row 4)")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
  # Rows with missing weights go to na.action, as in coxph().
  fit <- cox_fit(Surv(time, status) ~ age, data = lung, weights = w_na)
  expect_equal(fit$n, nrow(lung) - 1L)
  expect_same_weighted_fit(fit, fit_weighted_both(Surv(time, status) ~ age, lung, "w_na")$theirs)
})
