# The computation of one partition of a clustered fit, on its worker:
# `held` is the partition as the worker keeps it (a function returning its
# stream openers), `job` says what to compute: an empty list for the
# risk-set totals at `beta`, or `start` (the starting sums) for the
# evaluation of its tie groups, which also returns its final sums.
partition_job <- function(held, beta, job) {
  start <- job$start
  state <- if (is.null(start)) {
    efron_state_new(beta)
  } else {
    efron_state_new(beta, start$s0, start$s1, start$s2)
  }
  loglik <- 0
  for (open_stream in held()) {
    loglik <- loglik + efron_state_consume(state, open_stream())
  }
  sums <- list(s0 = state$s0, s1 = state$s1, s2 = state$s2)
  if (is.null(start)) {
    sums
  } else {
    loglik <- loglik + efron_state_flush(state)
    c(list(loglik = loglik, score = state$score,
           information = state$neg_hessian), sums)
  }
}

# One evaluation per call, as cox_newton() wants it. Round one: each
# partition's risk-set totals, except that the first partition of a stratum,
# whose starting sums are zero, is evaluated outright (its totals are its
# final sums), and the last one needs no totals at all. The master turns the
# totals into starting sums; round two evaluates the other partitions from
# them. The pieces are summed in partition order.
cluster_eval <- function(session, p) {
  ids <- seq_along(session$labels)
  first <- !duplicated(session$stratum)
  last <- !duplicated(session$stratum, fromLast = TRUE)
  zero <- list(s0 = 0, s1 = double(p), s2 = matrix(0, p, p))
  function(beta) {
    beta <- as.double(beta)
    jobs <- lapply(ids, function(id) {
      if (first[id]) list(start = zero) else if (!last[id]) list()
    })
    round_one <- cluster_collect(session, cluster_round(
      session, "cluster_worker_pass", worker_jobs(session, beta, jobs)))
    jobs <- vector("list", length(ids))
    for (s in unique(session$stratum)) {
      running <- NULL
      for (id in which(session$stratum == s)) {
        if (!is.null(running)) jobs[[id]] <- list(start = running)
        if (last[id]) break
        totals <- round_one[[id]]
        running <- if (is.null(running)) totals[c("s0", "s1", "s2")] else list(
          s0 = running$s0 + totals$s0, s1 = running$s1 + totals$s1,
          s2 = running$s2 + totals$s2)
      }
    }
    round_two <- if (!all(first)) cluster_collect(session, cluster_round(
      session, "cluster_worker_pass", worker_jobs(session, beta, jobs)))
    loglik <- 0
    score <- double(p)
    information <- matrix(0, p, p)
    for (id in ids) {
      piece <- if (first[id]) round_one[[id]] else round_two[[id]]
      loglik <- loglik + piece$loglik
      score <- score + piece$score
      information <- information + piece$information
    }
    list(loglik = loglik, score = score, information = information)
  }
}

# One pass in R over a partition's files: covariate names, counts, covariate
# sums, first and last time, and the time order inside the partition.
worker_file_census <- function(openers) {
  names_first <- NULL
  census <- NULL
  for (k in seq_along(openers)) {
    stream <- nanoarrow::as_nanoarrow_array_stream(openers[[k]]())
    covariates <- tryCatch(
      covariate_names(names(stream$get_schema()$children), sprintf("file %d", k)),
      error = function(e) {
        stream$release()
        stop(e)
      })
    if (is.null(names_first)) {
      names_first <- covariates
      census <- census_new(length(covariates))
    } else if (!identical(covariates, names_first)) {
      stream$release()
      stop(sprintf("file %d has other covariates than file 1", k), call. = FALSE)
    }
    census <- census_add(census, stream, sprintf(
      "rows must be in non-increasing time order (file %d)", k))
  }
  c(list(names = names_first), census)
}

