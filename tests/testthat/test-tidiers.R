test_that("tidy() gives broom's columns, from coxph's summary", {
  for (case in anova_cases()[c(1L, 3L)]) {
    fits <- fit_both(case)
    table <- summary(fits$theirs)$coefficients
    limits <- confint(fits$theirs, level = 0.9)
    plain <- tidy(fits$ours)
    expect_named(plain, c("term", "estimate", "std.error", "statistic", "p.value"))
    expect_identical(plain$term, rownames(table))
    expect_equal(as.matrix(plain[-1L]),
                 table[, c("coef", "se(coef)", "z", "Pr(>|z|)")],
                 tolerance = 1e-7, ignore_attr = TRUE, info = case$name)
    ratios <- tidy(fits$ours, exponentiate = TRUE, conf.int = TRUE,
                   conf.level = 0.9)
    expect_named(ratios, c("term", "estimate", "std.error", "statistic",
                           "p.value", "conf.low", "conf.high"))
    expect_equal(ratios$estimate, table[, "exp(coef)"], tolerance = 1e-7,
                 ignore_attr = TRUE)
    expect_equal(ratios$std.error, plain$std.error)
    expect_equal(cbind(ratios$conf.low, ratios$conf.high), exp(limits),
                 tolerance = 1e-7, ignore_attr = TRUE)
  }
})

test_that("glance() gives broom's columns, from coxph's summary", {
  for (case in anova_cases()) {
    fits <- fit_both(case)
    s <- summary(fits$theirs)
    ref <- fits$theirs
    glanced <- glance(fits$ours)
    expect_named(glanced, c("n", "nevent", "statistic.log", "p.value.log",
                            "statistic.sc", "p.value.sc", "statistic.wald",
                            "p.value.wald", "statistic.robust", "p.value.robust",
                            "r.squared", "r.squared.max", "concordance",
                            "std.error.concordance", "logLik", "AIC", "BIC",
                            "nobs"))
    expect_equal(nrow(glanced), 1L)
    expected <- list(n = s$n, nevent = s$nevent,
                     statistic.log = s$logtest[[1L]], p.value.log = s$logtest[[3L]],
                     statistic.sc = s$sctest[[1L]], p.value.sc = s$sctest[[3L]],
                     statistic.wald = s$waldtest[[1L]], p.value.wald = s$waldtest[[3L]],
                     r.squared = s$rsq[[1L]], r.squared.max = s$rsq[[2L]],
                     concordance = s$concordance[[1L]],
                     std.error.concordance = s$concordance[[2L]],
                     logLik = as.numeric(logLik(ref)), AIC = AIC(ref),
                     BIC = BIC(ref), nobs = nobs(ref))
    expect_equal(as.list(glanced[names(expected)]), expected, tolerance = 1e-7,
                 info = case$name)
    expect_true(is.na(glanced$statistic.robust) && is.na(glanced$p.value.robust))
  }
})

test_that("augment() binds coxph's predictions to the rows of the fit", {
  for (case in anova_cases()[1:2]) {
    fits <- fit_both(case)
    lung <- survival::lung
    for (type in c("lp", "risk")) {
      theirs <- predict(fits$theirs, type = type, se.fit = TRUE)
      augmented <- augment(fits$ours, data = lung, type.predict = type)
      # na.omit fits drop the rows they left out; na.exclude fits keep them,
      # with NA predictions, as coxph's predict() pads them.
      kept <- if (case$na.action == "na.omit") -fits$ours$na.action else
        seq_len(nrow(lung))
      expect_identical(augmented[names(lung)], lung[kept, ], info = case$name)
      expect_equal(augmented$.fitted, unname(theirs$fit), tolerance = 1e-7)
      expect_equal(augmented$.se.fit, unname(theirs$se.fit), tolerance = 1e-7)
      expect_equal(augmented$.resid,
                   unname(residuals(fits$theirs, type = "martingale")),
                   tolerance = 1e-7, info = case$name)
    }
    framed <- augment(fits$ours, se_fit = FALSE)
    expect_equal(nrow(framed), fits$ours$n)
    expect_false(".se.fit" %in% names(framed))
    expect_equal(framed$.fitted, unname(stats::na.omit(predict(fits$theirs))),
                 tolerance = 1e-7, ignore_attr = TRUE)
  }
  fresh <- survival::lung[c(1, 5, 14, 100), ]
  for (type in c("lp", "risk")) {
    theirs <- predict(fits$theirs, newdata = fresh, type = type, se.fit = TRUE)
    augmented <- augment(fits$ours, newdata = fresh, type.predict = type)
    expect_false(".resid" %in% names(augmented))
    expect_equal(augmented[c(".fitted", ".se.fit")],
                 data.frame(.fitted = unname(theirs$fit),
                            .se.fit = unname(theirs$se.fit)),
                 tolerance = 1e-7, ignore_attr = TRUE)
  }
})

test_that("the tidiers refuse what they cannot do", {
  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + ph.karno, data = lung)
  rows <- na.omit(lung_rows())
  stream <- cox_fit_stream(rows[c("time", "status", "age")], progress = FALSE)
  refusals <- list(
    list(quote(tidy(fit, exponentiate = NA)), "`exponentiate` must be TRUE or FALSE"),
    list(quote(tidy(fit, conf.level = 95)), "`conf.level` must be a number between 0 and 1"),
    list(quote(tidy(fit, robust = TRUE)), "tidy() does not support the argument(s) `robust` for cox_fit fits"),
    list(quote(glance(fit, 1)), "glance() does not support the argument(s) `(unnamed)` for cox_fit fits"),
    list(quote(augment(fit, data = lung[1:10, ])), "`data` must have the rows of the fit (got 10 rows, expected 227, the rows used, or 228, all rows)"),
    list(quote(augment(fit, type.residuals = "schoenfeld")), "`type.residuals` must be \"martingale\" or \"deviance\" (the residuals with one value per row)"),
    list(quote(augment(fit, data = lung, newdata = lung)), "give `data` or `newdata` to augment(), not both"),
    list(quote(augment(stream)), "augment() needs a fit made by cox_fit() from a formula, or `newdata`; fits over streams keep no rows")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1L]]), refusal[[2L]], fixed = TRUE,
                 info = deparse(refusal[[1L]]))
  }
  # Stream fits keep their coefficients and tests, which is all tidy() and
  # glance() read.
  in_memory <- cox_fit(Surv(time, status) ~ age, data = rows)
  expect_equal(tidy(stream), tidy(in_memory), tolerance = 1e-9)
  expect_equal(glance(stream), glance(in_memory), tolerance = 1e-9)
})
