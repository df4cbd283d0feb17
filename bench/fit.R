# End-to-end fits on the same unsorted data frame: cox_fit() with a formula
# and cox_fit_stream() over IPC files written by cox_write_arrow(), against
# survival::coxph(ties = "efron") as users call it.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("end-to-end fits against survival::coxph")

n <- 1e6
p <- 10L
reps <- bench_reps(3L)

dir <- tempfile("mirrowfen-bench-fit-")
dir.create(dir)
df <- sim_cox_frame(n, p, seed = 300L)
cat(sprintf("n = %s, p = %d, unsorted: %d distinct times, %.1f%% events\n",
            format(n, big.mark = ",", scientific = FALSE), p,
            length(unique(df$time)), 100 * mean(df$status)))
covariates <- paste0("x", seq_len(p))
write_time <- elapsed(function()
  paths <<- unlist(cox_write_arrow(df, file.path(dir, "fit.arrows"), time = "time",
                                   status = "status", covariates = covariates)))
cat(sprintf("cox_write_arrow(): %d file(s), %.1f MB, %.2f s (not in the fit times)\n",
            length(paths), sum(file.size(paths)) / 2^20, write_time))

run_coxph <- function() survival::coxph(Surv(time, status) ~ ., data = df, ties = "efron")
run_fit <- function() cox_fit(Surv(time, status) ~ ., data = df)
run_fit1 <- function() cox_fit(Surv(time, status) ~ ., data = df,
                               control = cox_control(threads = 1))
run_stream <- function() cox_fit_stream(paths, progress = FALSE)

ref <- run_coxph()
ours <- run_fit()
streamed <- run_stream()
coef_fit <- rel_diff(coef(ours), coef(ref))
coef_stream <- rel_diff(coef(streamed), coef(ref))

times <- time_alternately(list(coxph = run_coxph, cox_fit = run_fit, cox_fit1 = run_fit1,
                               cox_fit_stream = run_stream), reps = reps)
med <- medians(times)
r_fit <- paired_ratio(times[, "cox_fit"], times[, "coxph"])
r_fit1 <- paired_ratio(times[, "cox_fit1"], times[, "coxph"])
r_stream <- paired_ratio(times[, "cox_fit_stream"], times[, "coxph"])
print_table(
  sprintf("End to end, n = %g, p = %d (medians over %d rounds, seconds)", n, p, nrow(times)),
  data.frame(
    fit = c("survival::coxph", sprintf("cox_fit, %d threads", cox_control()$threads),
            "cox_fit, 1 thread", "cox_fit_stream (IPC file)"),
    seconds = fmt_sec(med[c("coxph", "cox_fit", "cox_fit1", "cox_fit_stream")]),
    iterations = c(ref$iter, ours$iter, ours$iter, streamed$iter),
    ratio = c("", fmt_ratio(r_fit), fmt_ratio(r_fit1), fmt_ratio(r_stream)),
    rbind(data.frame(target = "", met = ""),
          target_cells(r_fit, 0.05), target_cells(r_fit1, 0.12), target_cells(r_stream, 0.5)),
    coef_reldiff = c("", sprintf("%.1e", coef_fit), "", sprintf("%.1e", coef_stream)),
    stats::setNames(target_cells(c(NA, coef_fit, NA, NA), c(NA, 1e-8, NA, NA),
                                 label = "<= 1e-08"),
                    c("coef_target", "coef_met"))
  ),
  notes = c("ratio = median over rounds of the fit's time / coxph's time, each round measured back to back",
            "coef_reldiff = max |b - b_coxph| / |b_coxph|",
            "coxph(Surv(time, status) ~ ., ties = \"efron\") with its default control, as users call it"))

# What the fit does besides its Newton iterations (the model frame, checks,
# sort, centring, and the statistics after the fit) against one evaluation:
# a fit that stops at its first evaluation (iter.max = 0), less the native
# pass alone on the same rows already sorted and centred.
sorted <- df[order(df$time, decreasing = TRUE, method = "radix"), ]
x_sorted <- as.matrix(sorted[covariates])
center <- colMeans(x_sorted)
beta0 <- double(p)
setup_rows <- lapply(c(cox_control()$threads, 1L), function(threads) {
  setup_times <- time_alternately(list(
    fit0 = function() cox_fit(Surv(time, status) ~ ., data = df,
                              control = cox_control(iter.max = 0, threads = threads)),
    pass = function() mirrowfen:::cox_eval_sorted(sorted$time, sorted$status, x_sorted, beta0,
                                                  center, threads = threads)
  ), reps = bench_reps(7L))
  setup <- setup_times[, "fit0"] - setup_times[, "pass"]
  evals <- stats::median(setup / setup_times[, "pass"])
  data.frame(threads = threads, reps = nrow(setup_times),
             fit_iter0_s = fmt_sec(stats::median(setup_times[, "fit0"])),
             evaluation_s = fmt_sec(stats::median(setup_times[, "pass"])),
             setup_s = fmt_sec(stats::median(setup)),
             setup_in_evaluations = fmt_ratio(evals), target_cells(evals, 2))
})
print_table(sprintf("cox_fit() set-up against one evaluation, n = %g, p = %d (medians)", n, p),
            do.call(rbind, setup_rows),
            notes = c("setup = fit with iter.max = 0 (one evaluation) less the native pass on rows sorted and centred beforehand, per round",
                      "setup_in_evaluations = median over rounds of setup / pass"))
unlink(dir, recursive = TRUE)
