test_that("the accessors and the summary give coxph's numbers", {
  lung <- survival::lung
  f <- Surv(time, status) ~ age + sex + factor(ph.ecog) + strata(inst > 10)
  fit <- cox_fit(f, data = lung)
  ref <- coxph_efron(f, lung)

  expect_equal(confint(fit), confint(ref), tolerance = 1e-7)
  expect_equal(confint(fit, "sex", level = 0.9), confint(ref, "sex", level = 0.9),
               tolerance = 1e-7)
  expect_equal(vcov(fit), vcov(ref), tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(logLik(fit), logLik(ref), tolerance = 1e-7)
  expect_equal(AIC(fit), AIC(ref), tolerance = 1e-7)
  expect_equal(nobs(fit), nobs(ref))

  ours <- summary(fit)
  theirs <- summary(ref)
  expect_equal(ours$coefficients, theirs$coefficients, tolerance = 1e-7)
  expect_equal(ours$conf.int, theirs$conf.int, tolerance = 1e-7)
  # survival rounds the statistics in its summary; its p-values are exact.
  for (test in c("logtest", "waldtest", "sctest")) {
    expect_equal(ours[[test]][c("df", "pvalue")], theirs[[test]][c("df", "pvalue")],
                 tolerance = 1e-7)
    expect_equal(ours[[test]][["test"]], theirs[[test]][["test"]], tolerance = 0.01)
  }
})

test_that("print and summary show the tables and tests users expect", {
  lung <- survival::lung
  fit <- suppressWarnings(cox_fit(Surv(time, status) ~ age + I(age * 2) + sex,
                                  data = lung))
  printed <- capture.output(print(fit))
  expect_true(any(grepl("coef +exp\\(coef\\) +se\\(coef\\) +z +p$", printed)))
  expect_true(any(grepl("^I\\(age \\* 2\\) +NA +NA +NA +NA +NA$", printed)))
  expect_true(any(grepl("Likelihood ratio test=14.12  on 2 df", printed, fixed = TRUE)))
  expect_true(any(grepl("n= 228, number of events= 165", printed, fixed = TRUE)))

  summarised <- capture.output(print(summary(fit)))
  for (line in c("exp(coef) exp(-coef) lower .95 upper .95",
                 "Likelihood ratio test= 14.12  on 2 df",
                 "Wald test            = 13.47  on 2 df",
                 "Score (logrank) test = 13.72  on 2 df")) {
    expect_true(any(grepl(line, summarised, fixed = TRUE)), info = line)
  }
})

test_that("predict() gives linear predictors and risks for old and new data", {
  lung <- survival::lung
  f <- Surv(time, status) ~ age + factor(ph.ecog) + splines::ns(meal.cal, 2)
  fit <- cox_fit(f, data = lung, na.action = na.exclude)
  ref <- coxph_efron(f, lung, na.action = na.exclude)

  lp <- predict(fit)
  expect_length(lp, nrow(lung))
  expect_identical(unname(is.na(lp)), unname(is.na(predict(ref))))
  expect_equal(lp, predict(ref), tolerance = 1e-7)

  fresh <- lung[c(3, 8, 20, 44), ]
  expect_equal(predict(fit, newdata = fresh), lp[c(3, 8, 20, 44)],
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(predict(fit, newdata = fresh, type = "risk"),
               exp(predict(fit, newdata = fresh)))
  one_level <- data.frame(age = 60, ph.ecog = 2, meal.cal = 900)
  expect_equal(predict(fit, one_level) - predict(fit, transform(one_level, ph.ecog = 0)),
               coef(fit)[["factor(ph.ecog)2"]], ignore_attr = TRUE)
})

test_that("predict() needs newdata for stream fits and plot() draws a forest plot", {
  rows <- na.omit(data.frame(time = survival::lung$time,
                             status = as.integer(survival::lung$status == 2),
                             age = survival::lung$age, sex = survival::lung$sex))
  fit <- cox_fit_stream(rows, progress = FALSE)
  expect_error(predict(fit), "predict() on a fit over streams needs `newdata`",
               fixed = TRUE)

  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_invisible(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("means, fitted values, model matrix and predictions equal coxph's", {
  lung <- survival::lung
  formulas <- list(
    Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
    Surv(time, status) ~ age * factor(ph.ecog) + sex,
    Surv(time, status) ~ strata(inst > 10) + age + I(sex == 1) + strata(ph.ecog)
  )
  fresh <- lung[c(5, 14, 100, 3, 41), ]
  survival_env <- list2env(list(Surv = survival::Surv, strata = survival::strata),
                           parent = environment())
  for (f in formulas) {
    environment(f) <- survival_env
    fit <- suppressWarnings(cox_fit(f, data = lung, na.action = na.exclude))
    # The data inlined in the call: coxph's model.matrix() and predict() look
    # them up again from it.
    ref <- suppressWarnings(do.call(survival::coxph, list(
      f, data = lung, ties = "efron", na.action = na.exclude,
      control = survival::coxph.control(timefix = FALSE))))
    info <- deparse(f)
    expect_equal(fit$means, ref$means, tolerance = 1e-10, info = info)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-10, info = info)
    expect_equal(model.matrix(fit), model.matrix(ref), info = info)
    for (type in c("lp", "risk")) for (reference in c("strata", "sample", "zero")) {
      for (se in c(FALSE, TRUE)) {
        what <- paste(info, type, reference, se)
        expect_equal(predict(fit, type = type, reference = reference, se.fit = se),
                     predict(ref, type = type, reference = reference, se.fit = se),
                     tolerance = 1e-10, info = what)
        expect_equal(predict(fit, fresh, type = type, reference = reference, se.fit = se),
                     predict(ref, fresh, type = type, reference = reference, se.fit = se),
                     tolerance = 1e-10, info = what)
      }
    }
  }
})

test_that("what predict() and the other methods cannot give is refused", {
  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + strata(sex), data = lung)
  refusals <- list(
    list(quote(predict(fit, type = "terms")),
         "`type` = \"terms\" is not supported: use \"lp\", \"risk\", \"expected\" or \"survival\""),
    list(quote(predict(fit, collapse = lung$inst)),
         "predict() does not support the argument(s) `collapse` for cox_fit fits"),
    list(quote(predict(fit, terms = "age")),
         "predict() does not support the argument(s) `terms` for cox_fit fits"),
    list(quote(predict(fit, se.fit = NA)), "`se.fit` must be TRUE or FALSE"),
    list(quote(predict(fit, data.frame(age = 60, sex = 3))),
         "`newdata` has strata not found in the fit: sex=3"),
    list(quote(model.matrix(fit, data = lung)),
         "model.matrix() does not support the argument(s) `data` for cox_fit fits")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
  expect_error(predict(fit, reference = "mean"), "'arg' should be one of")

  rows <- na.omit(data.frame(time = lung$time, status = as.integer(lung$status == 2),
                             age = lung$age))
  stream_fit <- cox_fit_stream(rows, progress = FALSE)
  expect_error(fitted(stream_fit),
               "fitted() needs a fit made by cox_fit(); stream fits keep no per-row values",
               fixed = TRUE)
  expect_error(model.matrix(stream_fit),
               "model.matrix() needs a fit made by cox_fit() from a formula", fixed = TRUE)
})

test_that("concordance of offset and Breslow fits equals coxph's", {
  lung <- weighted_lung()
  fits <- list(
    offsets = cox_fit(Surv(time, status) ~ age + offset(karno_offset), data = lung),
    `Breslow's ties` = cox_fit(Surv(month, status) ~ age + sex, data = lung, ties = "breslow")
  )
  # The concordance of the linear predictors (offsets included) does not
  # depend on the weights of the fit's ties: these equal coxph's.
  refs <- list(
    offsets = coxph_efron(Surv(time, status) ~ age + offset(karno_offset), lung),
    `Breslow's ties` = survival::coxph(survival::Surv(month, status) ~ age + sex,
                                       data = lung, ties = "breslow",
                                       control = survival::coxph.control(timefix = FALSE)))
  for (kind in names(refs)) {
    ours <- summary(fits[[kind]])$concordance
    theirs <- summary(refs[[kind]])$concordance
    expect_equal(unname(ours), unname(theirs), tolerance = 1e-10)
    expect_equal(concordance(fits[[kind]])$concordance,
                 concordance(refs[[kind]])$concordance, tolerance = 1e-10)
  }
})
