# Hostile-but-ordinary inputs found to give wrong answers on one path while
# the others (and coxph) agree.

review_rows <- function() {
  set.seed(4)
  n <- 100
  data.frame(time = round(rexp(n) * 5) + 1, status = rbinom(n, 1, 0.7),
             x = rnorm(n), b = rbinom(n, 1, 0.5))
}

test_that("cox_eval() equals coxph and the streamed evaluation when linear predictors spread widely", {
  rows <- review_rows()
  sorted <- rows[order(rows$time, decreasing = TRUE), ]
  for (beta in list(c(100, 0), c(300, 1))) {
    ref <- survival::coxph(survival::Surv(time, status) ~ x + b, rows, init = beta,
                           control = survival::coxph.control(iter.max = 0, timefix = FALSE))
    memory <- cox_eval(rows$time, rows$status, as.matrix(rows[c("x", "b")]), beta)
    streamed <- cox_eval_stream(sorted, beta)
    expect_equal(memory$loglik, ref$loglik[1], tolerance = 1e-10)
    expect_equal(memory$loglik, streamed$loglik, tolerance = 1e-10)
    # Nearly all the weight sits on one row: the information is a difference
    # of nearly equal terms, which different centres round differently.
    expect_equal(memory$information, streamed$information, tolerance = 1e-6)
  }
})

test_that("cox_fit() follows coxph on a monotone likelihood whose linear predictors spread widely", {
  set.seed(2)
  rows <- data.frame(time = round(rexp(60) * 10) + 1, status = rbinom(60, 1, 0.7),
                     x = rnorm(60))
  # A covariate that orders the times perfectly: its coefficient runs off
  # until the iterations run out, and the linear predictors spread by
  # hundreds.
  rows$follow <- rows$time
  ref <- suppressWarnings(survival::coxph(
    survival::Surv(time, status) ~ follow + x, rows, ties = "efron",
    control = survival::coxph.control(timefix = FALSE)))
  fit <- suppressWarnings(cox_fit(survival::Surv(time, status) ~ follow + x, rows))
  streamed <- suppressWarnings(cox_fit_stream(rows[c("time", "status", "follow", "x")],
                                              progress = FALSE))
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  expect_equal(coef(fit), coef(streamed), tolerance = 1e-8)
})

test_that("a function source whose covariates change after the census is refused", {
  rows <- review_rows()
  rows <- rows[order(rows$time, decreasing = TRUE), ]
  changes <- list(
    # The column sums stay the same, row by row the data differ.
    swap = function(d) { d$x[c(5, 60)] <- d$x[c(60, 5)]; d },
    shift = function(d) { d$x[5] <- d$x[5] + 1; d$x[60] <- d$x[60] - 1; d }
  )
  for (name in names(changes)) {
    calls <- 0
    source <- function() {
      calls <<- calls + 1
      nanoarrow::as_nanoarrow_array_stream(if (calls > 2) changes[[name]](rows) else rows)
    }
    expect_error(cox_fit_stream(source, progress = FALSE),
                 "gave other rows than in the first pass", fixed = TRUE,
                 info = name)
  }
})

test_that("a function source that returns a spent stream is refused by name", {
  rows <- review_rows()
  rows <- rows[order(rows$time, decreasing = TRUE), ]
  kept <- nanoarrow::as_nanoarrow_array_stream(rows)
  kept_second <- nanoarrow::as_nanoarrow_array_stream(rows[51:100, ])
  cases <- list(
    list(source = function() kept, where = "`source` returned a stream that was already read"),
    list(source = function() list(nanoarrow::as_nanoarrow_array_stream(rows[1:50, ]), kept_second),
         where = "`source` (stream 2 of its call) returned a stream that was already read")
  )
  for (case in cases) {
    expect_error(cox_fit_stream(case$source, progress = FALSE), case$where, fixed = TRUE)
  }
})

test_that("stream and clustered fits report coxph's means, 0 for 0/1 columns", {
  rows <- review_rows()
  ref <- survival::coxph(survival::Surv(time, status) ~ x + b, rows, ties = "efron",
                         control = survival::coxph.control(timefix = FALSE))
  dir <- local_dir()
  parts <- cox_write_arrow(rows, file.path(dir, "rows.arrows"), time = "time",
                           status = "status", covariates = c("x", "b"), partitions = 3)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  fits <- list(
    memory = cox_fit(survival::Surv(time, status) ~ x + b, rows),
    frame = cox_fit_stream(rows, progress = FALSE),
    strata = cox_fit_stream(split(rows[c("time", "status", "x", "b")], rows$b > 2),
                            progress = FALSE),
    cluster = cox_fit_stream(parts, cluster = cl, progress = FALSE)
  )
  for (name in names(fits)) {
    expect_equal(unname(fits[[name]]$means), unname(ref$means), tolerance = 1e-12,
                 info = name)
  }
})
