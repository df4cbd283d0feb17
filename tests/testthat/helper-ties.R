# An Efron evaluation written step by step, independently of the package's
# code: for every event time, the rows at risk that do not die (r) and the
# dying rows (t), each step's terms with g = 1 - k/d computed on their own
# and summed by sum(), which accumulates in long double. Covariates are
# centred at their means, case weights multiply each group's steps by the
# mean case weight of its events, and strata are evaluated apart.
efron_steps_reference <- function(time, status, x, beta, weights = NULL, strata = NULL) {
  n <- length(time)
  if (is.null(weights)) weights <- rep(1, n)
  if (is.null(strata)) strata <- rep(1L, n)
  x <- sweep(x, 2, colMeans(x))
  p <- ncol(x)
  eta <- drop(x %*% beta)
  ll <- 0
  score <- double(p)
  information <- matrix(0, p, p)
  for (s in unique(strata)) {
    rows <- strata == s
    top <- max(eta[rows])
    w <- weights[rows] * exp(eta[rows] - top)
    xs <- x[rows, , drop = FALSE]
    ts <- time[rows]
    events <- status[rows] == 1
    for (at in unique(ts[events])) {
      dead <- ts == at & events
      alive <- ts >= at & !dead
      d <- sum(dead)
      case_weight <- sum(weights[rows][dead]) / d
      g <- (d - seq_len(d) + 1) / d
      r0 <- sum(w[alive])
      t0 <- sum(w[dead])
      r1 <- colSums(w[alive] * xs[alive, , drop = FALSE])
      t1 <- colSums(w[dead] * xs[dead, , drop = FALSE])
      r2 <- crossprod(xs[alive, , drop = FALSE] * w[alive], xs[alive, , drop = FALSE])
      t2 <- crossprod(xs[dead, , drop = FALSE] * w[dead], xs[dead, , drop = FALSE])
      denom <- r0 + g * t0
      ll <- ll + sum(weights[rows][dead] * (eta[rows][dead] - top)) -
        case_weight * sum(log(denom))
      for (j in seq_len(p)) {
        aj <- r1[j] + g * t1[j]
        score[j] <- score[j] + sum(weights[rows][dead] * xs[dead, j]) -
          case_weight * sum(aj / denom)
        for (m in seq_len(p)) {
          am <- r1[m] + g * t1[m]
          information[m, j] <- information[m, j] +
            case_weight * sum((r2[m, j] + g * t2[m, j]) / denom - am * aj / denom^2)
        }
      }
    }
  }
  list(loglik = ll, score = score, information = information)
}

# Tie-heavy rows: `times` distinct times for n rows, about 70% events, and
# with `last_all` every row of the last time an event, so that its group
# empties the risk set.
tie_heavy_rows <- function(n, times, x, last_all = FALSE, seed = 1) {
  set.seed(seed)
  time <- sample.int(times, n, TRUE) + 0
  status <- rbinom(n, 1, 0.7)
  if (last_all) status[time == max(time)] <- 1L
  list(time = time, status = status, x = x(n))
}
