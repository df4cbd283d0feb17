# Partitioned stream fits on local PSOCK clusters of 1, 2, 4, ... workers (up
# to the machine's cores) against the sequential stream fit over the same
# files: time per Newton iteration (one evaluation) and speedup, with each
# partition read once per iteration (its workers keep its rows between the
# two rounds) and twice (worker_memory = 0), on one thread per worker and on
# the machine's threads shared among the workers; and the same partitions as
# stateless tasks on mirai daemons.
# BENCH_PARALLEL_ROWS sets the number of rows (default 1e7).
# Partitions with few distinct event times (fewer than one per 8 rows, as
# the default data's) are read in order on one thread per worker, whatever
# its threads.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("partitioned stream fits on a local cluster")

n <- suppressWarnings(as.numeric(Sys.getenv("BENCH_PARALLEL_ROWS", "1e7")))
if (is.na(n) || n < 1000) n <- 1e7
p <- 10L
partitions <- 8L
reps <- bench_reps(5L)
cores <- parallel::detectCores()
# Powers of two up to the cores, and all cores but one: the master and the
# system then keep a core of their own.
workers <- sort(unique(c(2L^(0:floor(log2(cores))), if (cores > 2L) cores - 1L, cores)))

# Every process that reads the files, the sequential one included, is a
# fresh R started the same way.

dir <- tempfile("mirrowfen-bench-parallel-")
dir.create(dir)
clusters <- list()

frame <- sim_cox_frame(n, p, seed = 7L, sorted = TRUE)
# BENCH_PARALLEL_DISTINCT=1 spreads the times so that nearly all are
# distinct: the workers then run their partitions over windows on their
# threads rather than in order (see windowed_partitions()).
if (identical(Sys.getenv("BENCH_PARALLEL_DISTINCT"), "1")) {
  set.seed(8L)
  frame$time <- frame$time + runif(nrow(frame), 0, 0.999)
  frame <- frame[order(frame$time, decreasing = TRUE), ]
}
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

# Sockets without Nagle's delay, on the master and the workers: the
# exchanges of a partitioned fit are small messages back and forth.
start_cluster <- function(w) {
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  parallel::makeCluster(w, rscript_args = c(
    "-e", shQuote("options(socketOptions = 'no-delay')")))
}

# The sequential stream evaluation and fit run in workers of their own, three
# of them taking turns round by round, so that no one process's luck (its
# core, its memory) sets the baseline; each evaluates once before the timing.
# These functions live in the global environment, so they travel by name.
sequential_setup <- function(files, p) {
  ns <- asNamespace("mirrowfen")
  strata <- ns$cox_sources(files, 65536L)
  assign("sequential_evaluate",
         ns$cox_stream_eval(strata, ns$cox_sources_census(strata)),
         envir = globalenv())
  NULL
}
sequential_call <- function(beta) sequential_evaluate(beta)
sequential_fit_call <- function(files, control) {
  mirrowfen::cox_fit_stream(files, control = control, progress = FALSE)
}
sequential_nodes <- start_cluster(3L)
invisible(parallel::clusterCall(sequential_nodes, sequential_setup, files, p))
invisible(parallel::clusterCall(sequential_nodes, sequential_call, beta))
sequential_turn <- 0L

# Every cluster is started and holds its partitions before the timing, which
# then alternates round by round between the sequential evaluation and the
# clusters, so that a slow phase of a shared machine hits all of them.
part_specs <- lapply(seq_along(parts), function(q) {
  list(stratum = 1L, label = sprintf("partition %d", q), paths = parts[[q]])
})
evaluators <- list(sequential = function(beta) {
  sequential_turn <<- sequential_turn %% length(sequential_nodes) + 1L
  parallel::clusterCall(sequential_nodes[sequential_turn], sequential_call,
                        beta)[[1L]]
})
sessions <- list()
worker_threads <- c()
# The session of each clustered evaluator, whose timing of the rounds (see
# cluster_eval()) is read after each evaluation.
evaluator_sessions <- list()
for (w in workers) {
  name <- as.character(w)
  clusters[[name]] <- start_cluster(w)
  sessions[[name]] <- ns$cluster_open(clusters[[name]], part_specs, 65536L, threads = 1L)
  evaluator_sessions[c(name, paste(name, c("twice", "threads")))] <- list(sessions[[name]])
  center <- ns$cluster_census(sessions[[name]])$means
  evaluators[[name]] <- ns$cluster_eval(sessions[[name]], p, center = center,
                                        memory = control$worker_memory)
  evaluators[[paste0(name, " twice")]] <- ns$cluster_eval(sessions[[name]], p,
                                                          center = center, memory = 0)
  # The same workers, each on its share of the machine's threads (an
  # evaluator takes the session's threads when it is made).
  sessions[[name]]$threads[] <- max(1L, control$threads %/% w)
  worker_threads[[name]] <- sessions[[name]]$threads[1L]
  evaluators[[paste0(name, " threads")]] <- ns$cluster_eval(
    sessions[[name]], p, center = center, memory = control$worker_memory)
}
# Stateless tasks on as many mirai daemons as the largest cluster has
# workers; each task reads its partition's files afresh, twice per
# iteration.
if (requireNamespace("mirai", quietly = TRUE)) {
  mirai::daemons(max(workers))
  mirai_session <- ns$engine_open(cox_engine_mirai(), part_specs)
  evaluators$mirai <- ns$cluster_eval(mirai_session, p,
                                      center = ns$cluster_census(mirai_session)$means)
}
# For reference: the same sequential evaluation in this session, whose heap
# holds what the simulation freed.
local_strata <- ns$cox_sources(files, 65536L)
local_census <- ns$cox_sources_census(local_strata)
evaluators$session <- ns$cox_stream_eval(local_strata, local_census)

# Relative to the largest element, since scores near zero make element-wise
# ratios meaningless.
rel_max <- function(a, b) max(abs(a - b)) / max(abs(b))
firsts <- lapply(evaluators, function(evaluate) evaluate(beta))
reldiff <- vapply(firsts, function(one) {
  max(rel_max(one$information, firsts$sequential$information),
      rel_max(one$score, firsts$sequential$score),
      rel_max(one$loglik, firsts$sequential$loglik))
}, double(1))
rounds <- list()
contenders <- lapply(names(evaluators), function(name) {
  evaluate <- evaluators[[name]]
  session <- evaluator_sessions[[name]]
  function() {
    evaluate(beta)
    if (!is.null(session)) rounds[[name]] <<- rbind(rounds[[name]], session$timing)
  }
})
names(contenders) <- names(evaluators)
times <- time_alternately(contenders, reps = reps, warmup = 1L)
seconds <- medians(times)
speedup <- vapply(colnames(times), function(name) {
  paired_ratio(times[, "sequential"], times[, name])
}, double(1))
for (session in sessions) ns$cluster_close(session)
largest <- as.character(max(workers))

# What the machine gives: two stream passes over one partition (the work of
# a worker in one partitioned iteration) timed on each of w workers at once,
# against the same passes alone. The slowest worker over the lone one is
# what w busy cores cost each other here (shared memory bandwidth and
# caches, virtual cores that share physical ones, the master and the
# system); a partitioned iteration waits for its slowest worker.
two_passes <- function(path, beta) {
  ns <- asNamespace("mirrowfen")
  started <- proc.time()[["elapsed"]]
  for (pass in 1:2) {
    state <- ns$efron_state_new(beta)
    ns$efron_state_consume(state, nanoarrow::read_nanoarrow(path))
  }
  proc.time()[["elapsed"]] - started
}
# The same for a loop of the interpreter that touches no memory: what the
# cores alone cost each other.
cpu_loop <- function(path, beta) {
  started <- proc.time()[["elapsed"]]
  x <- 0
  for (k in seq_len(1e7)) x <- x + 1
  proc.time()[["elapsed"]] - started
}
# The lone time is the median over the workers, each run by itself, since
# cores differ; the concurrent time is the slowest of the w workers.
largest_nodes <- clusters[[largest]]
node_files <- files[(seq_along(largest_nodes) - 1L) %% length(files) + 1L]
slowdowns <- function(work) {
  out <- matrix(NA_real_, reps, length(workers),
                dimnames = list(NULL, as.character(workers)))
  for (r in seq_len(reps)) {
    alone <- stats::median(vapply(seq_along(largest_nodes), function(i) {
      parallel::clusterCall(largest_nodes[i], work, node_files[i], beta)[[1L]]
    }, double(1)))
    for (w in workers) {
      together <- parallel::clusterApply(largest_nodes[seq_len(w)],
                                         node_files[seq_len(w)], work, beta)
      out[r, as.character(w)] <- max(unlist(together)) / alone
    }
  }
  medians(out)
}
slowdown <- slowdowns(two_passes)
cpu_slowdown <- slowdowns(cpu_loop)
for (w in setdiff(names(clusters), largest)) parallel::stopCluster(clusters[[w]])

# The whole fits, sequential and on the largest cluster only, to keep the run
# short.
fit_seconds <- c(
  sequential = elapsed(function() {
    # One thread, as the sequential iterations are timed.
    sequential_fit <<- parallel::clusterCall(sequential_nodes[1L], sequential_fit_call,
                                             files, cox_control(threads = 1L))[[1L]]
  }),
  largest = elapsed(function() {
    clustered_fit <<- cox_fit_stream(parts, control = control, progress = FALSE,
                                     cluster = clusters[[largest]])
  }))
fitted_name <- paste(largest, "threads")
reldiff[[fitted_name]] <- max(reldiff[[fitted_name]],
                              rel_max(coef(clustered_fit), coef(sequential_fit)))
parallel::stopCluster(sequential_nodes)
parallel::stopCluster(clusters[[largest]])

if (!is.null(evaluators$mirai)) mirai::daemons(0)

rows <- do.call(rbind, lapply(names(evaluators), function(name) {
  sequential <- name %in% c("sequential", "session")
  twice <- grepl(" twice$", name)
  threaded <- grepl(" threads$", name)
  w <- if (sequential) 0L else if (name == "mirai") max(workers) else
    as.integer(sub(" (twice|threads)$", "", name))
  fitted <- name %in% c("sequential", paste(largest, "threads"))
  fit <- if (name == "sequential") sequential_fit else clustered_fit
  data.frame(
    run = switch(name, sequential = "sequential", session = "sequential, this session",
                 mirai = "mirai daemons, tasks (read twice)",
                 if (twice) "cluster, read twice" else if (threaded)
                   "cluster, read once, threads" else "cluster, read once"),
    workers = w,
    threads = if (sequential || name == "mirai") "1" else if (threaded)
      as.character(worker_threads[[as.character(w)]]) else "1",
    iteration_s = fmt_sec(seconds[[name]]),
    speedup = fmt_ratio(speedup[[name]]),
    if (sequential || twice || name == "mirai") data.frame(target = "", met = "") else
      target_cells(-speedup[[name]], -w / 1.5, sprintf(">= %.2f", w / 1.5)),
    fit_s = if (fitted) {
      sprintf("%.1f", fit_seconds[[if (w == 0L) "sequential" else "largest"]])
    } else "",
    iterations = if (fitted) as.character(fit$iter) else "",
    slowdown = if (sequential || twice || threaded || name == "mirai") "" else
      sprintf("%.2f", slowdown[[name]]),
    cpu_slowdown = if (sequential || twice || threaded || name == "mirai") "" else
      sprintf("%.2f", cpu_slowdown[[name]]),
    reldiff = if (name == "sequential") "" else sprintf("%.1e", reldiff[[name]]))
}))

print_table(
  sprintf("Partitioned stream fit, n = %g, p = %d, %d partitions on disk (medians of %d, seconds)",
          n, p, partitions, reps),
  rows,
  notes = c(
    sprintf("machine: %d cores; every run but the last reads the files in fresh R processes, without allocator settings",
            cores),
    "sequential: the stream evaluation over all files, in order, in one worker process (three take turns); cluster: the partitioned evaluation",
    "iteration_s: one evaluation (log-likelihood, score, information) at fixed coefficients, as the master sees it",
    "speedup: median over rounds of sequential / this run's iteration time; target workers / 1.5 (iteration time <= 1.5 / w of the sequential one) when each partition is read once",
    "read once: the workers keep each partition's rows between the two rounds (cox_control()'s worker_memory); read twice: worker_memory = 0, every partition but the first and last read in both rounds",
    "threads: each worker's threads; 'read once, threads' gives each worker its share of the machine's threads (cox_control()'s threads_per_worker = NULL), all runs the same bits",
    "partitions with many distinct event times run over windows on the workers' threads: round one sums their risk-set totals (no Efron steps) and keeps their rows, round two runs the Efron steps from the starting sums; partitions with few (under one per 8 rows) are read in order on one thread and keep the sums at their tie groups",
    "mirai: the same partitions as stateless tasks on as many local mirai daemons, each task reading its files (twice per iteration)",
    "fit_s: the whole fit (with its first pass over the data: rows, events, order), sequential (one thread) and on the largest cluster (threads shared among its workers)",
    "slowdown: the slowest of w workers each running two passes over a partition at once, over the median worker running them alone (1.00: w free cores)",
    "cpu_slowdown: the same for an interpreter loop that touches no memory: how much w busy cores slow each other down by themselves",
    "reldiff: largest relative difference from the sequential evaluation (log-likelihood, score, information) and fit (coefficients)"))
# Where a clustered iteration's time goes: each round as the master waits
# for it, the work of the round's slowest worker (its jobs, from reading its
# partitions to its answers), and the rest, the master's own R time.
breakdown <- do.call(rbind, lapply(names(rounds), function(name) {
  timing <- apply(rounds[[name]][-1L, , drop = FALSE], 2, stats::median)
  data.frame(
    run = name,
    iteration_s = fmt_sec(seconds[[name]]),
    round_one_s = fmt_sec(timing[["round_one"]]),
    slowest_worker_one_s = fmt_sec(timing[["round_one_worker"]]),
    round_two_s = fmt_sec(timing[["round_two"]]),
    slowest_worker_two_s = fmt_sec(timing[["round_two_worker"]]),
    outside_rounds_s = fmt_sec(seconds[[name]] - timing[["round_one"]] - timing[["round_two"]]))
}))
print_table(
  "Where a clustered iteration's time goes (medians, seconds)",
  breakdown,
  notes = c(
    "run: workers, and 'twice' (worker_memory = 0) or 'threads' (the machine's threads shared among the workers) as above",
    "round_*_s: a round as the master waits for it; slowest_worker_*_s: the jobs of the round's slowest worker, timed on the worker (the rest of the round is transfer and the calls' R time)",
    "outside_rounds_s: the master's R time between and after the rounds (starting sums, checks, sums of the pieces)"))
unlink(dir, recursive = TRUE)
