# Reference values for the in-memory pass and the flush.

# The stand-in denominator 1e-300 and its double reciprocal 9.999999999999999e299,
# from their bits: R parses decimals through long double, which valgrind
# emulates with less precision.
tiny_denominator <- readBin(as.raw(c(0x59, 0xf3, 0xf8, 0xc2, 0x1f, 0x6e, 0xa5, 0x01)),
                            "double", endian = "little")
tiny_reciprocal <- readBin(as.raw(c(0x9b, 0x75, 0x00, 0x88, 0x3c, 0xe4, 0x37, 0x7e)),
                           "double", endian = "little")

# A literal transcription of the Efron pass in R: explicit loops, every product
# and accumulation in the same order as the native code, no sum() (which
# accumulates in long double). Rows must already be in the order to process.
efron_pass_reference <- function(time, status, X, beta) {
  n <- length(time)
  p <- length(beta)
  eta <- numeric(n)
  for (i in seq_len(n)) for (k in seq_len(p)) eta[i] <- X[i, k] * beta[k] + eta[i]
  eta_max <- 0
  if (n >= 1) {
    eta_max <- eta[1]
    for (i in seq_len(n)) if (!is.na(eta[i] > eta_max) && eta[i] > eta_max) eta_max <- eta[i]
  }
  w <- exp(eta - eta_max)
  s0 <- 0; s1 <- numeric(p); s2 <- matrix(0, p, p)
  score <- numeric(p); nh <- matrix(0, p, p)
  ll <- 0; total_events <- 0L
  g <- 1L
  while (g <= n) {
    t <- time[g]
    tie_wx <- numeric(p); tie_wxx <- matrix(0, p, p); tie_events <- 0L; tie_w <- 0
    j <- g
    repeat {
      x <- X[j, seq_len(p)]
      s0 <- s0 + w[j]
      for (k in seq_len(p)) {
        s1[k] <- w[j] * x[k] + s1[k]
        for (l in seq_len(p)) s2[k, l] <- x[l] * x[k] * w[j] + s2[k, l]
      }
      if (!is.na(status[j]) && status[j] == 1L) {
        tie_w <- tie_w + w[j]
        tie_events <- tie_events + 1L
        for (k in seq_len(p)) {
          tie_wx[k] <- w[j] * x[k] + tie_wx[k]
          for (l in seq_len(p)) tie_wxx[k, l] <- x[l] * x[k] * w[j] + tie_wxx[k, l]
          score[k] <- x[k] + score[k]
        }
        ll <- ll + eta[j]
      }
      j <- j + 1L
      if (j > n || is.na(time[j] == t) || time[j] != t) break
    }
    if (tie_events > 0L) {
      total_events <- total_events + tie_events
      d <- tie_events
      for (k in 0:(d - 1L)) {
        f <- k / d
        D <- s0 - tie_w * f
        if (!is.na(D) && D <= 0) { D <- tiny_denominator; inv <- tiny_reciprocal } else inv <- 1 / D
        adj <- numeric(p)
        for (r in seq_len(p)) adj[r] <- s1[r] - tie_wx[r] * f
        for (r in seq_len(p)) score[r] <- score[r] - adj[r] * inv
        ll <- ll - log(D)
        for (r in seq_len(p)) for (c in seq_len(p))
          nh[r, c] <- ((s2[r, c] - tie_wxx[r, c] * f) * inv - adj[c] * adj[r] * inv * inv) +
            nh[r, c]
      }
    }
    g <- j
  }
  ll <- ll - total_events * eta_max
  list(ll = ll, score = score, neg_hessian = nh)
}

# Random sorted data with many ties: n rows, p covariates, about `n_times`
# distinct times, roughly 60% events.
simulate_ties <- function(n, p, n_times = max(2, n %/% 4), seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  time <- sample.int(n_times, n, replace = TRUE) + 0
  status <- rbinom(n, 1, 0.6)
  ord <- order(time, decreasing = TRUE)
  list(time = time[ord], status = as.integer(status[ord]),
       x = x[ord, , drop = FALSE])
}

pass_call <- function(time, status, X, beta) {
  .Call(mirrowfen:::`_mirrowfen_efron_pass_cpp`, time, status, X, beta)
}

# survival's own fit with exact tie handling; Surv() and strata() resolve
# without attaching survival.
coxph_efron <- function(formula, data, ...) {
  environment(formula) <- list2env(
    list(Surv = survival::Surv, strata = survival::strata),
    parent = environment(formula))
  survival::coxph(formula, data = data, ties = "efron",
                  control = survival::coxph.control(timefix = FALSE), ...)
}
