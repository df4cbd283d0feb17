# The computation of one partition of a clustered fit, on its worker.
# `held` is the partition as the worker keeps it: a source stratum (see
# cox_sources()), whose streams the native state reads. `job` says what to
# compute at `beta`, with covariates centred at `job$center` and every
# stream held to `job$columns`: with `evaluate`, the evaluation of its tie
# groups from zero sums; with `start` (the sums of the partitions of later
# times), their evaluation from those; otherwise its risk-set totals (with
# `record`, a budget in doubles, what round two needs is kept in the state,
# which is returned as `recording` for cox_state_replay() to evaluate once
# the starting sums are known). Either way the answer carries the totals and
# what the pass saw, for the master to compare with the census. A partition
# of counting-process rows is told, with `carried`, how many rows the
# partitions of later times leave at risk at the top of its range.
#
# With `windowed`, the passes run on `job$threads` threads over windows of
# rows cut as the rows alone say (the bits do not depend on the threads):
# round one sums the risk-set totals without the Efron steps (`totals`; no
# sums at all for a partition read only to be kept; a first partition not
# kept is evaluated besides, from zero sums), a kept partition keeps
# its windows' rows, and round two runs the windows' parts passes from the
# starting sums, over the kept rows or over the rows read again, to the same
# bits. Otherwise (counting-process rows) every job reads its rows one by
# one in order on one thread, and a kept partition keeps the sums at each of
# its tie groups; replayed, they give the bits of the rows read again.
partition_job <- function(held, beta, job) {
  p <- length(beta)
  recording <- NULL
  windowed <- isTRUE(job$windowed)
  # In order, a partition evaluated from zero sums folds its tie groups as
  # from starting sums, so that it gives the bits of its replay, or of its
  # reading in round two.
  if (!windowed && isTRUE(job$evaluate) && is.null(job$start)) {
    job$start <- list(s0 = 0, s1 = double(p), s2 = double(p * p), shift = -Inf)
    job$evaluate <- NULL
  }
  # The work of the windows: 0 evaluates, 1 sums the totals, 2 only reads,
  # 3 evaluates and sums the totals as 1 does.
  work <- if (!is.null(job$start)) 0L else
    if (isTRUE(job$evaluate)) (if (isTRUE(job$totals)) 3L else 0L) else
    if (isTRUE(job$totals)) 1L else 2L
  make_state <- function(stream, label) {
    state <- cox_state_new(p, beta, job$center, job$columns,
                           model = if (is.null(job$model)) stream_model() else job$model,
                           threads = if (windowed) job$threads else 1L,
                           window_rows = if (is.null(job$window_rows)) 0L else job$window_rows,
                           part_rows = if (is.null(job$part_rows)) 0L else job$part_rows,
                           in_order = !windowed)
    if (windowed) .Call(`_mirrowfen_cox_state_window_work_cpp`, state, work)
    if (!is.null(job$carried)) cox_state_partition(state, job$carried)
    if (!is.null(job$start)) cox_state_start(state, job$start)
    if (!is.null(job$record)) {
      # The worker's budget: the memory its kept rows may reuse from one
      # iteration to the next.
      if (!is.null(job$keep_limit)) .Call(`_mirrowfen_cox_kept_pool_allow_cpp`, job$keep_limit)
      cox_state_record_replay(state, job$record)
      recording <<- state
    }
    state
  }
  seen <- stratum_pass(held, make_state, totals = !windowed || work %in% c(1L, 3L))
  if (is.null(job$start) && !isTRUE(job$evaluate)) {
    seen[c("loglik", "score", "information")] <- NULL
  }
  if (!is.null(recording) && !isTRUE(seen$replay$overflow)) seen$recording <- recording
  seen
}

# Per partition, the doubles that what round two needs of it takes, or NULL
# when it is not to be kept: partitions in order while their worker's
# keepings fit in `memory` bytes, those after the first of their stratum
# before the first ones (kept, their Efron steps run in round two, beside
# the others', rather than in round one). `owner` gives each partition's
# worker. Windowed partitions (`windowed`, one flag each) keep their rows
# (p + 2 doubles a row, one more for case weights and one for offsets), and
# one alone in its stratum, evaluated outright in round one, is never kept;
# partitions read in order keep the sums at each tie group.
replay_plan <- function(reports, stratum, owner, p, model, memory,
                        windowed = logical(length(reports))) {
  plan <- vector("list", length(reports))
  if (!(memory > 0)) return(plan)
  first <- !duplicated(stratum)
  only <- first & !duplicated(stratum, fromLast = TRUE)
  used <- double(max(owner))
  breslow <- identical(model$ties, "breslow")
  for (id in c(which(!first), which(first))) {
    report <- reports[[id]]
    if (windowed[id]) {
      if (only[id] || is.null(report$n)) next
      need <- report$n * (p + 2 + isTRUE(model$weights) + isTRUE(model$offset))
    } else {
      if (is.null(report$event_times)) next
      need <- cox_replay_doubles_cpp(as.integer(p), report$event_times, report$tied_times,
                                     breslow)
    }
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
# partition gives its risk-set totals, and those planned for it keep what
# round two needs in the worker's memory (their rows, or for counting-process
# rows the sums at their tie groups; the last one of a stratum, whose totals
# serve nobody, is read in round one only to be kept); the first partition
# of a stratum, whose starting sums are zero, is evaluated outright when it
# is not kept. The master turns the totals into starting sums; round two
# evaluates the other partitions from them: kept ones without reading, the
# rest by reading again. The pieces are summed in partition order. `memory`
# is the bytes each worker may keep (0: every partition but the first and
# last of a stratum is read twice). `window_rows` and `part_rows` (0: the
# rules of p) cut the workers' windows and parts, whatever their threads;
# `in_order` (NULL: the rule of windowed_partitions()) reads every partition
# in order, or none.
cluster_eval <- function(session, p, center = double(p), columns = NULL,
                         model = NULL, weight_total = NULL, memory = 0,
                         window_rows = 0L, part_rows = 0L, in_order = NULL) {
  force(center)
  force(columns)
  force(model)
  ids <- seq_along(session$labels)
  first <- !duplicated(session$stratum)
  last <- !duplicated(session$stratum, fromLast = TRUE)
  # Counting-process rows: the rows at risk at the top of each partition's
  # range, from the census counts, and the checks of its companions. They
  # are read in order, on one thread.
  counting <- isTRUE(model$start)
  windowed <- if (counting || p == 0) logical(length(ids)) else
    if (!is.null(in_order)) rep(!in_order, length(ids)) else
      windowed_partitions(session$reports)
  threads <- session_threads(session)
  plan <- if (is.null(session$cluster)) vector("list", length(ids)) else
    replay_plan(session$reports, session$stratum, session_owner(session), p,
                if (is.null(model)) stream_model() else model, memory, windowed)
  # First partitions that round one evaluates outright; kept ones are
  # evaluated in round two. A windowed partition of a stratum of several
  # gives round one its totals summed alone, kept or not, so that the plan
  # does not change the bits.
  evaluated <- first & vapply(plan, is.null, logical(1))
  carried <- if (counting) carried_rows(session$reports, session$stratum)
  job <- function(start = NULL, ..., id) {
    list(start = start, center = center, columns = columns, model = model,
         carried = if (counting) carried[id], windowed = windowed[id],
         threads = threads[id], window_rows = window_rows, part_rows = part_rows,
         keep_limit = memory / 8, ...)
  }
  function(beta) {
    beta <- as.double(beta)
    jobs <- lapply(ids, function(id) {
      if (evaluated[id]) job(evaluate = TRUE, totals = windowed[id] && !last[id], id = id)
      else if (windowed[id] && !last[id]) job(totals = TRUE, record = plan[[id]], id = id)
      else if (!is.null(plan[[id]])) job(record = plan[[id]], id = id)
      else if (!last[id]) job(id = id)
    })
    started <- proc.time()[["elapsed"]]
    round_one <- session_pass(session, beta, jobs)
    timing <- c(round_one = proc.time()[["elapsed"]] - started,
                round_one_worker = slowest_worker(session, round_one))
    passes <- sum(!vapply(jobs, is.null, logical(1)))
    jobs <- vector("list", length(ids))
    zero <- list(s0 = 0, s1 = double(p), s2 = double(p * p), shift = -Inf)
    for (s in unique(session$stratum)) {
      running <- NULL
      for (id in which(session$stratum == s)) {
        if (!evaluated[id]) {
          start <- if (is.null(running)) zero else running
          jobs[[id]] <- job(start, replay = isTRUE(round_one[[id]]$kept), id = id)
        }
        if (last[id]) break
        running <- if (counting) risk_totals_carry(running, round_one[[id]]$totals) else
          risk_totals_add(running, round_one[[id]]$totals)
      }
    }
    started <- proc.time()[["elapsed"]]
    round_two <- if (!all(evaluated)) session_pass(session, beta, jobs)
    timing <- c(timing, round_two = proc.time()[["elapsed"]] - started,
                round_two_worker = slowest_worker(session, round_two))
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
        if (counting) check_same_companion(piece, report, session$labels[[id]])
      }
      loglik <- loglik + piece$loglik
      score <- score + piece$score
      information <- information + piece$information
      abs_dev <- abs_dev + piece$abs_dev
    }
    # The scale factors spread the weighted deviations over the case weights.
    n <- if (isTRUE(model$weights)) weight_total else
      sum(vapply(session$reports, `[[`, double(1), "n"))
    # How many times partitions were read in this evaluation, and where its
    # time went: each round as the master waited for it, and the work of
    # its slowest worker.
    session$passes <- passes
    session$timing <- timing
    list(loglik = loglik, score = score, information = information,
         scale = pass_scale(abs_dev, n, session$reports))
  }
}

# The seconds of the worker that worked longest in a round (its partitions'
# jobs added), from the answers in partition order; NA when the answers do
# not say (tasks on an engine).
slowest_worker <- function(session, answers) {
  seconds <- vapply(answers, function(a) {
    if (is.null(a)) 0 else if (is.null(a$seconds)) NA_real_ else a$seconds
  }, double(1))
  if (!length(seconds) || anyNA(seconds)) return(NA_real_)
  owner <- if (is.null(session$engine)) session_owner(session) else seq_along(seconds)
  max(vapply(split(seconds, owner), sum, double(1)))
}

# Which partitions run on their workers' threads, by a rule of their census
# alone (so that the bits depend on the rows only): those with at least one
# distinct event time per 8 rows. Those with fewer are read in order on one
# thread, which here costs about what the threaded reading does, and keep
# the sums at their few tie groups, whose replay is all of round two.
windowed_partitions <- function(reports) {
  vapply(reports, function(r) {
    is.null(r$event_times) || is.null(r$n) || r$event_times * 8 > r$n
  }, logical(1))
}

# The census of a partition on its worker: one checking pass over its
# streams (time order, statuses, finite values, the same columns in every
# file; files must end properly). Reports the covariate names, counts,
# covariate sums, first and last time.
worker_file_census <- function(held) {
  maker <- census_state_maker()
  # A partition's companion holds the rows whose start lies in its range,
  # which the master matches with the by-stop rows over all partitions.
  partition_maker <- function(stream, label) {
    state <- maker(stream, label)
    if (isTRUE(environment(maker)$model$start)) cox_state_partition(state, 0)
    state
  }
  seen <- census_report(stratum_pass(held, partition_maker, verify = TRUE))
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
  if (isTRUE(model$start)) check_companions(reports, session$labels, session$stratum)
  # coxph() leaves the weights out of the means of counting-process data.
  census <- census_totals(reports, session$stratum, weighted = model$weights,
                          weighted_means = !isTRUE(model$start))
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

# The rows of counting-process data at risk at the top of each partition's
# range: those that joined in the partitions of later times of its stratum
# (their rows) and have not left there (their companions' rows).
carried_rows <- function(reports, stratum) {
  net <- vapply(reports, function(r) r$n - r$companion$rows, double(1))
  carried <- double(length(reports))
  for (s in unique(stratum)) {
    ids <- which(stratum == s)
    carried[ids] <- cumsum(c(0, net[ids]))[seq_along(ids)]
  }
  carried
}

# A sum of row hashes given as two 32-bit halves (high, low), added modulo
# 2^64 over partitions.
hash_sum <- function(hashes) {
  low <- sum(vapply(hashes, `[`, double(1), 2L))
  high <- sum(vapply(hashes, `[`, double(1), 1L)) + low %/% 2^32
  c(high %% 2^32, low %% 2^32)
}

# The partitions of a stratum of counting-process data hold its rows twice:
# by stop time, each partition those whose stop lies in its range of times,
# and in the companions by start time, those whose start lies in it. Over
# the stratum the two must be the same rows (counts and sums of row hashes),
# and every companion's start times must lie in its partition's range: from
# the first time of the next partition holding rows (excluded) to its own
# first time (or without bound for the first partition).
check_companions <- function(reports, labels, stratum) {
  for (s in unique(stratum)) {
    ids <- which(stratum == s)
    parts <- reports[ids]
    rows <- sum(vapply(parts, `[[`, double(1), "n"))
    companion_rows <- sum(vapply(parts, function(r) r$companion$rows, double(1)))
    same <- rows == companion_rows &&
      identical(hash_sum(lapply(parts, `[[`, "row_set_hash")),
                hash_sum(lapply(parts, function(r) r$companion$hash)))
    if (!same) {
      stop(sprintf("%s hold %s rows sorted by stop time and %s in their companions sorted by start time%s: together, the companions must hold the same rows; write the partitions again with cox_write_arrow(start = , partitions = )",
                   paste(unlist(labels[ids]), collapse = ", "), format(rows),
                   format(companion_rows),
                   if (rows == companion_rows) ", but other values" else ""),
           call. = FALSE)
    }
    firsts <- vapply(parts, function(r) if (r$n > 0) r$first else NA_real_, double(1))
    for (k in seq_along(ids)) {
      companion <- parts[[k]]$companion
      if (!(companion$rows > 0)) next
      later <- firsts[-seq_len(k)]
      later <- later[!is.na(later)]
      lower <- if (length(later)) later[1L] else -Inf
      here <- firsts[k:length(ids)]
      here <- here[!is.na(here)]
      upper <- if (k == 1L) Inf else if (length(here)) here[1L] else lower
      outside <- if (companion$first > upper) companion$first else
        if (!(companion$last > lower)) companion$last
      if (!is.null(outside)) {
        stop(sprintf("%s: its companion holds a row with start time %s, outside the partition's range of times (%s, %s]: the companion of a partition must hold the rows whose start time lies in its range, as cox_write_arrow(start = , partitions = ) writes them",
                     labels[[ids[k]]], format(outside, digits = 15),
                     format(lower, digits = 15), format(upper, digits = 15)),
             call. = FALSE)
      }
    }
  }
}

# Stops when a pass read other rows from a partition's companion than the
# census did.
check_same_companion <- function(seen, census, label) {
  if (!identical(seen$companion$rows, census$companion$rows) ||
      !identical(seen$companion$hash, census$companion$hash)) {
    stop(sprintf("%s gave other rows in its companion than in the first pass (%s rows then, %s now): a source must give the same rows on every pass",
                 label, format(census$companion$rows), format(seen$companion$rows)),
         call. = FALSE)
  }
}

column_summary <- function(columns) {
  paste(sprintf("%s (%s)", columns$names, columns$formats), collapse = ", ")
}
