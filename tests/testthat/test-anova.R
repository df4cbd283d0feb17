test_that("anova() of one fit gives coxph's sequential table", {
  # The lung cases leave out rows with missing covariates: the nested models
  # must be refitted on the rows of the full model, not on all complete rows
  # of their own terms.
  for (case in anova_cases()) {
    fits <- fit_both(case)
    expect_equal(anova(fits$ours), anova(fits$theirs), tolerance = 1e-7,
                 info = case$name)
    expect_equal(anova(fits$ours, test = NULL), anova(fits$theirs, test = NULL),
                 tolerance = 1e-7, info = case$name)
  }
})

test_that("anova() of nested fits gives coxph's table", {
  cases <- anova_cases()
  lung_case <- cases[[1L]]
  small <- lung_case
  small$formula <- update(lung_case$formula, . ~ age + strata(sex))
  small_fits <- fit_both(small, subset = quote(!is.na(ph.ecog) & !is.na(wt.loss)))
  big_fits <- fit_both(lung_case)
  vet <- cases[[3L]]
  vet_small <- vet
  vet_small$formula <- update(vet$formula, . ~ trt + karno)
  vet_fits <- fit_both(vet)
  vet_small_fits <- fit_both(vet_small)
  expect_equal(anova(small_fits$ours, big_fits$ours),
               anova(small_fits$theirs, big_fits$theirs), tolerance = 1e-7)
  expect_equal(anova(vet_fits$ours, vet_small_fits$ours, test = NULL),
               anova(vet_fits$theirs, vet_small_fits$theirs, test = NULL),
               tolerance = 1e-7)
})

test_that("anova() compares stream fits as the same fits in memory", {
  rows <- na.omit(lung_rows())
  small <- cox_fit_stream(rows[c("time", "status", "age")], progress = FALSE)
  big <- cox_fit_stream(rows[c("time", "status", "age", "sex", "ph.ecog")],
                        progress = FALSE)
  small_mem <- cox_fit(Surv(time, status) ~ age, data = rows)
  big_mem <- cox_fit(Surv(time, status) ~ age + sex + ph.ecog, data = rows)
  streamed <- anova(small, big)
  expect_s3_class(streamed, c("anova", "data.frame"), exact = TRUE)
  expect_equal(unclass(streamed)[1:4], unclass(anova(small_mem, big_mem))[1:4],
               tolerance = 1e-9)
  expect_match(attr(streamed, "heading")[2L], "Model 2: ~ age + sex + ph.ecog",
               fixed = TRUE)
})

test_that("anova() refuses what it cannot compare", {
  lung <- survival::lung
  rows <- na.omit(lung_rows())
  stream <- cox_fit_stream(rows[c("time", "status", "age")], progress = FALSE)
  other_stream <- cox_fit_stream(rows[rows$sex == 1, c("time", "status", "age")],
                                 progress = FALSE)
  fit <- cox_fit(Surv(time, status) ~ age + sex, data = lung)
  fewer <- cox_fit(Surv(time, status) ~ age, data = lung, subset = age > 50)
  other_rows <- cox_fit(Surv(time, status) ~ age, data = lung,
                        subset = -2)
  first_rows <- cox_fit(Surv(time, status) ~ age, data = lung, subset = -1)
  other_response <- cox_fit(Surv(time, status == 2) ~ age, data = lung)
  refusals <- list(
    list(quote(anova(fit, stream)), "anova() cannot compare fits made by cox_fit() with fits over streams (arguments 2 are stream fits)"),
    list(quote(anova(stream, other_stream)), "the fits passed to anova() must use the same rows; they have 213, 127 rows"),
    list(quote(anova(fit, fewer)), "the fits passed to anova() must use the same rows; they have 228, 202 rows"),
    list(quote(anova(other_rows, first_rows)), "the fits passed to anova() must use the same rows; argument 2 has other survival times or statuses than argument 1"),
    list(quote(anova(fit, other_response)), "the fits passed to anova() must have the same response; argument 2 has Surv(time, status == 2), argument 1 Surv(time, status)"),
    list(quote(anova(fit, lm(age ~ sex, lung))), "all arguments to anova() must be cox_fit fits; argument 2 is of class lm"),
    list(quote(anova(fit, scale = 2)), "anova() takes only cox_fit fits and `test`; got the argument(s) `scale`"),
    list(quote(anova(fit, test = "F")), "`test` must be \"Chisq\" or NULL")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1L]]), refusal[[2L]], fixed = TRUE,
                 info = deparse(refusal[[1L]]))
  }
})
