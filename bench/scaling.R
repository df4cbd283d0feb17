# In-memory evaluation time as n and p grow: linear in n at p = 10, quadratic
# in p at n = 1e6 (the p x p risk-set and tie-group updates dominate).
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("scaling of the in-memory evaluation")

# Small inputs run several evaluations per timing, for the clock's resolution.
time_eval <- function(n, p, reps) {
  d <- sim_cox_data(n, p, seed = 500L + p)
  inner <- max(1L, as.integer(round(1e6 / n)))
  times <- time_alternately(list(eval = function() for (k in seq_len(inner))
    mirrowfen:::efron_eval_sorted(d$time, d$status, d$x, d$beta)), reps = reps)
  medians(times)[["eval"]] / inner
}

scaling_table <- function(grid, expected) {
  grid$seconds <- NA_real_
  for (i in seq_len(nrow(grid))) {
    grid$seconds[i] <- time_eval(grid$n[i], grid$p[i], bench_reps(grid$reps[i]))
    invisible(gc(verbose = FALSE))
  }
  base <- grid[1, ]
  data.frame(
    n = format(grid$n, scientific = TRUE), p = grid$p, reps = bench_reps(grid$reps),
    seconds = fmt_sec(grid$seconds),
    time_ratio = fmt_ratio(grid$seconds / base$seconds),
    expected = fmt_ratio(expected(grid) / expected(base)),
    ns_per_row = sprintf("%.1f", 1e9 * grid$seconds / grid$n),
    np2_per_s = fmt_rate(grid$n * grid$p^2 / grid$seconds))
}

by_n <- scaling_table(data.frame(n = c(1e5, 1e6, 1e7), p = 10L, reps = c(15L, 7L, 3L)),
                      function(g) g$n)
print_table("Growth in n at p = 10 (medians, seconds)", by_n,
            notes = "time_ratio against the first row; expected = n ratio (linear growth)")

by_p <- scaling_table(data.frame(n = 1e6, p = c(5L, 10L, 20L, 40L), reps = c(7L, 7L, 5L, 3L)),
                      function(g) g$p^2)
print_table("Growth in p at n = 1e6 (medians, seconds)", by_p,
            notes = c("time_ratio against the first row; expected = p^2 ratio (quadratic growth)",
                      "at small p the per-row work (exp, linear predictor, tie test) adds a linear term"))
