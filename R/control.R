#' Control the Newton-Raphson iterations of a Cox fit
#'
#' @param eps Convergence threshold: the iterations stop when the relative
#'   change of the log-likelihood, `abs(1 - old / new)`, is at most `eps`.
#' @param iter.max Largest number of Newton-Raphson iterations; 0 evaluates
#'   the model at `init` only.
#' @param toler.chol Tolerance of the Cholesky decomposition of the
#'   information, taken after each covariate is scaled (as [survival::coxph()]
#'   scales it, by one over its mean absolute deviation, in [cox_fit()]; by
#'   the information at `init` in [cox_fit_stream()]) so that the units of the
#'   covariates do not matter: a pivot smaller than `toler.chol` times the
#'   largest scaled diagonal element marks its column as collinear with the
#'   previous ones.
#' @param toler.inf Tolerance for the warning about coefficients that may be
#'   infinite, relative to the size of the coefficient.
#' @param threads Number of threads of each in-memory evaluation of
#'   [cox_fit()] (a whole number, at least 1). The rows of each stratum are
#'   cut into parts of a fixed size, whatever `threads` is, and the parts'
#'   sums are added in a fixed order: the fit is the same to the last bit for
#'   every number of threads. `NULL` (the default) takes the cores available:
#'   [parallel::detectCores()], at most the environment variable
#'   `OMP_THREAD_LIMIT` and the option `mirrowfen.threads` when they are set,
#'   and at most 2 under `R CMD check` (when `_R_CHECK_LIMIT_CORES_` is set).
#'   [cox_fit_stream()] and [cox_eval_stream()] take `threads` too: their
#'   plain evaluations (right-censored rows, with or without case weights,
#'   offsets, strata and Breslow's ties) gather the rows into windows of a
#'   fixed number of rows, each run on the threads while the next is read,
#'   with the same bits for every number of threads. Counting-process data
#'   use one thread, in memory and over streams; so do the passes over
#'   streams that need the rows one by one in order (the checking pass,
#'   curves, residuals, concordance). In a fit with `cluster`, each worker
#'   runs its passes on `threads_per_worker` threads.
#' @param threads_per_worker Number of threads of each worker's passes in a
#'   fit with `cluster` (a whole number, at least 1). The workers' windows
#'   and parts are cut by their rows alone: the fit is the same to the last
#'   bit for every number of threads per worker, and partitions kept between
#'   the two rounds of an iteration give the bits of partitions read twice.
#'   `NULL` (the default) shares the threads of each machine evenly among
#'   the cluster's workers on it (at least one each): `threads` on the
#'   machine of the session, and on any other machine the cores it has
#'   (capped as `threads` caps them there). So a cluster of one worker per
#'   machine, `parallel::makeCluster(c("host1", "host2"))`, uses every core
#'   of every machine; give a number to set the threads of every worker
#'   instead. Engines ([cox_engine_mirai()], [cox_engine_future()]) do not
#'   say where their tasks run: their tasks take `threads_per_worker`, and
#'   one thread when it is `NULL`. Counting-process data, and partitions with
#'   fewer than one distinct event time per 8 rows, use one thread per worker.
#' @param worker_memory Bytes that each worker of a `parallel` cluster may
#'   use, in a fit with `cluster`, to keep what round two of an iteration
#'   needs of a partition between the two rounds, so that every partition
#'   is read once per iteration: its rows, `8 * (p + 2)` bytes per row (8
#'   more with case weights, 8 more with offsets); for counting-process
#'   data and partitions with fewer than one distinct event time per 8
#'   rows (read in order, on one thread), the sums it had at each of its
#'   event times, about
#'   `8 * (p^2 / 2 + 2 p + 6)` bytes per distinct event time, and
#'   `8 * (p^2 / 2 + p)` more per time with tied events under Efron's ties.
#'   A partition whose sums would not fit beside those its worker already
#'   keeps is read twice per iteration instead; 0 reads every partition but
#'   the first and last of each stratum twice. Engines ([cox_engine_mirai()],
#'   [cox_engine_future()]) keep nothing between their tasks and always read
#'   twice.
#' @return A list of class `"cox_control"`.
#' @seealso [cox_fit()], [cox_fit_stream()]
#' @examples
#' cox_control(eps = 1e-10, iter.max = 30)
#' @export
cox_control <- function(eps = 1e-9, iter.max = 20,
                        toler.chol = .Machine$double.eps^0.75,
                        toler.inf = sqrt(eps), threads = NULL,
                        worker_memory = 256 * 2^20, threads_per_worker = NULL) {
  check_positive_number(eps, "eps")
  if (!is.numeric(iter.max) || length(iter.max) != 1L || is.na(iter.max) ||
      iter.max < 0 || iter.max != round(iter.max)) {
    stop("`iter.max` must be a single non-negative whole number", call. = FALSE)
  }
  check_positive_number(toler.chol, "toler.chol")
  if (toler.chol >= 1) {
    stop("`toler.chol` must be smaller than 1", call. = FALSE)
  }
  check_positive_number(toler.inf, "toler.inf")
  threads <- check_threads(threads)
  if (!is.null(threads_per_worker)) {
    if (!is.numeric(threads_per_worker) || length(threads_per_worker) != 1L ||
        !is.finite(threads_per_worker) || threads_per_worker < 1 ||
        threads_per_worker != round(threads_per_worker) ||
        threads_per_worker > .Machine$integer.max) {
      stop("`threads_per_worker` must be NULL or a single whole number of at least 1",
           call. = FALSE)
    }
    threads_per_worker <- as.integer(threads_per_worker)
  }
  if (!is.numeric(worker_memory) || length(worker_memory) != 1L ||
      is.na(worker_memory) || worker_memory < 0 || is.infinite(worker_memory)) {
    stop("`worker_memory` must be a single non-negative number of bytes", call. = FALSE)
  }
  structure(list(eps = as.double(eps), iter.max = as.integer(iter.max),
                 toler.chol = as.double(toler.chol),
                 toler.inf = as.double(toler.inf), threads = threads,
                 worker_memory = as.double(worker_memory),
                 threads_per_worker = threads_per_worker),
            class = "cox_control")
}

# `threads` as an integer; NULL takes default_threads().
check_threads <- function(threads) {
  if (is.null(threads)) return(default_threads())
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) ||
      threads < 1 || threads != round(threads) || threads > .Machine$integer.max) {
    stop("`threads` must be a single whole number of at least 1", call. = FALSE)
  }
  as.integer(threads)
}

# The cores available, capped by OMP_THREAD_LIMIT and the option
# mirrowfen.threads when set, and at 2 under R CMD check, as CRAN asks.
default_threads <- function() {
  cores <- machine_cores()
  if (is.na(cores) || cores < 1L) cores <- 1L
  limits <- c(cores,
              thread_limit(Sys.getenv("OMP_THREAD_LIMIT", ""), "OMP_THREAD_LIMIT"),
              thread_limit(getOption("mirrowfen.threads"), "mirrowfen.threads"),
              if (!tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", "")) %in% c("", "false")) 2L)
  as.integer(min(limits))
}

# parallel::detectCores(), asked once per session: on Linux it runs a shell
# command, a fork of the whole session that costs tens of milliseconds when
# the session holds a large data set, more than an evaluation.
machine_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) cores <<- parallel::detectCores()
    cores
  }
})

# A cap on the threads from an environment variable (a string) or an option;
# NULL when unset, an error naming it when it is not a whole number >= 1.
thread_limit <- function(value, name) {
  if (is.null(value) || identical(value, "")) return(NULL)
  limit <- suppressWarnings(as.numeric(value))
  if (length(limit) != 1L || !is.finite(limit) || limit < 1 || limit != round(limit)) {
    stop(sprintf("`%s` must be a whole number of at least 1 (got \"%s\")", name,
                 paste(format(value), collapse = " ")), call. = FALSE)
  }
  min(limit, .Machine$integer.max)
}

check_positive_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("`%s` must be a single positive number", arg), call. = FALSE)
  }
}

check_control <- function(control) {
  if (!inherits(control, "cox_control")) {
    stop("`control` must be made by cox_control()", call. = FALSE)
  }
  control
}
