#' Fit a Cox model out of core, over Arrow streams
#'
#' The same fit as [cox_fit()], reading the rows again on every Newton
#' iteration, so that the data never have to fit in memory. The columns are
#' taken by position: time, status (0 censored, 1 an event; any other value
#' is refused), then the covariates, whose names become the coefficient
#' names. Every stream of a source must have the same column names and types.
#' The rows must come in non-increasing time order across the whole source;
#' [cox_write_arrow()] prepares files that way. A first pass (the census)
#' counts the rows and events, takes the covariate means and checks every
#' row: finite times in order, statuses 0 or 1, finite covariates, no nulls,
#' and files that end with the Arrow end-of-stream marker. Every later pass
#' checks the rows again and must see the rows that the census saw (a
#' function source that returns other rows is refused). Covariates are
#' centred at their means and the risk weights kept relative to the largest
#' linear predictor, so covariates far from zero (calendar years, doses,
#' dates in seconds) fit as they do in memory.
#'
#' Files are read natively (by nanoarrow's C IPC decoder, compiled into
#' the package), which checks every message's framing as it reads and
#' refuses a file cut short or corrupt, or in the Arrow IPC file format,
#' naming the file; compressed files (`.gz`, `.bz2`, `.zip`) are read
#' through R connections after a framing check.
#'
#' @param source One of
#'   * a character vector of Arrow IPC stream files, read in the given order,
#'     one file at a time and batch by batch;
#'   * a function without arguments that returns, on each call, a fresh
#'     stream or a list of streams (anything that
#'     [nanoarrow::as_nanoarrow_array_stream()] accepts);
#'   * a character vector of Parquet files (ending in `.parquet`), or a folder
#'     of them (in name order), read one row group at a time (only the columns
#'     used), so that memory follows the largest row group. Files of plain
#'     DOUBLE and INT32 columns, uncompressed or Snappy-compressed, in version 1
#'     data pages (what most writers write by default), are decoded natively on
#'     every pass, about as fast as Arrow IPC files and with nothing written to
#'     disk (memory: two row groups). Other files are read with the nanoparquet
#'     package, where processes can be forked by up to four background R
#'     processes while the session checks the rows; the first pass over such a
#'     file sorted by decreasing time (the check of its rows) also writes what
#'     it reads to temporary Arrow IPC files, which the later passes and the
#'     methods after the fit read instead (disk: about 8 bytes per value, 4 for
#'     a 32-bit status; removed with the fit or at the end of the R session, and
#'     at once when that pass fails or is interrupted). A file changed since
#'     the first pass is read again, so that a changed source is refused as for
#'     other files;
#'   * a data.frame (a tibble or a data.table too), exported in batches of
#'     `batch_rows` rows; rows with
#'     missing values are dropped with a message, rows are sorted by
#'     decreasing time and the status must be 0 or 1;
#'   * a query on a database connection, from [cox_query()], whose columns
#'     are named by `time`, `status`, `covariates` and `strata`;
#'   * an object that nanoarrow::as_nanoarrow_array_stream() reads, such as
#'     an arrow Table, Dataset or RecordBatchReader (when the arrow package is
#'     installed), read again on every pass; a stream, which can be read once
#'     only (a nanoarrow stream, a RecordBatchReader), is first copied, sorted
#'     by decreasing time, into temporary Arrow IPC files, with a message;
#'   * a named list of such sources, one per stratum, for a stratified model.
#'
#'   A stream that holds missing values (nulls) is refused. With `cluster`,
#'   a list of partitions (see `cluster`).
#'
#'   A source whose rows do not come in decreasing time order is sorted out
#'   of core, with a message: its rows are read in runs of about 64 MB,
#'   each sorted in memory and written to a temporary file, and the runs are
#'   merged all at once (in levels beyond 256 runs), a block of each at a
#'   time, into sorted files of `batch_rows` rows that the fit then
#'   reads, so that memory does not grow with the number of rows. The sort is
#'   stable: tied times keep the order in which they were read. Those files are removed when the fit (which
#'   keeps them for the methods that read its source again) is garbage
#'   collected, or at the end of the R session; with `keep_sorted`, they are
#'   kept.
#'
#'   `source` may also be a formula `Surv(time, status) ~ x1 + x2 +
#'   strata(site)` naming plain numeric columns (no transformations, no
#'   interactions), with the data source as the second argument.
#' @param init Starting coefficients; zeros when `NULL`. A start so extreme that the
#'   information is singular there but not at zero (the risk scores cannot tell
#'   the columns apart) is refused rather than fitted with NA coefficients.
#' @param control Iteration settings from [cox_control()].
#' @param progress Whether to report progress through the cli package: a
#'   line per iteration (iteration, log-likelihood, step length), and a
#'   progress bar over the rows of each pass over the source (the checking
#'   pass, an out-of-core sort, every evaluation pass), which cli shows only
#'   once the pass has run for a while (two seconds by default, see
#'   [cli::cli_progress_bar()]). The bar advances after every stream or
#'   batch. With `cluster`, the workers read the rows and only the
#'   iteration lines are shown. By default on in interactive sessions only;
#'   the results are the same either way.
#' @param batch_rows Rows per Arrow batch when `source` holds data frames.
#' @param cluster Optional cluster from [parallel::makeCluster()] (PSOCK
#'   workers on this or other machines, or a fork cluster) with mirrowfen
#'   installed on every worker, or an engine from [cox_engine_mirai()] or
#'   [cox_engine_future()]. `source` is then a list of partitions, each a
#'   character vector of Arrow IPC stream files, in decreasing time order and
#'   split between distinct times, as [cox_write_arrow()] writes them with
#'   `partitions`; or a named list of such lists, one per stratum. The paths
#'   must be valid on the workers, which read them. Partitions are assigned to
#'   the workers of a cluster in turn, once. Each iteration has two rounds:
#'   every partition's risk-set totals, then its tie groups from the sums of
#'   the partitions before it. A cluster's workers keep what round two needs
#'   (its rows, or the sums at each event time of counting-process data,
#'   within `worker_memory` of [cox_control()]), so that each partition is read
#'   once per iteration; engines run stateless tasks, which read a partition in
#'   both rounds. Each worker runs its passes on `threads_per_worker` threads
#'   of [cox_control()] (by default, its machine's threads shared among
#'   the workers on it), with the same bits for any number of threads.
#'   Only the coefficients and sums of size p x p per partition are
#'   exchanged. The fit equals the one without a cluster up to rounding.
#'   Partitions that cannot be read, that split a tie group or that come out
#'   of order, and workers that die, end the fit with an error naming the
#'   partition.
#' @param ties The handling of tied event times: `"efron"` or `"breslow"`.
#'   Case weight, offset and cluster id columns are those that
#'   [cox_write_arrow()] recorded in the files' metadata; they are fitted as
#'   `coxph()` fits `weights`, `offset()` and `cluster()` terms, also with
#'   `cluster`. So is a start time column (counting-process data,
#'   `Surv(start, time, status)`, from `cox_write_arrow(start = )`): each such
#'   file is read in step with its companion file, the same rows sorted by
#'   start time, so that rows leave the risk sets as the sweep passes their
#'   start; both must hold the same rows (the fit stops otherwise, naming
#'   them), and a stratum is one such file, or with `cluster` the partitions
#'   that `cox_write_arrow(start = , partitions = )` writes (each partition's
#'   companion holds the rows whose start lies in its range of times; over
#'   the stratum they must hold the rows of its files). The robust variance,
#'   curves, concordance and residuals after the fit read both files in step
#'   again; after a fit on a `cluster`, a stratum's partition files are read
#'   one after the other as its one file, and their companions one after the
#'   other as its companion (the ranges of times run down in partition
#'   order, so these are its rows by decreasing start).
#' @param robust Whether `var` is the robust (sandwich) variance, as
#'   `coxph()` computes it: the weighted dfbeta residuals summed within the
#'   clusters of the source's cluster id column (each row its own cluster
#'   without one). The model-based variance is then kept as `naive.var`, the
#'   Wald test uses the robust variance and `rscore` holds the robust score
#'   test, as for [cox_fit()]. `NULL` (the default) means `TRUE` with a
#'   cluster id column or case weights that are not whole numbers, as in
#'   `coxph()`; a cluster column with `robust = FALSE` is ignored, with a
#'   warning. The robust variance takes four more passes over the source: at
#'   the fitted and at the initial coefficients, a pass that records each tie
#'   group's hazard and covariate means (3p + 3 numbers per distinct time of a
#'   stratum, and 2p + 2 more for their running sums during the next pass),
#'   then a pass that sums every row's score residual by cluster (p numbers
#'   per cluster). At most 2^27 / p clusters (1 GiB of sums) are allowed; more
#'   are refused. For start-stop data, that pass reads the file sorted by stop
#'   time alone: a row's residual takes the sums over the event times in its
#'   own (start, stop], the difference of the running sums at its stop and at
#'   its start (found among the recorded times by binary search), kept with
#'   their rounding errors so that the difference keeps its digits. As
#'   `coxph()`, `robust = TRUE` on start-stop data needs a cluster id column
#'   (a row is a piece of a subject's follow-up); case weights that are not
#'   whole numbers give each row its own cluster. With `cluster`, these passes
#'   read the partition files on this machine, which must be able to read
#'   them.
#' @param time,status,covariates Columns by name: the follow-up time, the
#'   status and the covariates (by default, every other column but `strata`).
#'   By default (all `NULL`), the columns are taken by position. A missing
#'   column, or a name that several columns carry, is an error naming it and
#'   the file. Arrow IPC files (not compressed) are read natively as they are
#'   by position, checking the values of the named columns only, so that the
#'   others may hold text or missing values. Column roles recorded by
#'   [cox_write_arrow()] are then ignored (weights and offset are then named
#'   by `weights` and `offset`), and files of start-stop rows (with a start
#'   column and a companion file) refused. Query sources ([cox_query()]) need
#'   `time`, `status` and `covariates`.
#' @param strata Optional name of a stratum column: the rows are split by its
#'   values (one stratum each, labelled as `strata()` labels them: "sex=1", or a
#'   text value alone) and, unless `source` is a
#'   data frame, every stratum is sorted out of core as above, with a
#'   message, whether or not the rows were in time order.
#' @param weights,offset Optional names of a case weight column and an
#'   offset column, with `time` and `status`, on every kind of source (files,
#'   Parquet, queries, data frames, streams): fitted as `coxph()` fits
#'   `weights` and an `offset()` term, as when [cox_write_arrow()] recorded
#'   them. Weights must be positive and finite, offsets finite.
#' @param keep_sorted Optional folder in which the sorted copy of a source
#'   that needs sorting is written and kept (in a new folder inside it,
#'   named in the message), so that later fits can read it directly.
#' @return An object of class `"cox_fit"`, as from [cox_fit()] but without
#'  `terms` and per-row values. It keeps its source (files are read again, a
#'  function source is called again, a data frame's Arrow batches are kept),
#'  so that [survival::survfit()], [cox_basehaz()], [survival::concordance()],
#'  [cox_residuals_stream()], [cox_zph()], `anova()` and `summary()` can read
#'  the rows once more; `predict()`
#'  needs `newdata` and uses the coefficients alone.
#' @seealso [cox_write_arrow()], [cox_eval_stream()]
#' @examples
#' \donttest{
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   lung <- survival::lung
#'   path <- cox_write_arrow(lung, tempfile(fileext = ".arrows"),
#'                           time = "time", status = lung$status == 2,
#'                           covariates = c("age", "sex"))
#'   cox_fit_stream(path)
#'
#'   # Columns by name, or the same by a formula.
#'   cox_fit_stream(path, time = "time", status = "status",
#'                  covariates = c("age", "sex"))
#'   cox_fit_stream(survival::Surv(time, status) ~ age + sex, path)
#'
#'   # The same fit on two local workers, over three partitions.
#'   parts <- cox_write_arrow(lung, tempfile(fileext = ".arrows"),
#'                            time = "time", status = lung$status == 2,
#'                            covariates = c("age", "sex"), partitions = 3)
#'   cl <- parallel::makeCluster(2)
#'   cox_fit_stream(parts, cluster = cl)
#'   parallel::stopCluster(cl)
#' }
#' }
#' @export
cox_fit_stream <- function(source, init = NULL, control = cox_control(),
                           progress = interactive(), batch_rows = 65536,
                           cluster = NULL, ties = c("efron", "breslow"),
                           robust = NULL, time = NULL, status = NULL,
                           covariates = NULL, strata = NULL, keep_sorted = NULL,
                           weights = NULL, offset = NULL) {
  if (!missing(source) && inherits(source, "formula")) {
    return(formula_call(sys.call(), parent.frame(), cox_fit_stream))
  }
  call <- match.call()
  if (missing(source)) stop("`source` is missing", call. = FALSE)
  columns <- cox_columns(time, status, covariates, strata, weights, offset)
  keep_sorted <- check_keep_sorted(keep_sorted)
  ties <- check_stream_ties(ties)
  check_robust(robust)
  control <- check_control(control)
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    stop("`progress` must be TRUE or FALSE", call. = FALSE)
  }
  batch_rows <- check_count(batch_rows, "batch_rows")
  if (is.null(cluster)) {
    strata <- cox_sources(source, batch_rows, columns, keep_sorted, progress)
    ready <- census_sorting(strata, ties, batch_rows, keep_sorted, progress)
    strata <- ready$strata
    census <- ready$census
    covariates <- census$covariates
    p <- length(covariates)
    init <- check_init(init, p)
    evaluate <- cox_stream_eval(strata, census, progress, threads = control$threads)
    stratum_names <- if (is.null(attr(strata, "labels"))) names(strata) else attr(strata, "labels")
    fit_source <- list(strata = strata, columns = census$columns,
                       reports = census$reports, model = census$model)
  } else {
    if (inherits(source, "cox_query")) {
      stop("with `cluster`, `source` must be partitions of Arrow IPC files; a query source is read on this machine: leave out `cluster`",
           call. = FALSE)
    }
    if (!is.null(columns)) {
      stop("clustered fits read partitions as cox_write_arrow() writes them: leave out `time`, `status`, `covariates` and `strata`",
           call. = FALSE)
    }
    check_cluster(cluster, engines = TRUE)
    partitioned <- cluster_file_parts(source)
    if (is_cox_engine(cluster)) {
      session <- engine_open(cluster, partitioned$parts, control$threads_per_worker)
    } else {
      session <- cluster_open(cluster, partitioned$parts, batch_rows, control$threads,
                              control$threads_per_worker)
      on.exit(cluster_close(session), add = TRUE)
    }
    covariates <- session$names
    p <- length(covariates)
    init <- check_init(init, p)
    census <- cluster_census(session, partitioned$strata, ties)
    census$reports <- session$reports
    evaluate <- cluster_eval(session, p, center = census$means,
                             columns = census$columns, model = census$model,
                             weight_total = census$weight_total,
                             memory = control$worker_memory)
    stratum_names <- partitioned$strata
    fit_source <- partition_source(partitioned, session, census)
  }
  cluster_name <- if (isTRUE(census$model$cluster)) {
    census$columns$names[model_column(census$model, p, "cluster")]
  }
  if (isTRUE(robust) && isTRUE(census$model$start) && is.null(cluster_name)) {
    # A start-stop row is a piece of a subject's follow-up, not a subject:
    # the sandwich must sum each subject's rows.
    stop("`robust` = TRUE with start-stop data needs a cluster id column naming each subject's rows (cox_write_arrow(cluster = )), as coxph() needs one of cluster or id",
         call. = FALSE)
  }
  robust <- stream_robust_choice(robust, census, cluster_name)
  score_at <- NULL
  if (robust) {
    if (!is.null(fit_source$unreadable)) {
      stop(sprintf("robust variances of fits on a `cluster` read the partition files again on this machine, but %s: set `robust` = FALSE or fit without `cluster`",
                   fit_source$unreadable), call. = FALSE)
    }
    score_at <- function(beta, skip_offset) {
      stream_score_sums(fit_source$strata, fit_source$reports, census$columns,
                        census$model, census$means, beta, skip_offset,
                        partial = isTRUE(fit_source$partial_check))
    }
    # First, so that too many clusters are refused before the iterations.
    score0 <- score_at(init, skip_offset = TRUE)
  }
  trace <- if (progress) iteration_line
  raw <- cox_newton(evaluate, init, control, trace)
  fit <- cox_fit_object(raw, init, covariates, control, n = census$n,
                        nevent = census$nevent,
                        means = reported_means(census$means, census$reports),
                        call = call)
  if (!is.null(stratum_names)) {
    fit$strata <- structure(as.integer(census$n_by_stratum),
                            names = stratum_names)
  }
  fit$method <- ties
  model <- census$model
  if (isTRUE(model$weights) || isTRUE(model$offset)) {
    # The columns of the source that hold them, as the methods after the fit
    # need to know (coxph keeps the values themselves).
    fit$weights <- if (model$weights) census$columns$names[p + 3L]
    fit$offset <- if (model$offset) census$columns$names[p + 3L + model$weights]
  }
  # Start-stop data: the start time column, which the methods after the fit
  # look for to refuse what they do not handle.
  if (isTRUE(model$start)) fit$start <- census$columns$names[model_column(model, p, "start")]
  fit$source <- fit_source
  if (robust) {
    fit <- stream_robust_variance(fit, score_at, score0, control)
    if (!is.null(cluster_name)) fit$cluster_term <- as.name(cluster_name)
  }
  fit
}

# A clustered fit's partitions read in a row on this machine, one source per
# stratum, for the methods that read the source again; or why they can't be.
partition_source <- function(partitioned, session, census) {
  paths <- lapply(partitioned$parts, `[[`, "paths")
  here <- file.exists(unlist(paths))
  if (!all(here)) {
    return(list(unreadable = sprintf(
      "the partition files are not all readable on this machine (e.g. %s)",
      unlist(paths)[!here][1L])))
  }
  labels <- lapply(partitioned$parts, `[[`, "label")
  strata <- lapply(split(seq_along(paths), session$stratum), function(ids) {
    if (isTRUE(census$model$start)) {
      chained_partitions(unlist(paths[ids]), unlist(labels[ids]))
    } else {
      cox_file_source(unlist(paths[ids]), "`source`")
    }
  })
  reports <- lapply(split(session$reports, session$stratum), function(r) {
    list(rows = sum(vapply(r, `[[`, double(1), "rows")),
         events = sum(vapply(r, `[[`, double(1), "events")))
  })
  list(strata = unname(strata), columns = census$columns, reports = unname(reports),
       model = census$model, partial_check = TRUE)
}

# The partitions of a stratum of start-stop rows (one file each, `labels`
# naming them) read as one file with its companion: their files one after
# the other hold the stratum's rows by decreasing stop, and their companions
# one after the other its rows by decreasing start, as each companion holds
# the rows whose start lies in its partition's range and the ranges run down
# in partition order. The pass checks both orders, and that the companions
# hold the files' rows, as for one file.
chained_partitions <- function(paths, labels) {
  entries <- Map(function(path, label) cox_file_source(path, label)$streams()[[1L]],
                 paths, labels)
  names(entries) <- NULL
  label <- paste(labels, collapse = ", ")
  # Each file's companion, as its metadata names it when the file is opened.
  companions <- NULL
  chained <- list(label = label, verify = NULL, open = function() {
    streams <- lapply(entries, function(entry) entry$open())
    companions <<- vapply(seq_along(streams), function(q) {
      name <- streams[[q]]$get_schema()$metadata[[companion_key]]
      if (is.null(name)) {
        stop(sprintf("%s does not name the companion file of its start-stop rows (the rows sorted by start time) in its metadata: write the partitions again with cox_write_arrow(start = , partitions = )",
                     entries[[q]]$label), call. = FALSE)
      }
      as.character(name)
    }, character(1))
    chain_streams(streams, vapply(entries, `[[`, character(1), "label"))
  }, companion = function(name) {
    leaving <- Map(function(entry, name) entry$companion(name), entries, companions)
    list(label = sprintf("the companions of %s", label), verify = NULL, open = function() {
      chain_streams(lapply(leaving, function(entry) entry$open()),
                    vapply(leaving, `[[`, character(1), "label"))
    })
  })
  list(label = label, count = 1, streams = function() list(chained))
}

check_stream_ties <- function(ties) {
  if (!is.character(ties) || length(ties) < 1L || anyNA(ties) ||
      !ties[1L] %in% c("efron", "breslow")) {
    stop("`ties` must be \"efron\" or \"breslow\"", call. = FALSE)
  }
  ties[1L]
}

