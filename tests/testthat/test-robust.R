# coxph() is the oracle: residuals of fits with case weights, offsets and
# Breslow's ties, and the robust variance built from them.

weighted_residual_cases <- function() {
  lung <- weighted_lung()
  ties <- weighted_ties()
  list(
    list(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex), lung, "w_frac",
         ties = "efron", na.action = na.exclude),
    list(Surv(month, status) ~ age + sex + offset(karno_offset), lung, "w_int",
         ties = "breslow", na.action = na.omit),
    list(Surv(time, status) ~ x1 + x2 + offset(off) + strata(group), ties, "w",
         ties = "efron", na.action = na.omit),
    list(Surv(time, status) ~ x1 + factor(group), ties, NULL,
         ties = "breslow", na.action = na.omit),
    list(Surv(time, status) ~ x1 + x2 + offset(off), ties, NULL,
         ties = "efron", na.action = na.omit)
  )
}

test_that("residuals of weighted, offset and Breslow fits equal coxph's", {
  types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
             "dfbetas", "scaledsch")
  for (case in weighted_residual_cases()) {
    pair <- robust_pair(case[[1]], case[[2]], case[[3]], ties = case$ties,
                        na.action = case$na.action)
    fit <- pair$ours
    ref <- pair$theirs
    info <- paste(deparse(case[[1]]), case[[3]], case$ties)
    for (type in types) {
      for (weighted in c(FALSE, TRUE)) {
        ours <- suppressWarnings(residuals(fit, type, weighted = weighted))
        if (weighted && type %in% c("schoenfeld", "scaledsch") && !is.null(ref$weights)) {
          # survival before 3.6 took these weights in data order rather than
          # in the order of the events.
          theirs <- residuals(ref, type, weighted = FALSE)
          if (type == "schoenfeld") {
            theirs <- theirs * event_weights(fit)
          } else {
            beta <- coef(ref)
            theirs <- (theirs - rep(beta, each = nrow(theirs))) * event_weights(fit) +
              rep(beta, each = nrow(theirs))
          }
        } else {
          theirs <- suppressWarnings(residuals(ref, type, weighted = weighted))
        }
        expect_equal(ours, theirs, tolerance = 1e-8,
                     info = paste(info, type, weighted))
      }
    }
    subject <- rep(seq_len(30), length.out = NROW(residuals(ref)))
    for (type in c("martingale", "score", "dfbeta")) {
      expect_equal(residuals(fit, type, collapse = subject),
                   residuals(ref, type, collapse = subject),
                   tolerance = 1e-8, info = paste(info, type, "collapse"))
    }
  }
})

robust_cases <- function() {
  lung <- weighted_lung()
  # First infections only: right-censored, several patients per centre.
  cgd_first <- subset(survival::cgd, enum == 1)
  list(
    list(Surv(time, status) ~ age + sex, lung, NULL, robust = TRUE),
    list(Surv(time, status) ~ age + sex + ph.ecog + cluster(inst), lung, NULL),
    list(Surv(tstop, status) ~ treat + sex + age + cluster(center), cgd_first, NULL),
    list(Surv(tstop, status) ~ treat + inherit + cluster(id), cgd_first, NULL),
    list(Surv(time, status) ~ age + sex + ph.ecog, lung, "w_frac"),
    list(Surv(time, status) ~ age + sex + ph.ecog, lung, "w_int"),
    list(Surv(time, status) ~ age + sex + ph.ecog, lung, "w_int", robust = TRUE),
    list(Surv(month, status) ~ age + factor(ph.ecog) + strata(sex) + cluster(inst),
         lung, NULL),
    list(Surv(month, status) ~ cluster(inst) + age + sex, lung, NULL, ties = "breslow"),
    list(Surv(month, status) ~ age + sex + offset(karno_offset) + cluster(inst), lung,
         "w_frac", init = c(0.01, -0.3)),
    list(Surv(time, status) ~ age + sex, lung, NULL, robust = TRUE, init = c(0.01, -0.3))
  )
}

test_that("robust variances equal coxph's", {
  for (case in robust_cases()) {
    args <- case[-(1:3)]
    pair <- do.call(robust_pair, c(case[1:3], args))
    fit <- pair$ours
    ref <- pair$theirs
    info <- paste(deparse(case[[1]]), case[[3]], names(args))
    expect_equal(is.null(fit$naive.var), is.null(ref$naive.var), info = info)
    for (part in c("coefficients", "var", "naive.var", "loglik", "rscore")) {
      expect_equal(unname(fit[[part]]), unname(ref[[part]]), tolerance = 1e-7,
                   info = paste(info, part))
    }
    expect_equal(fit$wald.test[["test"]], unname(ref$wald.test), tolerance = 1e-7,
                 info = info)
    expect_equal(fit$score.test[["test"]], ref$score, tolerance = 1e-7, info = info)
    ours <- summary(fit)
    theirs <- summary(ref)
    expect_equal(ours$coefficients, theirs$coefficients, tolerance = 1e-7, info = info)
    expect_equal(unname(ours$conf.int), unname(theirs$conf.int), tolerance = 1e-7,
                 info = info)
    expect_equal(ours$robscore, theirs$robscore, tolerance = 1e-7, info = info)
    expect_equal(ours$used.robust, theirs$used.robust, info = info)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-7, info = info)
    expect_equal(residuals(fit, "dfbeta"), residuals(ref, "dfbeta"), tolerance = 1e-8,
                 info = info)
  }
})

test_that("print and summary lay out the robust se and tests as coxph's", {
  pair <- robust_pair(Surv(time, status) ~ age + sex + cluster(inst), survival::lung)
  printed <- capture.output(print(pair$ours))
  expect_match(printed, "se(coef) robust se", fixed = TRUE, all = FALSE)
  reference <- capture.output(print(pair$theirs))
  expect_equal(printed[grep("^age|^sex", printed)],
               reference[grep("^age|^sex", reference)])
  summarised <- capture.output(print(summary(pair$ours)))
  expect_match(summarised, "Robust = 7.03  p=", fixed = TRUE, all = FALSE)
  expect_match(summarised, "the Wald and robust score tests do not", fixed = TRUE,
               all = FALSE)
  summarised_ref <- capture.output(print(summary(pair$theirs)))
  expect_identical(grep("^Concordance", summarised, value = TRUE),
                   grep("^Concordance", summarised_ref, value = TRUE))
})

test_that("robust fits refuse what they cannot give", {
  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + cluster(inst), data = lung)
  refusals <- list(
    list(quote(cox_fit(Surv(time, status) ~ age, data = lung, robust = "yes")),
         "`robust` must be TRUE, FALSE or NULL"),
    list(quote(cox_fit(Surv(time, status) ~ age + cluster(inst) + cluster(sex), data = lung)),
         "`formula` can have only one cluster() term"),
    list(quote(cox_fit(Surv(time, status) ~ age + cluster(inst), data = lung,
                       na.action = na.pass)),
         "`na.action` left 1 missing value(s) in the cluster() term"),
    list(quote(anova(fit)), "anova() is not available for fits with a robust variance")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
  expect_warning(plain <- cox_fit(Surv(time, status) ~ age + cluster(inst), data = lung,
                                  robust = FALSE),
                 "cluster() term with `robust` = FALSE: the cluster is ignored", fixed = TRUE)
  expect_null(plain$naive.var)
  ref <- coxph_efron(Surv(time, status) ~ age, lung[!is.na(lung$inst), ])
  expect_equal(unname(plain$var), unname(ref$var), tolerance = 1e-7)
})

test_that("score residuals of start-stop rows keep their digits when the hazard falls steeply", {
  pair <- robust_pair(Surv(start, stop, status) ~ year + dose + cluster(id), calendar_rows())
  expect_equal(residuals(pair$ours, "score"), residuals(pair$theirs, "score"),
               tolerance = 1e-7, ignore_attr = TRUE)
  expect_same_robust(pair$ours, pair$theirs, 1e-7)
})
