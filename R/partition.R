# The computation of one partition of a clustered fit, on its worker.
# `held` is the partition as the worker keeps it: a source stratum (see
# cox_sources()), whose streams the native state reads. `job` says what to
# compute at `beta`, with covariates centred at `job$center` and every
# stream held to `job$columns`: with `evaluate`, the evaluation of its tie
# groups from zero sums (the first partition of a stratum); with `start`
# (the sums of the partitions of later times), their evaluation from those;
# otherwise its risk-set totals alone, and with `record` (a budget in
# doubles) the sums at each of its tie groups are kept in the state, which
# is returned as `recording` for cox_state_replay() to evaluate them once
# the starting sums are known. Either way the answer carries the totals and
# what the pass saw, for the master to compare with the census.
partition_job <- function(held, beta, job) {
  p <- length(beta)
  recording <- NULL
  make_state <- function(stream, label) {
    state <- cox_state_new(p, beta, job$center, job$columns,
                           model = if (is.null(job$model)) stream_model() else job$model)
    if (!is.null(job$start)) cox_state_start(state, job$start)
    if (!is.null(job$record)) {
      cox_state_record_replay(state, job$record)
      recording <<- state
    }
    state
  }
  seen <- stratum_pass(held, make_state, totals = TRUE)
  if (is.null(job$start) && !isTRUE(job$evaluate)) {
    seen[c("loglik", "score", "information")] <- NULL
  }
  if (!is.null(recording) && !isTRUE(seen$replay$overflow)) seen$recording <- recording
  seen
}

# Per partition, the doubles that a recording of its tie groups takes, or
# NULL when it is not to be recorded: partitions in order while their
# worker's recordings fit in `memory` bytes, those after the first of their
# stratum before the first ones (which are read once either way; kept, their
# Efron steps run in round two, beside the others', rather than in round
# one). `owner` gives each partition's worker.
replay_plan <- function(reports, stratum, owner, p, model, memory) {
  plan <- vector("list", length(reports))
  if (!(memory > 0)) return(plan)
  first <- !duplicated(stratum)
  used <- double(max(owner))
  breslow <- identical(model$ties, "breslow")
  for (id in c(which(!first), which(first))) {
    report <- reports[[id]]
    if (is.null(report$event_times)) next
    need <- cox_replay_doubles_cpp(as.integer(p), report$event_times, report$tied_times,
                                   breslow)
    if ((used[owner[id]] + need) * 8 <= memory) {
      used[owner[id]] <- used[owner[id]] + need
      # The recording stops at its planned size, which is exact; a partition
      # that holds other rows than the census saw is refused anyway.
      plan[[id]] <- need
    }
  }
  plan
}

# One evaluation per call, as cox_newton() wants it. Round one: every
# partition gives its risk-set totals, and those planned for it keep the
# sums at their tie groups in the worker's memory (the last one of a
# stratum, whose totals serve nobody, is read in round one only to be kept);
# the first partition of a stratum, whose starting sums are zero, is
# evaluated outright when it is not kept. The master turns the totals into
# starting sums; round two evaluates the other partitions from them: kept
# ones without reading, the rest by reading again. The pieces are summed in
# partition order. `memory` is the bytes each worker may keep (0: every
# partition after the first is read twice).
cluster_eval <- function(session, p, center = double(p), columns = NULL,
                         model = NULL, weight_total = NULL, memory = 0) {
  force(center)
  force(columns)
  force(model)
  ids <- seq_along(session$labels)
  first <- !duplicated(session$stratum)
  last <- !duplicated(session$stratum, fromLast = TRUE)
  plan <- if (is.null(session$cluster)) vector("list", length(ids)) else
    replay_plan(session$reports, session$stratum, session_owner(session), p,
                if (is.null(model)) stream_model() else model, memory)
  # First partitions that round one evaluates outright; kept ones (or ones
  # whose recording outgrew its budget) are evaluated in round two.
  evaluated <- first & vapply(plan, is.null, logical(1))
  job <- function(start = NULL, ...) {
    list(start = start, center = center, columns = columns, model = model, ...)
  }
  function(beta) {
    beta <- as.double(beta)
    jobs <- lapply(ids, function(id) {
      if (!is.null(plan[[id]])) job(record = plan[[id]])
      else if (first[id]) job(evaluate = TRUE)
      else if (!last[id]) job()
    })
    round_one <- session_pass(session, beta, jobs)
    passes <- sum(!vapply(jobs, is.null, logical(1)))
    jobs <- vector("list", length(ids))
    zero <- list(s0 = 0, s1 = double(p), s2 = double(p * p), shift = -Inf)
    for (s in unique(session$stratum)) {
      running <- NULL
      for (id in which(session$stratum == s)) {
        if (!evaluated[id]) {
          start <- if (is.null(running)) zero else running
          jobs[[id]] <- job(start, replay = isTRUE(round_one[[id]]$kept))
        }
        if (last[id]) break
        running <- risk_totals_add(running, round_one[[id]]$totals)
      }
    }
    round_two <- if (!all(evaluated)) session_pass(session, beta, jobs)
    passes <- passes + sum(vapply(round_two, function(piece) {
      !is.null(piece) && !isTRUE(piece$replayed)
    }, logical(1)))
    loglik <- 0
    score <- double(p)
    information <- matrix(0, p, p)
    abs_dev <- double(p)
    for (id in ids) {
      piece <- if (evaluated[id]) round_one[[id]] else round_two[[id]]
      report <- session$reports[[id]]
      if (!is.null(report$hash)) {
        check_same_rows(piece, report, session$labels[[id]])
      }
      loglik <- loglik + piece$loglik
      score <- score + piece$score
      information <- information + piece$information
      abs_dev <- abs_dev + piece$abs_dev
    }
    # The scale factors spread the weighted deviations over the case weights.
    n <- if (isTRUE(model$weights)) weight_total else
      sum(vapply(session$reports, `[[`, double(1), "n"))
    # How many times partitions were read in this evaluation.
    session$passes <- passes
    list(loglik = loglik, score = score, information = information,
         scale = pass_scale(abs_dev, n, session$reports))
  }
}

# The census of a partition on its worker: one checking pass over its
# streams (time order, statuses, finite values, the same columns in every
# file; files must end properly). Reports the covariate names, counts,
# covariate sums, first and last time.
worker_file_census <- function(held) {
  maker <- census_state_maker()
  seen <- census_report(stratum_pass(held, maker, verify = TRUE))
  seen$model <- environment(maker)$model
  columns <- seen[c("names", "formats")]
  seen[c("names", "formats")] <- NULL
  covariates <- columns$names[seq_len(length(columns$names) - model_extra(seen$model))]
  c(seen, list(names = covariate_names(covariates, held$label),
               columns = columns))
}

# The census of a clustered fit from its partitions' reports: totals, and
# the same columns in every partition. Stops when there are no rows.
cluster_census <- function(session, strata_names = NULL, ties = "efron") {
  reports <- session$reports
  # Every partition must carry the same extra columns (weights, offset,
  # cluster ids); partitions shipped from memory carry none.
  model <- NULL
  for (id in seq_along(reports)) {
    found <- reports[[id]]$model
    if (is.null(found)) found <- stream_model()
    if (isTRUE(found$start)) {
      stop(sprintf("%s holds start-stop data: clustered fits of start-stop data are not available yet; fit without `cluster`",
                   session$labels[[id]]), call. = FALSE)
    }
    found$ties <- ties
    if (is.null(model)) {
      model <- found
      first_id <- id
    } else if (!identical(found, model)) {
      extras <- function(m) {
        kinds <- c(if (m$weights) "weights", if (m$offset) "offset",
                   if (isTRUE(m$cluster)) "cluster")
        if (length(kinds)) paste(kinds, collapse = ", ") else "none"
      }
      stop(sprintf("every partition must have the same weight, offset and cluster columns; %s has %s, %s has %s",
                   session$labels[[first_id]], extras(model), session$labels[[id]],
                   extras(found)), call. = FALSE)
    }
  }
  census <- census_totals(reports, session$stratum, weighted = model$weights)
  census$model <- model
  if (census$n == 0) stop("the partitions hold no rows", call. = FALSE)
  columns <- NULL
  for (id in seq_along(reports)) {
    found <- reports[[id]]$columns
    if (is.null(found)) next
    if (is.null(columns)) {
      columns <- found
      first_id <- id
    } else if (!identical(found, columns)) {
      stop(sprintf("every partition must have the same columns and column types; %s has %s, %s has %s",
                   session$labels[[first_id]], column_summary(columns),
                   session$labels[[id]], column_summary(found)), call. = FALSE)
    }
  }
  c(census, list(columns = columns, reports = reports))
}

column_summary <- function(columns) {
  paste(sprintf("%s (%s)", columns$names, columns$formats), collapse = ", ")
}
