# Case weights and Breslow's ties against the unweighted Efron fit on the same
# rows: whole fits with cox_fit() and one evaluation of the native pass, with
# survival::coxph's times for the same models beside.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("weighted and Breslow fits against the unweighted Efron fit")

n <- 1e6
p <- 10L
reps <- bench_reps(3L)
d <- sim_cox_frame(n, p, seed = 500L)
set.seed(501L)
# Fractional, as survey and inverse-probability weights are; both fits are
# asked for the model-based variance, so that only the likelihood differs.
d$w <- stats::runif(n, 0.2, 3)
covariates <- paste0("x", seq_len(p))
formula <- stats::reformulate(covariates, "Surv(time, status)")
cat(sprintf("n = %s, p = %d, unsorted: %d distinct times, %.1f%% events; weights uniform on (0.2, 3)\n",
            format(n, big.mark = ",", scientific = FALSE), p, length(unique(d$time)),
            100 * mean(d$status)))

models <- list(efron = list(weights = FALSE, ties = "efron"),
               weighted_efron = list(weights = TRUE, ties = "efron"),
               breslow = list(weights = FALSE, ties = "breslow"),
               weighted_breslow = list(weights = TRUE, ties = "breslow"))
labels <- c(efron = "Efron", weighted_efron = "weighted Efron", breslow = "Breslow",
            weighted_breslow = "weighted Breslow")

fits <- list()
ours <- lapply(stats::setNames(nm = names(models)), function(m) {
  model <- models[[m]]
  if (model$weights) {
    function() fits[[m]] <<- cox_fit(formula, d, weights = w, ties = model$ties, robust = FALSE)
  } else {
    function() fits[[m]] <<- cox_fit(formula, d, ties = model$ties)
  }
})
refs <- list()
theirs <- lapply(stats::setNames(nm = names(models)), function(m) {
  model <- models[[m]]
  if (model$weights) {
    function() refs[[m]] <<- coxph(formula, d, weights = w, ties = model$ties, robust = FALSE)
  } else {
    function() refs[[m]] <<- coxph(formula, d, ties = model$ties)
  }
})
names(theirs) <- paste0("coxph_", names(theirs))
times <- time_alternately(c(ours, theirs), reps)
med <- medians(times)
agree <- vapply(names(models), function(m) rel_diff(coef(fits[[m]]), coef(refs[[m]])),
                double(1))

# The native pass alone: the rows sorted and centred once, as cox_fit() holds
# them, then one evaluation at the estimate per call.
x <- as.matrix(d[covariates])
keep <- seq_len(p)
means <- colMeans(x)
# On the package's threads and on one (where a shared machine adds less
# noise).
evaluations <- function(threads) lapply(models, function(model) {
  blocks <- mirrowfen:::cox_blocks(d$time, d$status, x, keep, means, NULL,
                                   weights = if (model$weights) d$w)
  mirrowfen:::cox_memory_eval(blocks, breslow = identical(model$ties, "breslow"),
                              threads = threads)
})
beta <- unname(coef(fits$efron))
pass_times <- time_alternately(lapply(evaluations(cox_control()$threads),
                                      function(e) function() e(beta)), reps = 5L * reps)
pass_med <- medians(pass_times)
pass1_times <- time_alternately(lapply(evaluations(1L), function(e) function() e(beta)),
                                reps = 5L * reps)
pass1_med <- medians(pass1_times)

fit_ratio <- vapply(names(models), function(m)
  paired_ratio(times[, m], times[, "efron"]), double(1))
pass_ratio <- vapply(names(models), function(m)
  paired_ratio(pass_times[, m], pass_times[, "efron"]), double(1))
pass1_ratio <- vapply(names(models), function(m)
  paired_ratio(pass1_times[, m], pass1_times[, "efron"]), double(1))
coxph_ratio <- vapply(names(models), function(m)
  paired_ratio(times[, paste0("coxph_", m)], times[, "coxph_efron"]), double(1))
bound <- c(NA, 1.10, 1.10, 1.10)
table <- data.frame(
  model = labels[names(models)],
  fit_s = fmt_sec(med[names(models)]),
  fit_ratio = fmt_ratio(fit_ratio),
  stats::setNames(target_cells(ifelse(is.na(bound), NA, fit_ratio), bound),
                  c("fit_target", "fit_met")),
  pass_s = fmt_sec(pass_med[names(models)]),
  pass_ratio = fmt_ratio(pass_ratio),
  stats::setNames(target_cells(ifelse(is.na(bound), NA, pass_ratio), bound),
                  c("pass_target", "pass_met")),
  pass1_s = fmt_sec(pass1_med[names(models)]),
  pass1_ratio = fmt_ratio(pass1_ratio),
  stats::setNames(target_cells(ifelse(is.na(bound), NA, pass1_ratio), bound),
                  c("pass1_target", "pass1_met")),
  coxph_s = fmt_sec(med[paste0("coxph_", names(models))]),
  coxph_ratio = fmt_ratio(coxph_ratio),
  fit_over_coxph = fmt_ratio(vapply(names(models), function(m)
    paired_ratio(times[, m], times[, paste0("coxph_", m)]), double(1))),
  iterations = vapply(names(models), function(m) fits[[m]]$iter, integer(1)),
  coef_reldiff = sprintf("%.1e", agree),
  check.names = FALSE)
print_table(sprintf("n = %g, p = %d: median seconds per fit over %d rounds, per evaluation over %d",
                    n, p, reps, 5L * reps), table,
            notes = c("ratios are medians of per-round ratios to the unweighted Efron fit (fit, pass) or to coxph's unweighted Efron fit (coxph_ratio)",
                      sprintf("fits and passes on %d thread(s), pass1 on one; weighted fits with robust = FALSE in both packages",
                              cox_control()$threads),
                      "coef_reldiff = max |b - b_coxph| / |b_coxph| for the same model"))
