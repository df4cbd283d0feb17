# The model kinds whose methods after the fit are compared with survival's:
# each case names a data set and the arguments of both fits.
post_model_cases <- function() {
  lung <- weighted_lung()
  heart <- counting_heart()
  cgd <- counting_cgd()
  # Whole numbers stored as doubles: survival's cox.zph() fails on integer
  # weight columns.
  lung$w_int <- as.double(lung$w_int)
  heart$w_int <- as.double(heart$w_int)
  list(
    weights_int = list(data = lung, weights = "w_int",
                       formula = Surv(time, status) ~ age + sex + ph.ecog),
    weights_frac = list(data = lung, weights = "w_frac",
                        formula = Surv(month, status) ~ age + factor(ph.ecog)),
    offset = list(data = lung,
                  formula = Surv(time, status) ~ age + offset(karno_offset) + strata(sex)),
    offset_weights = list(data = lung, weights = "w_int",
                          formula = Surv(month, status) ~ age + offset(karno_offset) + strata(sex)),
    breslow = list(data = lung, ties = "breslow",
                   formula = Surv(month, status) ~ age + ph.ecog + strata(sex)),
    breslow_weights = list(data = lung, weights = "w_int", ties = "breslow",
                   formula = Surv(month, status) ~ age + factor(ph.ecog) + strata(sex)),
    robust = list(data = lung, robust = TRUE,
                  formula = Surv(time, status) ~ age + sex + ph.ecog),
    cluster = list(data = lung, formula = Surv(month, status) ~ age + ph.ecog + cluster(inst)),
    cgd = list(data = cgd,
               formula = Surv(day_start, day, status) ~ treat + age + strata(sex)),
    heart = list(data = heart, formula = Surv(start, stop, event) ~ age + surgery + transplant),
    heart_weights = list(data = heart, weights = "w_int", ties = "breslow",
                         formula = Surv(start, stop, event) ~ age + transplant + offset(off))
  )
}

# Both fits of one case, cox_fit()'s and coxph()'s. The formula finds the
# data here again when methods rebuild the rows, in both packages.
post_model_pair <- function(case) {
  data <- case$data
  formula <- case$formula
  environment(formula) <- list2env(
    list(Surv = survival::Surv, strata = survival::strata,
         cluster = survival::cluster),
    parent = environment())
  extra <- list(weights = if (!is.null(case$weights)) as.name(case$weights),
                ties = case$ties, robust = case$robust)
  extra <- extra[!vapply(extra, is.null, logical(1))]
  ours <- eval(as.call(c(quote(cox_fit), formula = quote(formula),
                         data = quote(data), extra)))
  theirs <- eval(as.call(c(quote(survival::coxph), formula = quote(formula),
                           data = quote(data), extra,
                           control = quote(survival::coxph.control(timefix = FALSE)))))
  list(ours = ours, theirs = theirs)
}
