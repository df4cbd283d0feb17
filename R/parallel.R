# Partitioned fits on a `parallel` cluster. The rows of a stratum, sorted by
# decreasing time, are cut into contiguous partitions between distinct times.
# One evaluation at `beta` takes two rounds over the workers: each partition's
# risk-set totals, then, from the prefix sums of the totals of the partitions
# before it (which hold the later times), its own tie groups. Only `beta`,
# the sums and the results travel; the partitions stay on their workers.

# Worker side: the partitions of the fit in progress, under the fit's key.
# Master side: the number of clustered fits started, for unique keys.
cluster_store <- new.env(parent = emptyenv())
cluster_fits <- new.env(parent = emptyenv())

# What the master sends to run a package function on a worker. Its
# environment is the base environment, so it travels as a few bytes, and a
# worker without the package, or with another version of it, answers with a
# clear error instead of computing something else.
cluster_worker_entry <- function(name, args, version) {
  if (!requireNamespace("mirrowfen", quietly = TRUE)) {
    stop("the mirrowfen package cannot be loaded on this worker; install it there",
         call. = FALSE)
  }
  here <- as.character(getNamespaceVersion("mirrowfen"))
  if (!identical(here, version)) {
    stop(sprintf("this worker has mirrowfen %s, the master %s: install the same version on every worker",
                 here, version), call. = FALSE)
  }
  do.call(get(name, envir = asNamespace("mirrowfen")), args)
}
environment(cluster_worker_entry) <- baseenv()

# parallel's clusterApply() stops reading answers at the first node that
# fails, which leaves the later nodes' answers in their sockets for the next
# call on the cluster to misread. These let a round send to every node first
# and then read every answer, whatever fails.
node_send <- function(node, name, args) {
  send <- utils::getFromNamespace("sendCall", "parallel")
  send(node, cluster_worker_entry,
       list(name, args, as.character(getNamespaceVersion("mirrowfen"))))
}
node_receive <- function(node) {
  utils::getFromNamespace("recvResult", "parallel")(node)
}

# Runs `name(args[[i]])` on the session's i-th worker, all at once. Returns
# the answers, or ends the fit naming the partitions of a worker that could
# not be reached or died. Every answer is read before returning, even on an
# interrupt, so no worker is left with an unread answer.
cluster_round <- function(session, name, args) {
  workers <- session$workers
  failures <- character(length(workers))
  answers <- vector("list", length(workers))
  pending <- integer(0)
  lose <- function(i, e) {
    failures[i] <<- conditionMessage(e)
    session$dead[workers[i]] <- TRUE
    NULL
  }
  on.exit(for (i in pending) {
    tryCatch(node_receive(session$cluster[[workers[i]]]),
             error = function(e) lose(i, e))
  })
  for (i in seq_along(workers)) {
    sent <- tryCatch({
      node_send(session$cluster[[workers[i]]], name, args[[i]])
      TRUE
    }, error = function(e) {
      lose(i, e)
      FALSE
    })
    if (sent) pending <- c(pending, i)
  }
  while (length(pending)) {
    i <- pending[1L]
    answer <- tryCatch(node_receive(session$cluster[[workers[i]]]),
                       error = function(e) lose(i, e))
    pending <- pending[-1L]
    if (inherits(answer, "try-error")) {
      failures[i] <- trimws(as.character(answer))
    } else if (!nzchar(failures[i])) {
      answers[i] <- list(answer)
    }
  }
  lost <- which(nzchar(failures))
  if (length(lost)) {
    i <- lost[1L]
    ids <- session$by_worker[[i]]
    stop(sprintf("worker %d (%s) failed: %s", workers[i],
                 cluster_part_list(session, ids), failures[i]), call. = FALSE)
  }
  answers
}

cluster_part_list <- function(session, ids) {
  paste(vapply(ids, function(id) session$labels[[id]], character(1)),
        collapse = ", ")
}

# Sends every worker its partitions once and checks what comes back: each
# partition's covariate names, and its first and last time, so that partitions that split a tie group or run out of order are
# refused before any evaluation. `parts` is a list of partitions, each with
# `stratum` (its number), `label` and either `paths` or `rows`.
cluster_open <- function(cluster, parts, batch_rows) {
  check_cluster(cluster)
  workers_all <- seq_along(cluster)
  owner <- (seq_along(parts) - 1L) %% length(workers_all) + 1L
  workers <- sort(unique(owner))
  session <- new.env(parent = emptyenv())
  session$cluster <- cluster
  cluster_fits$count <- (if (is.null(cluster_fits$count)) 0 else cluster_fits$count) + 1
  session$key <- sprintf("fit-%d-%.0f-%.0f", Sys.getpid(), cluster_fits$count,
                         as.numeric(Sys.time()) * 1e6)
  session$workers <- workers
  session$by_worker <- lapply(workers, function(w) which(owner == w))
  session$labels <- vapply(parts, `[[`, character(1), "label")
  session$stratum <- vapply(parts, `[[`, integer(1), "stratum")
  session$dead <- logical(length(cluster))
  session$open <- TRUE
  opened <- FALSE
  on.exit(if (!opened) cluster_close(session))
  args <- lapply(session$by_worker, function(ids) {
    list(session$key, lapply(ids, function(id) c(parts[[id]], id = id)),
         batch_rows)
  })
  answers <- cluster_round(session, "cluster_worker_setup", args)
  reports <- vector("list", length(parts))
  for (i in seq_along(answers)) reports[session$by_worker[[i]]] <- answers[[i]]

  for (id in seq_along(parts)) {
    if (!is.null(reports[[id]]$error)) {
      stop(sprintf("%s on worker %d: %s", session$labels[[id]], owner[id],
                   reports[[id]]$error), call. = FALSE)
    }
  }
  names_first <- reports[[1L]]$names
  for (id in seq_along(parts)[-1L]) {
    if (!identical(reports[[id]]$names, names_first)) {
      stop(sprintf("every partition must have the same covariates; %s has %s, %s has %s",
                   session$labels[[1L]], paste(names_first, collapse = ", "),
                   session$labels[[id]],
                   paste(reports[[id]]$names, collapse = ", ")), call. = FALSE)
    }
  }
  check_partition_order(reports, session$labels, session$stratum)
  session$names <- names_first
  session$reports <- reports
  opened <- TRUE
  session
}

# Consecutive non-empty partitions of a stratum must meet between two distinct
# times: the later partition's first time strictly below the earlier one's last.
check_partition_order <- function(reports, labels, stratum) {
  for (s in unique(stratum)) {
    ids <- which(stratum == s)
    ids <- ids[vapply(reports[ids], function(r) r$n > 0, logical(1))]
    for (k in seq_along(ids)[-1L]) {
      before <- ids[k - 1L]
      after <- ids[k]
      last <- reports[[before]]$last
      first <- reports[[after]]$first
      if (is.na(last) || is.na(first) || first < last) next
      if (first == last) {
        stop(sprintf("%s ends at time %s and %s starts at the same time: partitions must not split a tie group (cox_write_arrow(partitions = ) writes them so)",
                     labels[[before]], format(last, digits = 15),
                     labels[[after]]), call. = FALSE)
      }
      stop(sprintf("%s ends at time %s, below the first time %s of %s: partitions must come in decreasing time order",
                   labels[[before]], format(last, digits = 15),
                   format(first, digits = 15), labels[[after]]), call. = FALSE)
    }
  }
}

# Removes the fit's partitions from every worker still reachable. Runs on
# every exit of a clustered fit, failures included.
cluster_close <- function(session) {
  if (!isTRUE(session$open)) return(invisible())
  session$open <- FALSE
  alive <- !session$dead[session$workers]
  session$by_worker <- session$by_worker[alive]
  session$workers <- session$workers[alive]
  if (length(session$workers)) {
    args <- rep(list(list(session$key)), length(session$workers))
    tryCatch(cluster_round(session, "cluster_worker_forget", args),
             error = function(e) NULL)
  }
  invisible()
}

# The arguments of one round for each worker: the fit's key, `beta` and the
# jobs of the worker's partitions.
worker_jobs <- function(session, beta, jobs) {
  lapply(session$by_worker, function(held) list(session$key, beta, jobs[held]))
}

# Puts the workers' per-partition answers back in partition order; a
# partition that failed on its worker ends the fit with its name.
cluster_collect <- function(session, answers) {
  out <- vector("list", length(session$labels))
  for (i in seq_along(answers)) {
    ids <- session$by_worker[[i]]
    for (k in seq_along(ids)) {
      answer <- answers[[i]][[k]]
      if (!is.null(answer$error)) {
        stop(sprintf("%s on worker %d: %s", session$labels[[ids[k]]],
                     session$workers[i], answer$error), call. = FALSE)
      }
      out[ids[k]] <- list(answer)
    }
  }
  out
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "cluster") || !length(cluster)) {
    stop("`cluster` must be a cluster made by parallel::makeCluster()",
         call. = FALSE)
  }
}

# Row ranges of `partitions` contiguous pieces of rows sorted by time, cut at
# the first change of time at or after each even share, so that no tie group
# is split. Pieces are empty when there are fewer distinct times than pieces.
partition_rows <- function(time, partitions) {
  n <- length(time)
  group_starts <- c(if (n) 1L, which(time[-1L] != time[-n]) + 1L)
  ideal <- ceiling(n * seq_len(partitions - 1L) / partitions) + 1L
  found <- findInterval(ideal - 1L, group_starts) + 1L
  cuts <- c(group_starts, n + 1L)[pmin(found, length(group_starts) + 1L)]
  bounds <- c(1L, cuts, n + 1L)
  lapply(seq_len(partitions), function(q) {
    seq.int(bounds[q], length.out = bounds[q + 1L] - bounds[q])
  })
}

# A source for a clustered stream fit: a character vector (one partition), a
# list of character vectors (the partitions of one stratum, in decreasing
# time order), or a named list of either (one stratum each).
cluster_file_parts <- function(source) {
  wrong <- function() {
    stop("with `cluster`, `source` must be a list of partitions, each a character vector of Arrow IPC stream files (paths valid on the workers), or a named list of such lists, one per stratum",
         call. = FALSE)
  }
  as_partitions <- function(one) {
    if (is.character(one)) one <- list(one)
    if (!is.list(one) || is.data.frame(one) || !length(one) ||
        !all(vapply(one, function(paths) {
          is.character(paths) && length(paths) > 0L && !anyNA(paths)
        }, logical(1)))) {
      wrong()
    }
    one
  }
  named <- is.list(source) && !is.data.frame(source) && !is.null(names(source))
  if (named) {
    labels <- names(source)
    if (anyNA(labels) || any(labels == "") || anyDuplicated(labels)) {
      stop("a named list `source` holds one stratum each and must have unique, non-empty names",
           call. = FALSE)
    }
    strata <- lapply(source, as_partitions)
  } else {
    strata <- list(as_partitions(source))
  }
  parts <- list()
  for (s in seq_along(strata)) {
    for (q in seq_along(strata[[s]])) {
      paths <- strata[[s]][[q]]
      here <- file.exists(paths)
      paths[here] <- normalizePath(paths[here])
      label <- if (named) {
        sprintf("partition %d of stratum `%s`", q, names(source)[s])
      } else {
        sprintf("partition %d", q)
      }
      parts[[length(parts) + 1L]] <- list(stratum = s, label = label,
                                          paths = paths)
    }
  }
  list(parts = parts, strata = if (named) names(source))
}

# The sorted, centred blocks of an in-memory fit, each cut into `partitions`.
cluster_block_parts <- function(blocks, partitions) {
  parts <- list()
  for (s in seq_along(blocks)) {
    block <- blocks[[s]]
    pieces <- partition_rows(block$time, partitions)
    for (q in seq_along(pieces)) {
      rows <- pieces[[q]]
      label <- if (length(blocks) > 1L) {
        sprintf("partition %d of stratum %d", q, s)
      } else {
        sprintf("partition %d", q)
      }
      parts[[length(parts) + 1L]] <- list(
        stratum = s, label = label,
        rows = list(time = block$time[rows], status = block$status[rows],
                    x = block$x[rows, , drop = FALSE]))
    }
  }
  parts
}

# Worker side. Keeps the partitions of one fit: a worker serves one master,
# which runs one fit at a time, so whatever an interrupted earlier fit left is
# dropped here.
cluster_worker_setup <- function(key, parts, batch_rows) {
  rm(list = ls(cluster_store, all.names = TRUE), envir = cluster_store)
  held <- vector("list", length(parts))
  reports <- vector("list", length(parts))
  for (k in seq_along(parts)) {
    part <- parts[[k]]
    reports[[k]] <- tryCatch({
      if (is.null(part$rows)) {
        held[[k]] <- worker_file_openers(part$paths)
        worker_file_census(held[[k]])
      } else {
        rows <- part$rows
        held[[k]] <- worker_row_openers(rows, batch_rows)
        n <- as.double(length(rows$time))
        list(names = paste0("x", seq_len(ncol(rows$x))), n = n,
             first = if (n) rows$time[1L] else NA_real_,
             last = if (n) rows$time[n] else NA_real_)
      }
    }, error = function(e) list(error = conditionMessage(e)))
  }
  assign(key, held, envir = cluster_store)
  reports
}

# Rows shipped by the master are held as Arrow batches, built once, as a
# source of one stream.
worker_row_openers <- function(rows, batch_rows) {
  p <- ncol(rows$x)
  typed <- cox_typed_frame(rows$time, rows$status, rows$x,
                           c("time", "status", paste0("x", seq_len(p))))
  batches <- cox_batches(typed, batch_rows)
  schema <- nanoarrow::infer_nanoarrow_schema(typed)
  rm(rows, typed)
  entry <- list(label = "partition", verify = NULL, open = function() {
    nanoarrow::basic_array_stream(batches, schema, validate = FALSE)
  })
  list(label = "partition", count = 1, streams = function() list(entry))
}

# The paths must be valid here, on the worker, which may be another machine.
worker_file_openers <- function(paths) {
  unreadable <- paths[file.exists(paths) & file.access(paths, 4L) != 0L]
  if (length(unreadable)) {
    stop(sprintf("file not readable: %s", paste(unreadable, collapse = ", ")),
         call. = FALSE)
  }
  cox_file_source(paths)
}

# One job per held partition: NULL for nothing, an empty list for its
# risk-set totals at `beta`, or `start` (starting sums) for its evaluation,
# which also returns its final sums.
cluster_worker_pass <- function(key, beta, jobs) {
  held <- cluster_store[[key]]
  if (is.null(held)) {
    stop("this worker no longer holds the partitions of the fit", call. = FALSE)
  }
  lapply(seq_along(held), function(k) {
    job <- jobs[[k]]
    if (is.null(job)) return(NULL)
    tryCatch(partition_job(held[[k]], beta, job),
             error = function(e) list(error = conditionMessage(e)))
  })
}

cluster_worker_forget <- function(key) {
  if (exists(key, envir = cluster_store, inherits = FALSE)) {
    rm(list = key, envir = cluster_store)
  }
  invisible(TRUE)
}
