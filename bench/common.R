# Shared pieces of the benchmark scripts: simulated data, alternating timing
# and the side-by-side tables. Sourced by every bench/*.R script.

suppressPackageStartupMessages({
  library(mirrowfen)
  library(survival)
})
options(width = 200)

# Repetitions per contender; BENCH_REPS overrides the scripts' defaults for a
# quick smoke run. Timing only: no result depends on it.
bench_reps <- function(default) {
  reps <- suppressWarnings(as.integer(Sys.getenv("BENCH_REPS", "")))
  if (is.na(reps) || reps < 1L) default else reps
}

# n rows of p standard-normal covariates with exponential event times
# (log-hazard x %*% beta, var 0.25 whatever p) and exponential censoring at
# 2/3 of the unit hazard, so about 60% of the rows are events. Observed times
# are binned at their quantiles into `distinct` values, which makes the ties
# heavy and the number of distinct times independent of n.
sim_cox_data <- function(n, p, seed = 1L, distinct = 1000L, sorted = TRUE) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- rep_len(c(0.5, -0.5), p) / sqrt(p)
  event_time <- rexp(n, rate = exp(drop(x %*% beta)))
  censor_time <- rexp(n, rate = 2 / 3)
  status <- as.integer(event_time <= censor_time)
  observed <- pmin(event_time, censor_time)
  cuts <- quantile(observed, probs = seq(0, 1, length.out = distinct + 1L),
                   names = FALSE)
  time <- as.double(findInterval(observed, cuts, rightmost.closed = TRUE,
                                 all.inside = TRUE))
  rm(event_time, censor_time, observed)
  if (sorted) {
    ord <- order(time, decreasing = TRUE)
    time <- time[ord]
    status <- status[ord]
    x <- x[ord, , drop = FALSE]
  }
  list(time = time, status = status, x = x, beta = beta)
}

sim_cox_frame <- function(n, p, seed = 1L, sorted = FALSE) {
  d <- sim_cox_data(n, p, seed = seed, sorted = sorted)
  data.frame(time = d$time, status = d$status, d$x)
}

describe_data <- function(d) {
  sprintf("n = %s, p = %d: %d distinct times, %.1f%% events",
          format(length(d$time), big.mark = ",", scientific = FALSE),
          ncol(d$x), length(unique(d$time)), 100 * mean(d$status))
}

elapsed <- function(f) {
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}

# Times each contender `reps` times, round by round, so that a slow phase of the
# machine hits all of them; the order inside a round rotates. A collection
# before each call keeps earlier garbage out of the measured call. Returns the
# matrix of seconds (rounds x contenders) after `warmup` untimed rounds.
time_alternately <- function(contenders, reps, warmup = 1L) {
  k <- length(contenders)
  out <- matrix(NA_real_, reps, k, dimnames = list(NULL, names(contenders)))
  for (r in seq_len(warmup + reps)) {
    order_r <- (seq_len(k) + r - 2L) %% k + 1L
    for (j in order_r) {
      invisible(gc(verbose = FALSE))
      s <- elapsed(contenders[[j]])
      if (r > warmup) out[r - warmup, j] <- s
    }
  }
  out
}

medians <- function(times) apply(times, 2, stats::median)

# The median over rounds of the per-round ratio: both contenders of a round
# ran back to back, so a slow phase of a shared machine cancels out.
paired_ratio <- function(num, den) stats::median(num / den)

# A target is an upper bound on a measured value (a ratio, a difference).
target_cells <- function(value, bound, label = sprintf("<= %.2f", bound),
                         strict = FALSE) {
  within <- if (strict) value < bound else value <= bound
  data.frame(target = ifelse(is.na(bound), "", label),
             met = ifelse(is.na(bound), "",
                          ifelse(!is.na(within) & within, "met", "not met")))
}

fmt_sec <- function(s) ifelse(is.na(s), "NA", sprintf("%.4f", s))
fmt_ratio <- function(r) ifelse(is.na(r), "NA", sprintf("%.3f", r))
fmt_rate <- function(r) ifelse(is.na(r), "NA", sprintf("%.3g", r))
fmt_mb <- function(kb) sprintf("%.1f", kb / 1024)

print_table <- function(title, df, notes = character()) {
  cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")
  print(df, row.names = FALSE, right = TRUE)
  for (note in notes) cat(note, "\n")
  flush(stdout())
  invisible(df)
}

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), .Machine$double.xmin))

bench_header <- function(what) {
  cat("\n==", what, "==\n")
  cat(sprintf("mirrowfen %s, survival %s, nanoarrow %s, %s, %d cores\n",
              utils::packageVersion("mirrowfen"), utils::packageVersion("survival"),
              utils::packageVersion("nanoarrow"), R.version.string,
              parallel::detectCores()))
}

# Runs the R script `code` with arguments `args` in a fresh Rscript process
# under GNU time: its peak resident memory (kB) and what it printed on its
# "FIT iter seconds loglik" line.
gnu_time <- "/usr/bin/time"
child_peak <- function(code, args, dir, what = "child") {
  script <- file.path(dir, "child.R")
  writeLines(code, script)
  log <- tempfile("time-", tmpdir = dir, fileext = ".txt")
  out <- system2(gnu_time, c("-v", shQuote(file.path(R.home("bin"), "Rscript")),
                             shQuote(script), shQuote(args)),
                 stdout = TRUE, stderr = log)
  report <- readLines(log)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    cat(report, sep = "\n")
    stop(sprintf("the %s failed with status %d", what, status))
  }
  kb <- as.numeric(sub(".*:\\s*", "", grep("Maximum resident set size", report, value = TRUE)))
  fit <- unlist(strsplit(grep("^FIT ", out, value = TRUE), " "))
  list(kb = kb, iter = if (length(fit)) fit[2] else "",
       seconds = if (length(fit)) as.numeric(fit[3]) else NA,
       loglik = if (length(fit)) fit[4] else "")
}
