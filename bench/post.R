# The methods used after a fit (survival curves, concordance, martingale
# residuals) against one Newton iteration of the fit, in memory and out of core
# over an Arrow file, and against survival's methods on the equivalent coxph
# fit. In memory, one iteration is what the fit does per iteration: the
# threaded native evaluation at the estimate over the fit's own rows (sorted
# by time and centred once, before the iterations), with the set-up of those
# rows outside the timing. The public cox_eval() on the unsorted rows (its
# checks and its sort by time included) is timed beside it, and the whole fit
# divided by its evaluations (iterations + 1) is printed for reference.
# Out of core, the iteration over the file is timed on one thread and on the
# default threads, and the threaded in-memory evaluation stands beside them:
# while the file iteration reads on one thread, it is what a threaded file
# iteration approaches, so the target is judged against the faster of the
# two threaded iterations.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("post-fit methods against one Newton iteration and against survival")

n <- 1e6
p <- 10L
reps <- bench_reps(3L)
dir <- tempfile("mirrowfen-bench-post-")
dir.create(dir)

df <- sim_cox_frame(n, p, seed = 300L)
covariates <- paste0("x", seq_len(p))
x <- as.matrix(df[covariates])
cat(describe_data(list(time = df$time, status = df$status, x = x)), "\n")
formula <- stats::as.formula(paste("Surv(time, status) ~",
                                   paste(covariates, collapse = " + ")))

fit_times <- numeric(reps)
for (r in seq_len(reps)) {
  invisible(gc(verbose = FALSE))
  fit_times[r] <- elapsed(function() fit <<- cox_fit(formula, data = df))
}
fit_s <- stats::median(fit_times)
ref <- coxph(formula, data = df, ties = "efron",
             control = coxph.control(timefix = FALSE))
beta <- coef(fit)

# The rows in the file's order (by decreasing time) for the threaded
# in-memory evaluation beside the file iteration, which then sorts nothing.
by_time <- order(df$time, decreasing = TRUE)
time_sorted <- df$time[by_time]
status_sorted <- df$status[by_time]
x_sorted <- x[by_time, , drop = FALSE]

path <- cox_write_arrow(df, file.path(dir, "rows.arrows"), time = "time",
                        status = "status", covariates = covariates)
stream_fit <- cox_fit_stream(path, progress = FALSE)

# The fit's own evaluation: its rows as cox_fit() prepares them once (sorted
# by time, covariates centred at their means) and the native pass it calls
# on them at every iteration, on the default threads.
threads <- mirrowfen:::default_threads()
fit_rows <- mirrowfen:::cox_blocks(df$time, df$status, x, seq_len(p), colMeans(x), NULL,
                                   threads = threads)
fit_iteration <- mirrowfen:::cox_memory_eval(fit_rows, threads = threads)
stopifnot(isTRUE(all.equal(fit_iteration(beta)$loglik, fit$loglik[2L])))
resid_path <- file.path(dir, "residuals.arrows")

ours <- list(
  in_memory = list(
    iteration = function() fit_iteration(beta),
    cox_eval = function() cox_eval(df$time, df$status, x, beta),
    survfit = function() survfit(fit),
    concordance = function() concordance(fit),
    residuals = function() residuals(fit, "martingale")),
  out_of_core = list(
    iteration = function() cox_eval_stream(path, coef(stream_fit)),
    iteration_1t = function() {
      old <- options(mirrowfen.threads = 1L)
      on.exit(options(old))
      cox_eval_stream(path, coef(stream_fit))
    },
    iteration_memory = function() cox_eval(time_sorted, status_sorted, x_sorted, beta),
    survfit = function() survfit(stream_fit),
    concordance = function() concordance(stream_fit),
    residuals = function() cox_residuals_stream(stream_fit, resid_path)))
theirs <- list(survfit = function() survfit(ref),
               concordance = function() concordance(ref),
               residuals = function() residuals(ref, "martingale"))

# Agreement with survival, once, outside the timings.
agreement <- function(curves, conc, resid, sorted = FALSE) {
  reference <- survfit(ref)
  c(survfit = rel_diff(curves$cumhaz, reference$cumhaz),
    concordance = rel_diff(conc$concordance, concordance(ref)$concordance),
    residuals = if (sorted) rel_diff(resid, sort(unname(residuals(ref, "martingale")))) else
      rel_diff(unname(resid), unname(residuals(ref, "martingale"))))
}
stream_resid <- function() {
  cox_residuals_stream(stream_fit, resid_path)
  # The file holds the rows in the source's time order, without a row id:
  # compared with survival's residuals as sorted sets of values.
  out <- as.data.frame(nanoarrow::read_nanoarrow(resid_path))
  sort(out$residual)
}
agree <- list(
  in_memory = agreement(survfit(fit), concordance(fit), residuals(fit, "martingale")),
  out_of_core = tryCatch(
    agreement(survfit(stream_fit), concordance(stream_fit), stream_resid(), sorted = TRUE),
    error = function(e) c(survfit = NA, concordance = NA, residuals = NA)))

rows <- list()
for (where in names(ours)) {
  contenders <- c(ours[[where]], stats::setNames(theirs, paste0("survival_", names(theirs))))
  times <- time_alternately(contenders, reps = reps)
  med <- medians(times)
  file <- where == "out_of_core"
  # The yardstick: the threaded iteration (out of core, the faster of the
  # file's and the in-memory one in each round).
  yardstick <- if (file) pmin(times[, "iteration"], times[, "iteration_memory"]) else
    times[, "iteration"]
  for (method in c("survfit", "concordance", "residuals")) {
    per_iteration <- paired_ratio(times[, method], times[, "iteration"])
    per_yardstick <- paired_ratio(times[, method], yardstick)
    per_cox_eval <- if (file) NA else paired_ratio(times[, method], times[, "cox_eval"])
    per_iteration_1t <- if (file) paired_ratio(times[, method], times[, "iteration_1t"]) else NA
    per_memory <- if (file) paired_ratio(times[, method], times[, "iteration_memory"]) else NA
    per_survival <- paired_ratio(times[, method], times[, paste0("survival_", method)])
    rows[[length(rows) + 1L]] <- data.frame(
      path = where, method = method, reps = nrow(times),
      iteration_s = fmt_sec(med[["iteration"]]),
      cox_eval_s = if (file) "" else fmt_sec(med[["cox_eval"]]),
      iteration_1t_s = if (file) fmt_sec(med[["iteration_1t"]]) else "",
      memory_iteration_s = if (file) fmt_sec(med[["iteration_memory"]]) else "",
      method_s = fmt_sec(med[[method]]),
      survival_s = fmt_sec(med[[paste0("survival_", method)]]),
      per_iteration = fmt_ratio(per_iteration),
      per_cox_eval = if (file) "" else fmt_ratio(per_cox_eval),
      per_iteration_1t = if (file) fmt_ratio(per_iteration_1t) else "",
      per_memory_iteration = if (file) fmt_ratio(per_memory) else "",
      per_yardstick = fmt_ratio(per_yardstick),
      target_cells(per_yardstick, if (method == "residuals") NA else 1),
      per_survival = fmt_ratio(per_survival),
      reldiff = sprintf("%.1e", agree[[where]][[method]]))
  }
}

print_table(
  "Post-fit methods at n = 1e6, p = 10 (medians, seconds)",
  do.call(rbind, rows),
  notes = c(
    "iteration = in memory, the fit's threaded native evaluation at the estimate over its own time-sorted, centred rows (what each Newton iteration of cox_fit() runs); out of core, cox_eval_stream() over the file on the default threads",
    "in memory: cox_eval = the public cox_eval() at the estimate on the unsorted rows (its checks and sort by time included), per_cox_eval = method / it",
    "out of core: iteration_1t = cox_eval_stream() on one thread; memory_iteration = the threaded in-memory cox_eval() at the estimate on the rows in the file's order",
    "per_* = median over rounds of method / that iteration; per_survival = method / survival's method on the coxph fit",
    "per_yardstick (the target) = method / the threaded iteration: in memory, iteration; out of core, the faster in each round of iteration and memory_iteration",
    "out of core: survfit(), concordance() and cox_residuals_stream() of the cox_fit_stream() fit, reading the file again",
    sprintf("threads: %d (the default) for the evaluations, the methods' sorts and sweeps, and the native passes over plain files of survfit() and concordance()",
            threads),
    "survival's residuals() returns the martingale residuals coxph() kept; the others (deviance etc.) it computes",
    "reldiff: largest relative difference from survival (cumulative hazard, concordance, martingale residuals; out of core as sorted values)",
    sprintf("cox_fit() end to end: %.3f s (median of %d), %d iterations: %.3f s per evaluation",
            fit_s, reps, fit$iter, fit_s / (fit$iter + 1))))
unlink(dir, recursive = TRUE)
