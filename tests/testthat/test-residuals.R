# survival's own residuals are the oracle: same values, names, order, strata
# attribute and padding for rows left out by na.exclude.

residual_cases <- function() {
  lung <- survival::lung
  # Times to the month: most event times are tied, several deaths deep.
  lung_months <- transform(lung, time = round(time / 30))
  # A stratum with no event, a column aliased with another (NA coefficient).
  lung_late <- transform(lung, late = ifelse(time > 700, "late", as.character(sex)),
                         status = ifelse(time > 700, 1, status), age2 = 2 * age)
  list(
    list(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex), lung),
    list(Surv(time, status) ~ karno + trt + celltype, survival::veteran),
    list(Surv(time, status) ~ age + ph.ecog + strata(inst), lung_months),
    list(Surv(time, status) ~ age + factor(ph.ecog) + wt.loss, lung_months),
    list(Surv(time, status) ~ age + strata(sex), lung_months),
    list(Surv(time, status) ~ age, lung_months),
    list(Surv(time, status) ~ age + age2 + ph.karno + strata(late), lung_late)
  )
}

# Surv() and strata() resolve without attaching survival, and the data are
# looked up again where the fits are made, as both packages' methods do.
survival_formula <- function(f, env) {
  environment(f) <- list2env(list(Surv = survival::Surv, strata = survival::strata),
                             parent = env)
  f
}

residual_type_names <- c("martingale", "deviance", "score", "schoenfeld",
                         "dfbeta", "dfbetas", "scaledsch")

test_that("every residual type equals coxph's, with strata, ties and missing rows", {
  for (case in residual_cases()) {
    f <- survival_formula(case[[1]], environment())
    rows <- case[[2]]
    for (na_action in c("na.omit", "na.exclude")) {
      fit <- suppressWarnings(cox_fit(f, data = rows, na.action = get(na_action)))
      ref <- suppressWarnings(survival::coxph(
        f, data = rows, ties = "efron", na.action = get(na_action),
        control = survival::coxph.control(timefix = FALSE)))
      info <- paste(deparse(f), na_action)
      expect_equal(fitted(fit), fitted(ref), tolerance = 1e-10, info = info)
      for (type in residual_type_names) {
        expect_equal(residuals(fit, type = type), residuals(ref, type = type),
                     tolerance = 1e-9, info = paste(info, type))
      }
    }
  }
})

test_that("collapse and weighted act as for coxph", {
  lung <- survival::lung
  f <- survival_formula(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
                        environment())
  fit <- cox_fit(f, data = lung, na.action = na.exclude)
  ref <- survival::coxph(f, data = lung, na.action = na.exclude,
                         control = survival::coxph.control(timefix = FALSE))
  # Rows of a subject, say; collapsed deviance residuals can be NaN, with a
  # warning, in both packages.
  subject <- rep(seq_len(40), length.out = nrow(lung))
  for (type in c("martingale", "deviance", "score", "dfbeta", "dfbetas")) {
    expect_equal(suppressWarnings(residuals(fit, type, collapse = subject)),
                 suppressWarnings(residuals(ref, type, collapse = subject)),
                 tolerance = 1e-9, info = type)
    expect_equal(residuals(fit, type, weighted = !type %in% c("dfbeta", "dfbetas")),
                 residuals(ref, type), tolerance = 1e-9, info = type)
  }
  expect_equal(residuals(fit, "mart"), residuals(ref, "martingale"), tolerance = 1e-9)
})

test_that("residuals() refuses what it cannot give", {
  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + strata(sex), data = lung)
  refusals <- list(
    list(quote(residuals(fit, type = "partial")),
         "`type` = \"partial\" is not supported: it needs term predictions, which cox_fit fits do not give"),
    list(quote(residuals(fit, type = "pearson")),
         "`type` must be one of \"martingale\", \"deviance\", \"score\", \"schoenfeld\", \"dfbeta\", \"dfbetas\", \"scaledsch\"; got \"pearson\""),
    list(quote(residuals(fit, type = c("score", "dfbeta"))), "`type` must be one string"),
    list(quote(residuals(fit, weighted = NA)), "`weighted` must be TRUE or FALSE"),
    list(quote(residuals(fit, "schoenfeld", collapse = lung$inst)),
         "`collapse` is not available for type = \"schoenfeld\": these residuals have one row per event"),
    list(quote(residuals(fit, collapse = 1:10)),
         "`collapse` must have one element per row of the residuals (got 10, expected 228)"),
    list(quote(residuals(fit, terms = "age")),
         "residuals() does not support the argument(s) `terms` for cox_fit fits")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }

  rows <- na.omit(data.frame(time = lung$time, status = as.integer(lung$status == 2),
                             age = lung$age))
  stream_fit <- cox_fit_stream(rows, progress = FALSE)
  expect_error(residuals(stream_fit),
               "residuals() needs a fit made by cox_fit() from a formula; for fits over streams, cox_residuals_stream() writes them to a file",
               fixed = TRUE)
})
