# Partitioned fits on a `parallel` cluster. The rows of a stratum, sorted by
# decreasing time, are cut into contiguous partitions between distinct times.
# One evaluation at `beta` takes two rounds over the workers: each partition's
# risk-set totals, then, from the prefix sums of the totals of the partitions
# before it (which hold the later times), its own tie groups. Only `beta`,
# the sums and the results travel; the partitions stay on their workers.

# Worker side: the partitions of the fit in progress, under the fit's key, and
# the token that tells this worker process from any other.
# Master side: the number of clustered fits started, for unique keys.
cluster_store <- new.env(parent = emptyenv())
cluster_process <- new.env(parent = emptyenv())
cluster_fits <- new.env(parent = emptyenv())

# What the master sends to run a package function on a worker. Its
# environment is the base environment, so it travels as a few bytes, and a
# worker without the package, or with another version of it, answers with a
# clear error instead of computing something else. Every answer carries the
# call's tag back, and a failure is an answer too: the worker loop of
# `parallel` then never has an error to report in place of a value.
cluster_worker_entry <- function(call) {
  tryCatch({
    if (!requireNamespace("mirrowfen", quietly = TRUE)) {
      stop("the mirrowfen package cannot be loaded on this worker; install it there",
           call. = FALSE)
    }
    here <- as.character(getNamespaceVersion("mirrowfen"))
    if (!identical(here, call$version)) {
      stop(sprintf("this worker has mirrowfen %s, the master %s: install the same version on every worker",
                   here, call$version), call. = FALSE)
    }
    value <- do.call(get(call$name, envir = asNamespace("mirrowfen")),
                     c(list(call$tag), call$args))
    list(tag = call$tag, value = value)
  }, error = function(e) list(tag = call$tag, error = conditionMessage(e)))
}
environment(cluster_worker_entry) <- baseenv()

# Answers nothing: the worker loop of `parallel` sends no value for a call
# that signals an interrupt. Reading an answer left unread by a round that
# was cut short needs a call, and this one leaves none behind in its place.
cluster_worker_skip <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "skip", call = NULL)))
  NULL
}
environment(cluster_worker_skip) <- baseenv()

# A function as it travels to a worker: without its byte code, a call is a
# message small enough to be written in one piece, which an interrupt on the
# master cannot cut in two (a message cut in two ends the worker).
plain_function <- function(f) {
  as.function(c(formals(f), body(f)), envir = baseenv())
}

# Every call carries the master's identity and a number that grows with each
# call, besides the fit's key, the round and the partitions it is for.
cluster_tag <- function(session, worker, ids) {
  if (is.null(cluster_fits$master)) {
    cluster_fits$master <- sprintf("%s:%d:%.0f", Sys.info()[["nodename"]],
                                   Sys.getpid(), as.numeric(Sys.time()) * 1e6)
    cluster_fits$calls <- 0
  }
  cluster_fits$calls <- cluster_fits$calls + 1
  list(master = cluster_fits$master, call = cluster_fits$calls,
       key = session$key, round = session$round, worker = worker, ids = ids)
}

# An answer to an earlier call of this master, left unread when an interrupt
# or a failure cut a round short.
earlier_answer <- function(answer, tag) {
  is.list(answer) && is.list(answer$tag) &&
    identical(answer$tag$master, tag$master) &&
    is.numeric(answer$tag$call) && length(answer$tag$call) == 1L &&
    answer$tag$call < tag$call
}

# Reads past the answers a worker still owed to earlier calls until the one
# to the call tagged `tag`, which the worker is then known to have sent.
catch_up <- function(session, worker, answer, tag) {
  while (earlier_answer(answer, tag)) {
    answer <- suspendInterrupts(parallel::clusterCall(
      session$cluster[worker], plain_function(cluster_worker_skip))[[1L]])
  }
  answer
}

# Runs `name(tag, args[[i]])` on the session's i-th worker, on all of them at
# once, and returns the values in worker order, or ends the fit naming the
# worker and its partitions. Each call is tagged, and each answer must echo
# its call's tag: answers that an interrupted round left unread are read
# past, and any other answer to another call is an error, never used.
cluster_round <- function(session, name, args) {
  workers <- session$workers
  session$round <- session$round + 1L
  version <- as.character(getNamespaceVersion("mirrowfen"))
  tags <- lapply(seq_along(workers), function(i) {
    cluster_tag(session, workers[i], session$by_worker[[i]])
  })
  calls <- lapply(seq_along(workers), function(i) {
    list(name = name, args = args[[i]], version = version, tag = tags[[i]])
  })
  answers <- suspendInterrupts(tryCatch(
    parallel::clusterApply(session$cluster[workers], calls,
                           plain_function(cluster_worker_entry)),
    error = function(e) e))
  if (inherits(answers, "error")) cluster_lost(session, conditionMessage(answers))
  for (i in seq_along(workers)) {
    answer <- tryCatch(catch_up(session, workers[i], answers[[i]], tags[[i]]),
                       error = function(e) e)
    if (inherits(answer, "error")) {
      session$dead[workers[i]] <- TRUE
      answer <- list(tag = tags[[i]], error = conditionMessage(answer))
    }
    answers[i] <- list(answer)
  }
  stale <- which(!vapply(seq_along(workers), function(i) {
    is.list(answers[[i]]) && identical(answers[[i]]$tag, tags[[i]])
  }, logical(1)))
  session$dead[workers[stale]] <- TRUE
  if (length(stale)) {
    i <- stale[1L]
    stop(sprintf("worker %d (%s) sent an answer to another call than the one it was sent: it is not a worker process of its own (a cluster whose calls are not pinned to one process cannot run clustered fits), or another session uses it; restart the cluster with parallel::stopCluster() and parallel::makeCluster()",
                 workers[i], cluster_part_list(session, session$by_worker[[i]])),
         call. = FALSE)
  }
  for (i in seq_along(workers)) {
    if (!is.null(answers[[i]]$error)) {
      stop(sprintf("worker %d (%s) failed: %s", workers[i],
                   cluster_part_list(session, session$by_worker[[i]]),
                   answers[[i]]$error), call. = FALSE)
    }
  }
  lapply(answers, `[[`, "value")
}

# A round that failed in `parallel` itself: a worker could not be reached or
# died, and the answers of the workers after it were left unread. Asks each
# worker in turn for its token, which tells the dead ones and reads what the
# others still owed, and ends the fit naming the first dead worker.
cluster_lost <- function(session, message) {
  workers <- session$workers
  version <- as.character(getNamespaceVersion("mirrowfen"))
  dead <- integer(0)
  for (i in seq_along(workers)) {
    tag <- cluster_tag(session, workers[i], integer(0))
    answer <- tryCatch({
      answer <- parallel::clusterCall(
        session$cluster[workers[i]], plain_function(cluster_worker_entry),
        list(name = "cluster_worker_token", args = list(), version = version,
             tag = tag))[[1L]]
      catch_up(session, workers[i], answer, tag)
    }, error = function(e) e)
    if (!is.list(answer) || !identical(answer$tag, tag)) dead <- c(dead, i)
  }
  session$dead[workers[dead]] <- TRUE
  if (length(dead)) {
    i <- dead[1L]
    stop(sprintf("worker %d (%s) failed: %s", workers[i],
                 cluster_part_list(session, session$by_worker[[i]]), message),
         call. = FALSE)
  }
  stop(sprintf("the cluster failed during a round of the fit: %s", message),
       call. = FALSE)
}

cluster_part_list <- function(session, ids) {
  paste(vapply(ids, function(id) session$labels[[id]], character(1)),
        collapse = ", ")
}

# Sends every worker its partitions once and checks what comes back: one
# process per position, and each partition's covariate names and its first
# and last time, so that partitions that split a tie group or run out of
# order are refused before any evaluation. `parts` is a list of partitions, each with
# `stratum` (its number), `label` and either `paths` or `rows`. `threads`
# and `threads_per_worker` (see cox_control()) give each worker its threads.
cluster_open <- function(cluster, parts, batch_rows, threads = 1L,
                         threads_per_worker = NULL) {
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
  session$round <- 0L
  session$open <- TRUE
  opened <- FALSE
  on.exit(if (!opened) cluster_close(session))
  args <- lapply(session$by_worker, function(ids) list(parts[ids], batch_rows))
  answers <- cluster_round(session, "cluster_worker_setup", args)
  # A process listed twice would hold only the partitions it was given last.
  tokens <- vapply(answers, `[[`, character(1), "token")
  twice <- tokens %in% tokens[duplicated(tokens)]
  if (any(twice)) {
    same <- workers[twice & tokens == tokens[twice][1L]]
    stop(sprintf("`cluster` lists the same worker process at positions %s: give each worker once",
                 paste(same, collapse = " and ")), call. = FALSE)
  }
  session$threads <- worker_threads(
    vapply(answers, function(a) as.character(a$host), character(1)),
    vapply(answers, function(a) as.integer(a$cores), integer(1)),
    threads, threads_per_worker)
  reports <- vector("list", length(parts))
  for (i in seq_along(answers)) {
    reports[session$by_worker[[i]]] <- answers[[i]]$reports
  }
  check_part_reports(session, reports, function(id) sprintf(" on worker %d", owner[id]))
  opened <- TRUE
  session
}

# The threads of each worker of a session, whose hosts are `hosts` and
# whose own default is `cores` threads: `threads_per_worker` for every one
# when given; otherwise the workers on a host share its threads evenly (at
# least one each), the master's `threads` on the master's host and the
# host's own default (its cores) on any other.
worker_threads <- function(hosts, cores, threads, threads_per_worker = NULL) {
  if (!is.null(threads_per_worker)) return(rep(as.integer(threads_per_worker), length(hosts)))
  here <- Sys.info()[["nodename"]]
  out <- integer(length(hosts))
  for (host in unique(hosts)) {
    on_host <- hosts == host
    total <- if (identical(host, here)) threads else max(cores[on_host])
    out[on_host] <- max(1L, as.integer(total %/% sum(on_host)))
  }
  out
}

# The threads of each partition's passes: its worker's, or on an engine the
# session's for every task.
session_threads <- function(session) {
  if (!is.null(session$engine)) return(rep(session$threads, length(session$labels)))
  session$threads[session_owner(session)]
}

# Checks the partitions' census reports (failures, the same covariates, the
# order of times) and keeps them in the session with the covariate names.
# `where(id)` says where partition `id` was read, for the errors.
check_part_reports <- function(session, reports, where) {
  for (id in seq_along(reports)) {
    if (!is.null(reports[[id]]$error)) {
      stop(sprintf("%s%s: %s", session$labels[[id]], where(id),
                   reports[[id]]$error), call. = FALSE)
    }
  }
  names_first <- reports[[1L]]$names
  for (id in seq_along(reports)[-1L]) {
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
  invisible(session)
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
# every exit of a clustered fit, failures and interrupts included, and is
# not cut short by further interrupts: it reads every answer the fit's
# workers still owe, so that the cluster is left answering its next call,
# whoever makes it. An interrupt that arrived meanwhile is raised after.
cluster_close <- function(session) {
  if (!isTRUE(session$open)) return(invisible())
  session$open <- FALSE
  alive <- !session$dead[session$workers]
  session$by_worker <- session$by_worker[alive]
  session$workers <- session$workers[alive]
  if (!length(session$workers)) return(invisible())
  args <- rep(list(list()), length(session$workers))
  interrupt <- NULL
  repeat {
    closed <- tryCatch({
      tryCatch(cluster_round(session, "cluster_worker_forget", args),
               error = function(e) NULL)
      TRUE
    }, interrupt = function(i) {
      interrupt <<- i
      FALSE
    })
    if (closed) break
  }
  if (!is.null(interrupt)) {
    signalCondition(interrupt)
    invokeRestart("abort")
  }
  invisible()
}

# The arguments of one round for each worker: `beta` and the jobs of the
# worker's partitions (cluster_round() adds the call's tag).
worker_jobs <- function(session, beta, jobs) {
  lapply(session$by_worker, function(held) list(beta, jobs[held]))
}

# One round of jobs (one per partition, NULL for none) at `beta`, on the
# session's cluster or engine; the answers in partition order.
session_pass <- function(session, beta, jobs) {
  if (!is.null(session$engine)) return(engine_pass(session, beta, jobs))
  cluster_collect(session, cluster_round(
    session, "cluster_worker_pass", worker_jobs(session, beta, jobs)))
}

# The position of each partition's worker in the session's cluster.
session_owner <- function(session) {
  owner <- integer(length(session$labels))
  for (i in seq_along(session$by_worker)) owner[session$by_worker[[i]]] <- i
  owner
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

check_cluster <- function(cluster, engines = FALSE) {
  if (is_cox_engine(cluster)) {
    if (engines) return(invisible(cluster))
    stop("`cluster` is an engine, which runs cox_fit_stream() over partition files; cox_fit() ships rows to the workers of a cluster made by parallel::makeCluster()",
         call. = FALSE)
  }
  if (!inherits(cluster, "cluster") || !length(cluster)) {
    stop(if (engines) {
      "`cluster` must be a cluster made by parallel::makeCluster() or an engine from cox_engine_mirai() or cox_engine_future()"
    } else {
      "`cluster` must be a cluster made by parallel::makeCluster()"
    }, call. = FALSE)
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

# The companions of the partitions of counting-process rows: rows sorted by
# decreasing stop `time` and cut into `pieces` (row ranges, from
# partition_rows()), each piece's companion is the rows whose `start` lies in
# its range of times, sorted by decreasing start. The range of a piece runs
# from the first (largest) time of the next piece holding rows, excluded, to
# its own first time (the first piece's without bound above). So a row leaves
# the risk set inside the piece where its start is passed, whatever piece
# its stop time is in, and a start equal to a piece's first time leaves at
# that time (a row is at risk in (start, stop]). Returns row numbers into
# `time`, one vector per piece.
partition_companions <- function(time, start, pieces) {
  count <- length(pieces)
  lower <- rep(-Inf, count)
  below <- -Inf
  for (q in rev(seq_len(count))) {
    lower[q] <- below
    if (length(pieces[[q]])) below <- time[pieces[[q]][1L]]
  }
  # The piece of a start s is the first whose lower end lies below s; the
  # lower ends do not increase, so it follows the count of those at or
  # above s.
  owner <- findInterval(-start, -lower) + 1L
  by_start <- order(start, decreasing = TRUE, method = "radix")
  unname(split(by_start, factor(owner[by_start], levels = seq_len(count))))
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
# Blocks of counting-process rows (with `start`) give each piece its
# companion, as partition_companions() defines it.
cluster_block_parts <- function(blocks, partitions) {
  parts <- list()
  take <- function(block, rows) {
    list(time = block$time[rows], status = block$status[rows],
         x = block$x[rows, , drop = FALSE],
         weights = if (!is.null(block$weights)) block$weights[rows],
         offset = if (!is.null(block$offset)) block$offset[rows],
         start = if (!is.null(block$start)) block$start[rows])
  }
  for (s in seq_along(blocks)) {
    block <- blocks[[s]]
    pieces <- partition_rows(block$time, partitions)
    companions <- if (!is.null(block$start)) {
      partition_companions(block$time, block$start, pieces)
    }
    for (q in seq_along(pieces)) {
      rows <- pieces[[q]]
      label <- if (length(blocks) > 1L) {
        sprintf("partition %d of stratum %d", q, s)
      } else {
        sprintf("partition %d", q)
      }
      parts[[length(parts) + 1L]] <- list(
        stratum = s, label = label, rows = take(block, rows),
        leaving = if (!is.null(companions)) take(block, companions[[q]]))
    }
  }
  parts
}

# Worker side. Keeps the partitions of one fit with their numbers: a worker
# serves one master, which runs one fit at a time, so whatever an
# interrupted earlier fit left is dropped here.
cluster_worker_setup <- function(tag, parts, batch_rows) {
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
        held[[k]] <- worker_row_openers(rows, batch_rows, part$leaving)
        n <- as.double(length(rows$time))
        events <- rle(rows$time[rows$status == 1])$lengths
        list(names = paste0("x", seq_len(ncol(rows$x))), n = n,
             first = if (n) rows$time[1L] else NA_real_,
             last = if (n) rows$time[n] else NA_real_,
             event_times = as.double(length(events)),
             tied_times = as.double(sum(events > 1L)),
             companion = if (!is.null(part$leaving)) {
               list(rows = as.double(length(part$leaving$time)))
             })
      }
    }, error = function(e) list(error = conditionMessage(e)))
  }
  assign(tag$key, list(ids = tag$ids, held = held), envir = cluster_store)
  list(token = cluster_worker_token(), reports = reports,
       host = Sys.info()[["nodename"]], cores = default_threads())
}

# Made once per process, from what tells it from every other process running
# now (its host, its pid and its private temporary directory), without
# drawing from the random number generator, whose stream is the user's. A
# forked worker starts with its parent's token and makes its own.
cluster_worker_token <- function(tag = NULL) {
  if (!identical(cluster_process$pid, Sys.getpid())) {
    cluster_process$pid <- Sys.getpid()
    cluster_process$token <- paste(Sys.info()[["nodename"]], Sys.getpid(),
                                   tempdir(), sep = ":")
  }
  cluster_process$token
}

# The partitions this process was given for the fit, which must be exactly
# those the call is for: a call that reached another process (a cluster
# whose calls are not pinned to one process) must not compute on its data.
cluster_worker_held <- function(tag) {
  fit <- cluster_store[[tag$key]]
  wanted <- part_numbers(tag$ids)
  if (is.null(fit)) {
    stop(sprintf("this worker process does not hold %s of the fit: it was not the one given them at the start, or the fit was cut short",
                 wanted), call. = FALSE)
  }
  if (!identical(fit$ids, tag$ids)) {
    stop(sprintf("this worker process holds %s of the fit, not %s: the call reached another process than the one given them at the start (a cluster whose calls are not pinned to one process cannot run clustered fits)",
                 part_numbers(fit$ids), wanted), call. = FALSE)
  }
  fit$held
}

part_numbers <- function(ids) {
  sprintf("partition%s %s", if (length(ids) == 1L) "" else "s",
          paste(ids, collapse = ", "))
}

# Rows shipped by the master are held as Arrow batches, built once, as a
# source of one stream; case weights, offsets and start times follow the
# covariates, as in files (the jobs say which the rows have). Counting-process
# rows come with `leaving`, their partition's companion, held the same way
# and named in the stream's metadata as a file names its companion.
worker_row_openers <- function(rows, batch_rows, leaving = NULL) {
  held_stream <- function(rows, metadata = NULL) {
    p <- ncol(rows$x)
    # (cbind() of a matrix without rows and NULL adds a column.)
    columns <- rows$x
    if (!is.null(rows$weights)) columns <- cbind(columns, rows$weights)
    if (!is.null(rows$offset)) columns <- cbind(columns, rows$offset)
    if (!is.null(rows$start)) columns <- cbind(columns, rows$start)
    typed <- cox_typed_frame(rows$time, rows$status, columns,
                             c("time", "status", paste0("x", seq_len(p)),
                               if (!is.null(rows$weights)) "weights",
                               if (!is.null(rows$offset)) "offset",
                               if (!is.null(rows$start)) "start"))
    schema <- nanoarrow::infer_nanoarrow_schema(typed)
    if (!is.null(metadata)) {
      schema <- nanoarrow::nanoarrow_schema_modify(schema, list(metadata = metadata))
    }
    batches <- cox_batches(typed, batch_rows, schema)
    function() nanoarrow::basic_array_stream(batches, schema, validate = FALSE)
  }
  companion <- NULL
  metadata <- NULL
  if (!is.null(leaving)) {
    open_leaving <- held_stream(leaving)
    metadata <- stats::setNames(list("companion"), companion_key)
    companion <- function(name) {
      list(label = "partition's companion", verify = NULL, open = open_leaving)
    }
  }
  open <- held_stream(rows, metadata)
  rm(rows, leaving)
  entry <- list(label = "partition", verify = NULL, open = open, companion = companion)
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

# One job per held partition (see partition_job()): NULL for nothing, its
# risk-set totals at `beta` (kept for replay with `record`), or its
# evaluation from zero or from starting sums. A job with `replay` evaluates
# what round one kept at the same `beta` without reading; when nothing was
# kept (the recording outgrew its budget) it reads the partition again.
cluster_worker_pass <- function(tag, beta, jobs) {
  held <- cluster_worker_held(tag)
  kept <- cluster_store[[tag$key]]$kept
  if (is.null(kept)) kept <- vector("list", length(held))
  answers <- lapply(seq_along(held), function(k) {
    job <- jobs[[k]]
    if (is.null(job)) return(NULL)
    started <- proc.time()[["elapsed"]]
    answer <- tryCatch({
      mine <- kept[[k]]
      kept[k] <<- list(NULL)
      # What was kept serves once: its memory goes back for the next keeping.
      if (!is.null(mine)) on.exit(.Call(`_mirrowfen_cox_state_release_kept_cpp`, mine$state))
      if (isTRUE(job$replay) && !is.null(mine) && identical(mine$beta, beta)) {
        c(mine$seen, cox_state_replay(mine$state, job$start), list(replayed = TRUE))
      } else {
        seen <- partition_job(held[[k]], beta, job)
        if (!is.null(seen$recording)) {
          kept[[k]] <<- list(state = seen$recording, beta = beta,
                             seen = seen[setdiff(names(seen), c("recording", "totals"))])
          seen$recording <- NULL
          seen$kept <- TRUE
        }
        seen
      }
    }, error = function(e) list(error = conditionMessage(e)))
    # The job's time on the worker, which tells the master's wait from the
    # work.
    answer$seconds <- proc.time()[["elapsed"]] - started
    answer
  })
  fit <- cluster_store[[tag$key]]
  fit$kept <- kept
  assign(tag$key, fit, envir = cluster_store)
  answers
}

cluster_worker_forget <- function(tag) {
  if (exists(tag$key, envir = cluster_store, inherits = FALSE)) {
    for (mine in cluster_store[[tag$key]]$kept) {
      if (!is.null(mine)) .Call(`_mirrowfen_cox_state_release_kept_cpp`, mine$state)
    }
    rm(list = tag$key, envir = cluster_store)
  }
  .Call(`_mirrowfen_cox_kept_pool_clear_cpp`)
  invisible(TRUE)
}
