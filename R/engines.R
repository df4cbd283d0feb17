#' Engines for partitioned stream fits
#'
#' Besides a `parallel` cluster, [cox_fit_stream()] runs a partitioned fit
#' on the engines users already run: mirai daemons (local, or on Slurm, SGE,
#' PBS and LSF through mirai's own launchers) and future backends (whatever
#' [future::plan()] the session has set). Give the engine as `cluster`:
#' `cox_fit_stream(partitions, cluster = cox_engine_mirai())`.
#'
#' Partition work is then a stateless task: a task takes a partition (its
#' file paths), the coefficients, the centring, the column layout, the model
#' and its starting sums, opens and reads the partition's files itself and
#' returns its sums and results. The paths must be valid where the tasks
#' run, and mirrowfen must be installed there, in the same version. As tasks
#' keep nothing between them, each iteration reads every partition of a
#' stratum but the first and last twice (its risk-set totals, then its tie
#' groups from the sums of the partitions before it); the workers of a
#' `parallel` cluster keep what round two needs between the two rounds
#' instead and read each partition once (see `worker_memory` in
#' [cox_control()]). Each task runs on `threads_per_worker` threads of
#' [cox_control()] (one when it is `NULL`). The fit equals the one without an engine up to
#' rounding. A task that fails (a file that cannot be read, a worker that
#' died) ends the fit with an error naming its partition.
#'
#' @param compute The mirai compute profile whose daemons run the tasks
#'   (`NULL`: the default profile, as set up by [mirai::daemons()]).
#' @return An engine object, to give as `cluster` to [cox_fit_stream()].
#' @seealso [cox_fit_stream()]
#' @examples
#' \donttest{
#' if (requireNamespace("mirai", quietly = TRUE) &&
#'     requireNamespace("survival", quietly = TRUE)) {
#'   lung <- survival::lung
#'   parts <- cox_write_arrow(lung, tempfile(fileext = ".arrows"),
#'                            time = "time", status = lung$status == 2,
#'                            covariates = c("age", "sex"), partitions = 3)
#'   mirai::daemons(2)
#'   cox_fit_stream(parts, cluster = cox_engine_mirai())
#'   mirai::daemons(0)
#' }
#' }
#' @export
cox_engine_mirai <- function(compute = NULL) {
  if (!is.null(compute) && (!is.character(compute) || length(compute) != 1L ||
                            is.na(compute) || compute == "")) {
    stop("`compute` must be NULL or the name of a mirai compute profile", call. = FALSE)
  }
  if (!requireNamespace("mirai", quietly = TRUE)) {
    stop("cox_engine_mirai() needs the mirai package: install.packages(\"mirai\")",
         call. = FALSE)
  }
  structure(list(kind = "mirai", compute = compute),
            class = c("cox_engine_mirai", "cox_engine"))
}

#' @rdname cox_engine_mirai
#' @export
cox_engine_future <- function() {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("cox_engine_future() needs the future package: install.packages(\"future\")",
         call. = FALSE)
  }
  structure(list(kind = "future"), class = c("cox_engine_future", "cox_engine"))
}

is_cox_engine <- function(x) inherits(x, "cox_engine")

# Runs every call (as cluster_worker_entry() takes it) as a task of its
# own, all submitted before any is waited for; returns the answers in order.
# A task whose worker failed answers with the engine's error.
engine_run <- function(engine, calls) {
  entry <- plain_function(cluster_worker_entry)
  if (identical(engine$kind, "mirai")) {
    tasks <- lapply(calls, function(call) {
      mirai::mirai(entry(call), entry = entry, call = call, .compute = engine$compute)
    })
    lapply(tasks, function(task) {
      value <- mirai::collect_mirai(task)
      if (mirai::is_mirai_error(value)) {
        list(error = paste("the mirai task failed:", as.character(value)))
      } else if (mirai::is_error_value(value)) {
        list(error = sprintf("the mirai task failed with error value %s (its daemon may have died or be unreachable)",
                             format(unclass(value))))
      } else {
        value
      }
    })
  } else {
    tasks <- lapply(calls, function(call) {
      future::future(quote(entry(call)), substitute = FALSE,
                     globals = list(entry = entry, call = call), packages = character(0),
                     seed = NULL)
    })
    lapply(tasks, function(task) {
      tryCatch(future::value(task), error = function(e) {
        list(error = paste("the future failed:", conditionMessage(e)))
      })
    })
  }
}

# Runs `name(tag, args[[i]])` for every partition i with arguments (NULL:
# none) and returns the values in partition order, or ends the fit naming
# the first partition that failed.
engine_round <- function(session, name, args) {
  ids <- which(!vapply(args, is.null, logical(1)))
  version <- as.character(getNamespaceVersion("mirrowfen"))
  calls <- lapply(ids, function(id) {
    list(name = name, args = args[[id]], version = version,
         tag = list(label = session$labels[[id]]))
  })
  answers <- engine_run(session$engine, calls)
  out <- vector("list", length(args))
  for (k in seq_along(ids)) {
    answer <- answers[[k]]
    error <- if (!is.list(answer)) "the task gave no answer" else answer$error
    if (is.null(error) && is.list(answer$value)) error <- answer$value$error
    if (!is.null(error)) {
      stop(sprintf("%s: %s", session$labels[[ids[k]]], error), call. = FALSE)
    }
    out[ids[k]] <- list(answer$value)
  }
  out
}

# The session of a partitioned fit on an engine: the partitions' census
# reports, checked as cluster_open() checks them, and the threads of every
# task (one unless given).
engine_open <- function(engine, parts, threads_per_worker = NULL) {
  session <- new.env(parent = emptyenv())
  session$engine <- engine
  session$threads <- if (is.null(threads_per_worker)) 1L else as.integer(threads_per_worker)
  session$parts <- parts
  session$labels <- vapply(parts, `[[`, character(1), "label")
  session$stratum <- vapply(parts, `[[`, integer(1), "stratum")
  session$open <- FALSE
  reports <- engine_round(session, "engine_task_census", lapply(parts, list))
  check_part_reports(session, reports, function(id) "")
  session
}

# One round of jobs on the engine: one task per partition with a job.
engine_pass <- function(session, beta, jobs) {
  args <- lapply(seq_along(jobs), function(id) {
    if (!is.null(jobs[[id]])) list(session$parts[[id]], beta, jobs[[id]])
  })
  engine_round(session, "engine_task_pass", args)
}

# Task side: the census of one partition, and one job on it, reading its
# files from scratch.
engine_task_census <- function(tag, part) {
  worker_file_census(worker_file_openers(part$paths))
}

engine_task_pass <- function(tag, part, beta, job) {
  job$record <- NULL
  partition_job(worker_file_openers(part$paths), beta, job)
}
