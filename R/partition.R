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
