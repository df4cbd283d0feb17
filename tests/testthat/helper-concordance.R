# Models fitted both ways for the concordance and proportional-hazards tests:
# strata and factors, a continuous set with few ties, times rounded to 30 days
# (many ties), a model with a collinear column (an NA coefficient) and near-
# equal times, and more than ten strata (where survival stops keeping a count
# row per stratum).
survival_pairs <- function() {
  lung <- survival::lung
  lung$time30 <- round(lung$time / 30) * 30
  lung$age2 <- lung$age
  lung$time_near <- lung$time + ifelse(seq_len(nrow(lung)) %% 3 == 0, 1e-10, 0)
  veteran <- survival::veteran
  cases <- list(
    lung_strata = list(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex), lung),
    veteran = list(Surv(time, status) ~ trt + karno + celltype, veteran),
    lung_ties = list(Surv(time30, status) ~ age + sex + factor(ph.ecog), lung),
    lung_singular = list(Surv(time_near, status) ~ age + age2 + factor(ph.ecog) + sex, lung),
    many_strata = list(Surv(time30, status) ~ age + ph.karno + strata(inst), lung)
  )
  lapply(cases, function(case) fit_pair(case[[1L]], case[[2L]]))
}

# The fits look their data up again by name from the formula's environment,
# as coxph's methods do, so both calls name `d` there.
fit_pair <- function(formula, data) {
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata,
                       d = data), parent = environment())
  environment(formula) <- env
  env$formula <- formula
  list(
    ours = suppressWarnings(eval(quote(cox_fit(formula, data = d)), env)),
    theirs = suppressWarnings(eval(quote(survival::coxph(
      formula, data = d, ties = "efron",
      control = survival::coxph.control(timefix = FALSE))), env))
  )
}

# Harrell's counts by brute force over all pairs, for small data.
concordance_pairs <- function(time, status, score) {
  # Row i dies first: before j, or at j's time when j is censored then.
  first <- (outer(time, time, "<") |
              (outer(time, time, "==") & rep(status == 0, each = length(time)))) &
    status == 1
  tied_time <- outer(time, time, "==") & status == 1
  higher <- outer(score, score, ">")
  lower <- outer(score, score, "<")
  equal <- outer(score, score, "==")
  c(concordant = sum(first & higher), discordant = sum(first & lower),
    tied.x = sum(first & equal),
    # Pairs of events at the same time, each pair once.
    tied.y = sum(tied_time & t(tied_time) & !equal) / 2,
    tied.xy = sum((tied_time & t(tied_time) & equal)[upper.tri(equal)]))
}
