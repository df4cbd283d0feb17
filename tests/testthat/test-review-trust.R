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
