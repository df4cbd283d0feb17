# The modelling API's in-memory evaluation on T threads against one thread,
# on the same sorted rows, and whether every T gives the same bits; then
# cox_eval() against the native pass it wraps (what it adds: its checks, one
# read of every value, whose column sums give the centre, run on the pass's
# threads before its parts, and the result's names).
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("in-memory evaluation on threads")

cores <- parallel::detectCores()
thread_counts <- unique(c(1L, 2L, 4L, min(cores, 8L)))
thread_counts <- thread_counts[thread_counts <= min(cores, 8L)]

n <- 2e6
p <- 10L
d <- sim_cox_data(n, p, seed = 210L)
cat(describe_data(d), "\n")
center <- colMeans(d$x)
pass <- function(threads, part_rows = 0L) {
  mirrowfen:::cox_eval_sorted(d$time, d$status, d$x, d$beta, center, threads = threads,
                              part_rows = part_rows)
}
# One part holding every row: the one-pass path that small inputs take.
one_pass <- pass(1L, .Machine$integer.max)
results <- lapply(thread_counts, pass)
contenders <- c(
  list(one_pass = function() pass(1L, .Machine$integer.max)),
  stats::setNames(lapply(thread_counts, function(t) function() pass(t)),
                  paste0("T", thread_counts)))
times <- time_alternately(contenders, reps = bench_reps(9L))
med <- medians(times)
rows <- lapply(seq_along(thread_counts), function(i) {
  t <- thread_counts[i]
  speedup <- paired_ratio(times[, "T1"], times[, paste0("T", t)])
  data.frame(threads = t, reps = nrow(times),
             eval_s = fmt_sec(med[[paste0("T", t)]]),
             speedup = fmt_ratio(speedup),
             target_cells(-speedup, -0.6 * t, label = sprintf(">= %.1f", 0.6 * t)),
             same_bits_as_T1 = identical(results[[i]], results[[1L]]),
             reldiff_one_pass = sprintf("%.1e", rel_diff(unlist(results[[i]]),
                                                         unlist(one_pass))))
})
print_table(
  sprintf("Evaluation at n = %s, p = %d on T threads (medians, seconds)",
          format(n, scientific = TRUE), p),
  do.call(rbind, rows),
  notes = c(sprintf("one pass (no parts, one thread): %s s; T1 / one pass = %s",
                    fmt_sec(med[["one_pass"]]),
                    fmt_ratio(paired_ratio(times[, "T1"], times[, "one_pass"]))),
            "speedup = median over rounds of T1 / T, each round measured back to back",
            "same_bits_as_T1: identical() log-likelihood, score and information",
            "reldiff_one_pass: largest relative difference from the one-pass evaluation",
            sprintf("the machine is shared: %d cores, load average %s at the end", cores,
                    paste(tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                                   error = function(e) "unknown"), collapse = " "))))
rm(d, results, one_pass)
invisible(gc(verbose = FALSE))

rows <- list()
for (p in c(2L, 10L)) {
  d <- sim_cox_data(1e6, p, seed = 220L + p)
  center <- colMeans(d$x)
  for (threads in unique(c(1L, min(cores, 8L)))) {
    # A few calls per timing: one call on all threads at p = 2 takes a few
    # milliseconds, a few ticks of the clock.
    calls <- if (p <= 2L) 10L else 3L
    times <- time_alternately(list(
      native = function() for (i in seq_len(calls))
        mirrowfen:::cox_eval_sorted(d$time, d$status, d$x, d$beta, center, threads = threads),
      cox_eval = function() for (i in seq_len(calls))
        cox_eval(d$time, d$status, d$x, d$beta, threads = threads)
    ), reps = bench_reps(11L)) / calls
    med <- medians(times)
    ratio <- paired_ratio(times[, "cox_eval"], times[, "native"])
    rows[[length(rows) + 1L]] <- data.frame(
      n = "1e+06", p = p, threads = threads, reps = nrow(times),
      native_s = fmt_sec(med[["native"]]), cox_eval_s = fmt_sec(med[["cox_eval"]]),
      ratio = fmt_ratio(ratio), target_cells(ratio, 1.2))
  }
  rm(d)
  invisible(gc(verbose = FALSE))
}
print_table("cox_eval() against the native pass it wraps (medians, seconds)",
            do.call(rbind, rows),
            notes = c("rows already sorted by decreasing time, as cox_eval() then evaluates them in place",
                      "seconds per call, each timing over 10 calls at p = 2 and 3 at p = 10",
                      "ratio = median over rounds of cox_eval / native"))
