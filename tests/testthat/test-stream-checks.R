# Passes that check their rows without the covariates' sums and deviations
# (a fit's later passes, matched with the census by their hash) or without
# the hash too (an evaluation compared with no other pass).

check_rows <- function(n = 900, seed = 7) {
  set.seed(seed)
  # Large covariates of small spread, and tie groups of up to 12 rows, so
  # that groups straddle batches and windows.
  time <- sort(sample(60, n, replace = TRUE), decreasing = TRUE)
  data.frame(time = as.double(time), status = rbinom(n, 1, 0.6),
             a = 1e6 + rnorm(n), b = rnorm(n), c = as.double(sample(0:1, n, TRUE)))
}

state_pass <- function(d, checks, batch_rows, threads, window_rows = 96, part_rows = 16,
                       beta = c(0.3, -0.2, 0.1), center = c(1e6, 0, 0)) {
  starts <- seq(1L, nrow(d), by = batch_rows)
  batches <- lapply(starts, function(s) {
    nanoarrow::as_nanoarrow_array(d[s:min(s + batch_rows - 1L, nrow(d)), ])
  })
  state <- mirrowfen:::cox_state_new(3L, beta, center, threads = threads,
                                     window_rows = window_rows, part_rows = part_rows,
                                     checks = checks)
  mirrowfen:::cox_state_feed(state, nanoarrow::basic_array_stream(batches), "`source`")
  mirrowfen:::cox_state_finish(state)
}

test_that("lighter checks give the same evaluation, rows, events and hash as every check", {
  d <- check_rows()
  x <- as.matrix(d[c("a", "b", "c")])
  memory <- mirrowfen:::cox_eval_sorted(d$time, d$status, x, c(0.3, -0.2, 0.1),
                                        c(1e6, 0, 0))
  cases <- expand.grid(batch_rows = c(1L, 7L, 500L), threads = c(1L, 3L))
  for (k in seq_len(nrow(cases))) {
    info <- paste(names(cases), cases[k, ], collapse = " ")
    br <- cases$batch_rows[k]
    rows <- if (br == 1L) d[1:240, ] else d
    all <- state_pass(rows, "all", br, cases$threads[k])
    same <- state_pass(rows, "same", br, cases$threads[k])
    safe <- state_pass(rows, "safe", br, cases$threads[k])
    for (light in list(same, safe)) {
      expect_identical(light[c("loglik", "score", "information", "rows", "events")],
                       all[c("loglik", "score", "information", "rows", "events")], info = info)
      expect_null(light$sums)
      expect_null(light$abs_dev)
    }
    expect_identical(same$hash, all$hash, info = info)
    expect_true(is.na(safe$hash), info = info)
    expect_false(anyNA(all$sums))
    if (br != 1L) {
      expect_equal(safe$loglik, memory$ll, tolerance = 1e-12, info = info)
      expect_equal(safe$information, memory$neg_hessian, tolerance = 1e-12, info = info)
    }
  }
})

test_that("lighter checks refuse the rows every check refuses, naming the row", {
  d <- check_rows(n = 400)
  faults <- list(
    list(function(d) { d$b[301] <- Inf; d }, "row 301: covariate `b` is infinite"),
    list(function(d) { d$a[250] <- -Inf; d }, "row 250: covariate `a` is infinite"),
    list(function(d) { d$status[123] <- 2L; d }, "row 123: status 2 in column `status`"),
    list(function(d) { d$time[201] <- d$time[200] + 0.5; d }, "row 201: time"))
  for (fault in faults) {
    for (checks in c("same", "safe")) {
      for (threads in c(1L, 2L)) {
        expect_error(state_pass(fault[[1]](d), checks, 64L, threads),
                     paste0("`source`, ", fault[[2]]), fixed = TRUE,
                     info = paste(checks, threads))
      }
    }
  }
})

test_that("a fit's later passes, checked by their hash, still refuse changed rows", {
  d <- check_rows(n = 600)
  changed <- "`source` gave other rows than in the first pass"
  moved <- which(d$time[-1] == d$time[-nrow(d)] & d$b[-1] != d$b[-nrow(d)])
  moved <- moved[moved > 300][1]
  changes <- list(
    ulp = function(d) { d$b[450] <- d$b[450] * (1 + .Machine$double.eps); d },
    swapped = function(d) d[c(seq_len(moved - 1), moved + 1, moved, (moved + 2):nrow(d)), ],
    dropped = function(d) d[-500, ],
    added = function(d) d[c(seq_len(500), 500, 501:nrow(d)), ])
  for (name in names(changes)) {
    calls <- 0
    source <- function() {
      calls <<- calls + 1
      # The first two passes (census, first evaluation) see the rows as they
      # were; the change comes on a later pass.
      rows <- if (calls <= 2) d else changes[[name]](d)
      starts <- seq(1L, nrow(rows), by = 128L)
      nanoarrow::basic_array_stream(lapply(starts, function(s) {
        nanoarrow::as_nanoarrow_array(rows[s:min(s + 127L, nrow(rows)), ])
      }))
    }
    expect_error(cox_fit_stream(source, control = cox_control(threads = 1L)), changed,
                 fixed = TRUE, info = name)
    expect_gt(calls, 2)
  }
  # Unchanged, the same fit as in memory.
  fit <- cox_fit_stream(function() nanoarrow::as_nanoarrow_array_stream(d))
  expect_equal(coef(fit), coef(cox_fit(Surv(time, status) ~ a + b + c, d)), tolerance = 1e-9)
})
