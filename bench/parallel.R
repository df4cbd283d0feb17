# Partitioned stream fits on local PSOCK clusters of 1, 2, 4, ... workers (up
# to the machine's cores) against the sequential stream fit over the same
# files: time per Newton iteration (one evaluation) and speedup.
# BENCH_PARALLEL_ROWS sets the number of rows (default 1e7).
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("partitioned stream fits on a local cluster")

n <- suppressWarnings(as.numeric(Sys.getenv("BENCH_PARALLEL_ROWS", "1e7")))
if (is.na(n) || n < 1000) n <- 1e7
p <- 10L
partitions <- 8L
reps <- bench_reps(3L)
cores <- parallel::detectCores()
workers <- unique(c(2L^(0:floor(log2(cores))), cores))

dir <- tempfile("mirrowfen-bench-parallel-")
dir.create(dir)
clusters <- list()

frame <- sim_cox_frame(n, p, seed = 7L, sorted = TRUE)
cat(sprintf("n = %s, p = %d: %d distinct times, %.1f%% events\n",
            format(n, big.mark = ",", scientific = FALSE), p,
            length(unique(frame$time)), 100 * mean(frame$status)))
write_time <- elapsed(function() {
  parts <<- cox_write_arrow(frame, file.path(dir, "sim.arrows"), "time",
                            "status", covariates = paste0("x", seq_len(p)),
                            partitions = partitions)
})
rm(frame)
invisible(gc(verbose = FALSE))
cat(sprintf("wrote %d partitions (%.0f MB) in %.1f s\n", partitions,
            sum(file.size(unlist(parts))) / 2^20, write_time))

beta <- rep_len(c(0.5, -0.5), p) / sqrt(p)
control <- cox_control()
files <- unlist(parts)
ns <- asNamespace("mirrowfen")

# Every cluster is started and holds its partitions before the timing, which
# then alternates round by round between the sequential evaluation and the
# clusters, so that a slow phase of a shared machine hits all of them.
# Sockets without Nagle's delay, on the master and the workers: the
# exchanges of a partitioned fit are small messages back and forth.
part_specs <- lapply(seq_along(parts), function(q) {
  list(stratum = 1L, label = sprintf("partition %d", q), paths = parts[[q]])
})
evaluators <- list(sequential = ns$cox_stream_eval(ns$cox_sources(files, 65536L), p))
sessions <- list()
for (w in workers) {
  old <- options(socketOptions = "no-delay")
  cl <- parallel::makeCluster(w, rscript_args = c(
    "-e", shQuote("options(socketOptions = 'no-delay')")))
  options(old)
  clusters[[as.character(w)]] <- cl
  sessions[[as.character(w)]] <- ns$cluster_open(cl, part_specs, 65536L)
  evaluators[[as.character(w)]] <- ns$cluster_eval(sessions[[as.character(w)]], p)
}

# Relative to the largest element, since scores near zero make element-wise
# ratios meaningless.
rel_max <- function(a, b) max(abs(a - b)) / max(abs(b))
firsts <- lapply(evaluators, function(evaluate) evaluate(beta))
reldiff <- vapply(firsts, function(one) {
  max(rel_max(one$information, firsts$sequential$information),
      rel_max(one$score, firsts$sequential$score),
      rel_max(one$loglik, firsts$sequential$loglik))
}, double(1))
seconds <- medians(time_alternately(
  lapply(evaluators, function(evaluate) function() evaluate(beta)),
  reps = reps, warmup = 0L))
for (session in sessions) ns$cluster_close(session)
for (w in setdiff(names(clusters), as.character(max(workers)))) {
  parallel::stopCluster(clusters[[w]])
}

# The whole fits, sequential and on the largest cluster only, to keep the run
# short.
largest <- as.character(max(workers))
fit_seconds <- c(
  sequential = elapsed(function() {
    sequential_fit <<- cox_fit_stream(files, control = control, progress = FALSE)
  }),
  largest = elapsed(function() {
    clustered_fit <<- cox_fit_stream(parts, control = control, progress = FALSE,
                                     cluster = clusters[[largest]])
  }))
reldiff[[largest]] <- max(reldiff[[largest]],
                          rel_max(coef(clustered_fit), coef(sequential_fit)))

speedup <- seconds[["sequential"]] / seconds
rows <- do.call(rbind, lapply(names(evaluators), function(name) {
  w <- if (name == "sequential") 0L else as.integer(name)
  fitted <- name %in% c("sequential", largest)
  fit <- if (name == "sequential") sequential_fit else clustered_fit
  data.frame(
    workers = w, iteration_s = fmt_sec(seconds[[name]]),
    speedup = fmt_ratio(speedup[[name]]),
    if (w == 0L) data.frame(target = "", met = "") else
      target_cells(-speedup[[name]], -0.45 * w, sprintf(">= %.2f", 0.45 * w)),
    fit_s = if (fitted) {
      sprintf("%.1f", fit_seconds[[if (w == 0L) "sequential" else "largest"]])
    } else "",
    iterations = if (fitted) as.character(fit$iter) else "",
    reldiff = if (w == 0L) "" else sprintf("%.1e", reldiff[[name]]))
}))

print_table(
  sprintf("Partitioned stream fit, n = %g, p = %d, %d partitions on disk (medians of %d, seconds)",
          n, p, partitions, reps),
  rows,
  notes = c(
    sprintf("machine: %d cores; workers = 0 is the sequential stream fit over the same files", cores),
    "iteration_s: one evaluation (log-likelihood, score, information) at fixed coefficients",
    "speedup = sequential iteration_s / iteration_s; target 0.45 x workers (each partition is read twice per iteration)",
    "fit_s: the whole fit (with its first pass over the data: rows, events, order), sequential and on the largest cluster",
    "reldiff: largest relative difference from the sequential evaluation (log-likelihood, score, information) and fit (coefficients)"))
parallel::stopCluster(clusters[[largest]])
unlink(dir, recursive = TRUE)
