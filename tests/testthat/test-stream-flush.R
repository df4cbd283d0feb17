# The tie-group flush, checked against the worked example, closed forms and
# an R transcription of its arithmetic in the same order.

flush_reference <- function(st) {
  p <- length(st$s1)
  ll <- st$tie_eta[1]
  d <- st$tie_events[1]
  score <- st$score
  nh <- st$neg_hessian
  if (identical(d, 0L)) return(list(ll = 0, score = score, neg_hessian = nh))
  for (j in seq_len(p)) score[j] <- score[j] + st$tie_x[j]
  if (!is.na(d) && d > 0L) {
    for (k in 0:(d - 1L)) {
      f <- k / d
      D <- st$s0[1] - st$tie_w[1] * f
      if (!is.na(D) && D <= 0) {
        D <- tiny_denominator
        inv <- tiny_reciprocal
      } else {
        inv <- 1 / D
      }
      ll <- ll - log(D)
      for (j in seq_len(p)) {
        aj <- st$s1[j] - st$tie_wx[j] * f
        score[j] <- score[j] - aj * inv
        for (m in seq_len(p)) {
          b <- st$s2[j, m] - st$tie_wxx[j, m] * f
          am <- st$s1[m] - st$tie_wx[m] * f
          nh[j, m] <- (b * inv - ((am * aj) * inv) * inv) + nh[j, m]
        }
      }
    }
  }
  list(ll = ll, score = score, neg_hessian = nh)
}

# The worked example: S0 = 10, W = 3, d = 3, one covariate.
worked_state <- function() {
  st <- fit_state(0)
  st$s0[1] <- 10; st$tie_w[1] <- 3; st$tie_events[1] <- 3L; st$tie_eta[1] <- 1.5
  st$s1[1] <- 4; st$tie_wx[1] <- 1.2; st$tie_x[1] <- 0.9
  st$s2[1, 1] <- 5; st$tie_wxx[1, 1] <- 0.6
  st
}

random_pending_state <- function(p, d, seed) {
  set.seed(seed)
  st <- fit_state(numeric(p))
  a <- matrix(rnorm(p * p), p, p)
  b <- matrix(rnorm(p * p), p, p)
  st$s0[1] <- 20 + runif(1); st$tie_w[1] <- 3 * runif(1); st$tie_events[1] <- d
  st$tie_eta[1] <- rnorm(1)
  st$s1[] <- rnorm(p); st$tie_wx[] <- rnorm(p); st$tie_x[] <- rnorm(p)
  st$s2[] <- crossprod(a); st$tie_wxx[] <- crossprod(b)
  st$score[] <- rnorm(p); st$neg_hessian[] <- crossprod(a + b)
  st
}

test_that("the worked example gives 1.5 - log 720, score -0.3 and 677/600", {
  st <- worked_state()
  before <- snapshot(st)
  ll <- flush_call(st)
  expect_equal(ll, 1.5 - log(720), tolerance = 1e-15)
  expect_equal(st$score, -0.3, tolerance = 1e-15)
  expect_equal(st$neg_hessian, matrix(677 / 600), tolerance = 1e-15)
  # the written order of operations, to the bit
  expected <- flush_reference(before)
  expect_identical(ll, expected$ll)
  expect_identical(st$score, expected$score)
  expect_identical(st$neg_hessian, expected$neg_hessian)
  # only score and neg_hessian are written
  untouched <- setdiff(names(st), c("score", "neg_hessian"))
  expect_identical(st[untouched], before[untouched])
})

test_that("the flush follows the written arithmetic to the bit", {
  cases <- list(
    list(p = 3, d = 4L, what = "several events"),
    list(p = 2, d = 1L, what = "one event"),
    list(p = 0, d = 3L, what = "no covariates"),
    list(p = 2, d = 0L, what = "no events"),
    list(p = 2, d = -2L, what = "negative count"),
    list(p = 2, d = NA_integer_, what = "missing count"))
  for (case in cases) {
    st <- random_pending_state(case$p, case$d, seed = case$p + 10)
    before <- snapshot(st)
    expected <- flush_reference(before)
    ll <- flush_call(st)
    expect_identical(ll, expected$ll, label = case$what)
    expect_identical(st$score, expected$score, label = case$what)
    expect_identical(st$neg_hessian, expected$neg_hessian, label = case$what)
    # the pending group stays recorded: a second flush counts it again
    expect_identical(flush_call(st), ll, label = case$what)
    expect_equal(st$score - before$score, 2 * (expected$score - before$score),
                 tolerance = 1e-12, label = case$what)
  }
})

test_that("closed forms: no events, one event, missing count, a vanishing risk set", {
  # d = 0 writes nothing, whatever the tie sums hold
  st <- random_pending_state(2, 0L, 1)
  before <- snapshot(st)
  expect_identical(flush_call(st), 0)
  expect_identical(st, before)

  # d = 1: ll = eta - log S0, score += x - s1/S0, nh += s2/S0 - s1 s1'/S0^2
  st <- random_pending_state(2, 1L, 2)
  before <- snapshot(st)
  ll <- flush_call(st)
  s0 <- before$s0
  expect_equal(ll, before$tie_eta - log(s0), tolerance = 1e-14)
  expect_equal(st$score, before$score + before$tie_x - before$s1 / s0, tolerance = 1e-14)
  expect_equal(st$neg_hessian,
               before$neg_hessian + before$s2 / s0 - tcrossprod(before$s1) / s0^2,
               tolerance = 1e-14)

  # R's missing integer is a negative count: tie_x goes in, no Efron step
  st <- random_pending_state(2, NA_integer_, 3)
  before <- snapshot(st)
  expect_identical(flush_call(st), before$tie_eta)
  expect_identical(st$score, before$score + before$tie_x)
  expect_identical(st$neg_hessian, before$neg_hessian)

  # S0 = 0: the denominator becomes 1e-300 and the information -Inf
  st <- fit_state(0)
  st$tie_events[1] <- 1L; st$tie_eta[1] <- 0.25; st$s1[1] <- 4; st$tie_x[1] <- 1
  expect_identical(flush_call(st), 0.25 - log(tiny_denominator))
  expect_identical(st$score, 1 - 4 * tiny_reciprocal)
  expect_identical(st$neg_hessian, matrix(-Inf))

  # p = 0: only logarithms, d events with n at risk
  st <- fit_state(numeric(0))
  st$s0[1] <- 7; st$tie_w[1] <- 3; st$tie_events[1] <- 3L
  expect_equal(flush_call(st), -sum(log(7 - 0:2)), tolerance = 1e-15)
  expect_identical(st$score, double(0))
})

test_that("a matrix is addressed with its own row count", {
  st <- random_pending_state(2, 2L, 4)
  before <- snapshot(st)
  expected <- flush_reference(before)
  # a 3 x 2 neg_hessian and a 4 x 2 s2: element (j, m) sits at j + r m
  nh <- rbind(before$neg_hessian, c(-1, -2))
  s2 <- rbind(before$s2, c(99, 99), c(98, 98))
  ll <- .Call(native("efron_flush_exact_inplace"), st$s0, st$s1, s2, st$score, nh,
              st$tie_events, st$tie_w, st$tie_wx, st$tie_wxx, st$tie_eta, st$tie_x)
  expect_identical(ll, expected$ll)
  expect_identical(nh[1:2, ], expected$neg_hessian)
  expect_identical(nh[3, ], c(-1, -2))
})

test_that("read-only arguments are converted; written ones must be the caller's own", {
  st <- worked_state()
  expected <- flush_reference(snapshot(st))
  ll <- .Call(native("efron_flush_exact_inplace"), 10L, 4L, matrix(5L), st$score,
              st$neg_hessian, 3, 3L, 1.2, matrix(0.6), 1.5, 0.9)
  expect_identical(ll, expected$ll)
  expect_identical(st$score, expected$score)

  # two bindings of one score vector both see the update
  st <- worked_state()
  alias <- st$score
  flush_call(st)
  expect_identical(alias, expected$score)

  refused <- list(
    list(arg = "score", value = 0L,
         msg = "efron_stream: `score` must have storage type double, since it is updated in place (got integer)"),
    list(arg = "neg_hessian", value = matrix(0L),
         msg = "efron_stream: `neg_hessian` must have storage type double, since it is updated in place (got integer)"),
    list(arg = "neg_hessian", value = 0,
         msg = "efron_stream: `neg_hessian` must be a matrix"),
    list(arg = "s2", value = 5, msg = "Not a matrix."),
    list(arg = "tie_x", value = "a",
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(arg = "s0", value = double(0),
         msg = "efron_stream: `s0` must have at least 1 element (got 0)"),
    list(arg = "tie_events", value = integer(0),
         msg = "efron_stream: `tie_events` must have at least 1 element (got 0)"),
    list(arg = "tie_wx", value = double(0),
         msg = "efron_stream: `tie_wx` must have at least 1 element (got 0)"),
    list(arg = "s2", value = matrix(double(0), 0, 0),
         msg = "efron_stream: `s2` is too small for 1 covariates: element (1, 1) lies beyond its 0 elements"))
  for (case in refused) {
    st <- worked_state()
    before <- snapshot(st)
    st[[case$arg]] <- case$value
    expect_error(flush_call(st), case$msg, fixed = TRUE, label = case$arg)
    if (case$arg != "score") expect_identical(st$score, before$score)
    if (case$arg != "neg_hessian") expect_identical(st$neg_hessian, before$neg_hessian)
  }

  # Two arguments that fail their conversion: the error of either, nothing written.
  st <- worked_state()
  before <- snapshot(st)
  st$s2 <- 5
  st$tie_x <- "a"
  expect_error_among(flush_call(st),
                     c("Not a matrix.",
                       "Not compatible with requested type: [type=character; target=double]."))
  expect_identical(st$score, before$score)
  expect_identical(st$neg_hessian, before$neg_hessian)
})
