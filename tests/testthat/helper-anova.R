# Fits of the same formula by cox_fit() and by coxph() with exact times, the
# data found where the formula was written (anova() and model.frame() look
# them up again there).
anova_cases <- function() {
  lung <- survival::lung
  lung_ties <- lung
  lung_ties$time <- ceiling(lung_ties$time / 30)
  env <- list2env(list(Surv = survival::Surv, strata = survival::strata,
                       lung = lung, veteran = survival::veteran,
                       lung_ties = lung_ties))
  in_env <- function(f) {
    environment(f) <- env
    f
  }
  list(
    list(name = "lung, strata and factor", data = "lung", na.action = "na.omit",
         formula = in_env(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex) + wt.loss)),
    list(name = "lung, na.exclude", data = "lung", na.action = "na.exclude",
         formula = in_env(Surv(time, status) ~ sex + ph.karno + strata(inst > 10) + age)),
    list(name = "veteran, interaction", data = "veteran", na.action = "na.omit",
         formula = in_env(Surv(time, status) ~ trt + celltype + karno + age:karno)),
    list(name = "lung, times in months", data = "lung_ties", na.action = "na.omit",
         formula = in_env(Surv(time, status) ~ age + sex + ph.karno))
  )
}

fit_both <- function(case, ...) {
  call_with <- function(fun, ...) {
    eval(as.call(c(list(fun, case$formula, data = as.name(case$data),
                        na.action = as.name(case$na.action)), list(...))),
         environment(case$formula))
  }
  list(ours = call_with(quote(mirrowfen::cox_fit), ...),
       theirs = call_with(quote(survival::coxph), ties = "efron",
                          control = quote(survival::coxph.control(timefix = FALSE)), ...))
}
