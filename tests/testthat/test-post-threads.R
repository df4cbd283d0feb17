# The methods after a fit run their sorts and sweeps on several threads: the
# results must have the same bits for every number of threads and every cut,
# and still be survival's. Small inputs are cut finely through the knobs the
# native entry points take.

# Heavy ties, scores tied in runs, three strata of unequal sizes, a negative
# time and a -0.
post_thread_rows <- function(n = 600, seed = 21) {
  set.seed(seed)
  time <- sample.int(25, n, TRUE) - 3
  zero <- which(time == 0)
  time[zero] <- rep_len(c(0, -0), length(zero))
  data.frame(time = as.double(time), status = rbinom(n, 1, 0.6),
             score = round(rnorm(n), 1), a = rnorm(n), b = rbinom(n, 1, 0.4),
             g = sample(c(1L, 2L, 2L, 3L), n, TRUE))
}

test_that("the rows' sort gives R's stable order for every number of threads and blocks", {
  rows <- post_thread_rows()
  in_order <- rows[order(rows$g, rows$time, decreasing = c(FALSE, TRUE), method = "radix"), ]
  # Codes close together are sorted by counting, codes far apart by radix;
  # rows already in order take a shortcut, which must not catch rows that
  # are in time order but not in stratum order.
  cases <- list(
    list(time = rows$time, g = integer(0)),
    list(time = rows$time, g = rows$g),
    list(time = rows$time, g = rows$g * 100000L - 7L),
    list(time = rows$time, g = -rows$g),
    list(time = in_order$time, g = integer(0)),
    list(time = in_order$time, g = in_order$g),
    list(time = sort(rows$time, decreasing = TRUE), g = rows$g)
  )
  for (case in cases) {
    expected <- if (length(case$g) == 0L) {
      order(case$time, decreasing = TRUE, method = "radix")
    } else {
      order(case$g, case$time, decreasing = c(FALSE, TRUE), method = "radix")
    }
    for (threads in c(1, 2, 3, 8)) {
      for (rows_per_thread in c(4, 50, 1e6)) {
        info <- sprintf("threads %d, rows per thread %d, codes %s", threads, rows_per_thread,
                        paste(utils::head(unique(case$g), 3), collapse = " "))
        expect_identical(sorted_rows_cpp(case$time, case$g, threads, rows_per_thread),
                         expected, info = info)
      }
    }
  }
})

test_that("the concordance has the same bits for every number of threads and chunks, and equals survival's", {
  rows <- post_thread_rows()
  cases <- list(
    list(name = "one stratum", stratum = rep(1L, nrow(rows)), n_strata = 1L),
    list(name = "strata", stratum = rows$g, n_strata = 3L),
    list(name = "time order", stratum = rep(1L, nrow(rows)), n_strata = 1L,
         order = order(rows$time, decreasing = TRUE)),
    list(name = "strata in time order", stratum = rows$g, n_strata = 3L,
         order = order(rows$g, -rows$time))
  )
  for (case in cases) {
    d <- if (is.null(case$order)) rows else rows[case$order, ]
    stratum <- if (is.null(case$order)) case$stratum else case$stratum[case$order]
    run <- function(threads, chunk_rows, rows_per_thread) {
      concordance_pass(d$time, d$status, d$score, stratum, case$n_strata, threads,
                       chunk_rows, rows_per_thread)
    }
    one <- run(1, 16384, 1e6)
    for (threads in c(2, 3, 8)) {
      for (chunk_rows in c(7, 40)) {
        expect_identical(run(threads, chunk_rows, 4), one,
                         info = sprintf("%s, threads %d, chunk rows %d", case$name, threads,
                                        chunk_rows))
      }
    }
    formula <- Surv(time, status) ~ score + strata(stratum)
    environment(formula) <- list2env(list(Surv = survival::Surv, strata = survival::strata))
    theirs <- survival::concordance(formula, data = data.frame(d, stratum = stratum),
                                    reverse = TRUE, timefix = FALSE, keepstrata = TRUE)
    count <- one$count
    if (case$n_strata == 1L) count <- drop(count)
    expect_equal(unname(count), unname(unclass(theirs$count)), info = case$name)
    expect_equal(one$concordance, theirs$concordance, tolerance = 1e-12, info = case$name)
    expect_equal(one$var, theirs$var, tolerance = 1e-9, info = case$name)
    expect_equal(one$cvar, theirs$cvar, tolerance = 1e-9, info = case$name)
  }
})

test_that("the concordance keeps its bits and survival's value on scores and times that are hard to sort", {
  set.seed(5)
  n <- 700
  normal <- stats::rnorm(n)
  cases <- list(
    list(name = "three scores", score = sample(c(-1, 0, 2), n, TRUE)),
    list(name = "one score", score = rep(0.25, n)),
    list(name = "far from zero", score = 1e6 + normal * 1e-6),
    list(name = "signed zeros", score = sample(c(0, -0, 1e-300, -1e-300), n, TRUE)),
    list(name = "range beyond doubles", score = c(1e308, -1e308, normal[-(1:2)])),
    list(name = "one far outlier", score = c(1e300, normal[-1])),
    list(name = "distinct times", score = normal, time = stats::rexp(n)),
    list(name = "strata, few times", score = round(normal, 1), n_strata = 3L)
  )
  for (case in cases) {
    time <- if (is.null(case$time)) as.double(sample.int(30, n, TRUE)) else case$time
    status <- stats::rbinom(n, 1, 0.6)
    n_strata <- if (is.null(case$n_strata)) 1L else case$n_strata
    stratum <- if (n_strata == 1L) integer(0) else sample.int(n_strata, n, TRUE)
    for (by_time in c(FALSE, TRUE)) {
      o <- if (!by_time) seq_len(n) else if (n_strata == 1L) order(-time) else order(stratum, -time)
      g <- if (n_strata == 1L) integer(0) else stratum[o]
      run <- function(threads, chunk_rows, rows_per_thread) {
        concordance_pass(time[o], status[o], case$score[o], g, n_strata, threads, chunk_rows,
                         rows_per_thread)
      }
      one <- run(1, 16384, 1e6)
      info <- sprintf("%s, %s", case$name, if (by_time) "in time order" else "as given")
      for (threads in c(2, 8)) expect_identical(run(threads, 9, 5), one, info = info)
      d <- data.frame(time = time[o], status = status[o], score = case$score[o])
      formula <- if (n_strata == 1L) Surv(time, status) ~ score else
        Surv(time, status) ~ score + strata(g)
      environment(formula) <- list2env(list(Surv = survival::Surv, strata = survival::strata,
                                            g = g))
      theirs <- survival::concordance(formula, data = d, reverse = TRUE, timefix = FALSE)
      count <- if (n_strata == 1L) drop(one$count) else one$count
      expect_equal(unname(count), unname(unclass(theirs$count)), info = info)
      expect_equal(one[c("concordance", "var", "cvar")],
                   unclass(theirs)[c("concordance", "var", "cvar")], tolerance = 1e-9,
                   info = info)
    }
  }
})

test_that("the concordance keeps its bits when there are too many distinct times to number but fewer than half the rows", {
  # Rows out of time order find their runs of one time through the distinct
  # times when these are at most 16384; more, and the rows are sorted first.
  set.seed(8)
  n <- 40000
  time <- as.double(sample.int(20000, n, TRUE))
  status <- stats::rbinom(n, 1, 0.6)
  score <- round(stats::rnorm(n), 2)
  stratum <- sample.int(2, n, TRUE)
  expect_gt(length(unique(paste(stratum, time))), 16384)
  by_time <- order(stratum, -time)
  run <- function(o, threads, rows_per_thread = 1000) {
    concordance_pass(time[o], status[o], score[o], stratum[o], 2L, threads, 500,
                     rows_per_thread)
  }
  # One block finds too many times itself; many small blocks, only together.
  one <- run(seq_len(n), 1, 1e6)
  for (threads in c(2, 8)) expect_identical(run(seq_len(n), threads), one)
  expect_identical(run(by_time, 8), one)
  formula <- Surv(time, status) ~ score + strata(stratum)
  environment(formula) <- list2env(list(Surv = survival::Surv, strata = survival::strata))
  theirs <- survival::concordance(formula, data = data.frame(time, status, score, stratum),
                                  reverse = TRUE, timefix = FALSE, keepstrata = TRUE)
  expect_equal(unname(one$count), unname(unclass(theirs$count)))
  expect_equal(one[c("concordance", "var", "cvar")],
               unclass(theirs)[c("concordance", "var", "cvar")], tolerance = 1e-9)
})

test_that("the hazard table has the same bits for every number of threads as in R's order", {
  rows <- post_thread_rows()
  x <- list(a = rows$a, b = as.double(rows$b))
  eta <- 0.3 * rows$a - 0.5 * rows$b
  w <- runif(nrow(rows), 0.5, 2)
  start <- rows$time - sample(1:4, nrow(rows), TRUE)
  cases <- list(
    list(name = "plain"),
    list(name = "strata, weights", stratum = rows$g, weights = w),
    list(name = "strata, counting", stratum = rows$g, start = start, step_means = TRUE)
  )
  for (case in cases) {
    stratum <- if (is.null(case$stratum)) integer(0) else case$stratum
    weights <- if (is.null(case$weights)) double(0) else case$weights
    start_times <- if (is.null(case$start)) double(0) else case$start
    start_order <- if (is.null(case$start)) integer(0) else
      order(stratum, start_times, decreasing = c(FALSE, TRUE), method = "radix")
    given <- if (length(stratum)) {
      order(stratum, rows$time, decreasing = c(FALSE, TRUE), method = "radix")
    } else {
      order(rows$time, decreasing = TRUE, method = "radix")
    }
    table <- function(order, threads) {
      hazard_table_cpp(rows$time, rows$status, eta, x, c(0.1, 0.4), stratum, order,
                       weights, start_times, start_order, FALSE, isTRUE(case$step_means),
                       threads)
    }
    reference <- table(given, 1)
    for (threads in c(1, 2, 3, 8)) {
      expect_identical(table(integer(0), threads), reference,
                       info = sprintf("%s, threads %d", case$name, threads))
    }
  }
})

test_that("a pass that records only its groups gives its likelihood as NaN, and the same groups", {
  rows <- post_thread_rows()
  path <- cox_write_arrow(rows, tempfile(fileext = ".arrows"), time = "time",
                          status = "status", covariates = c("a", "b"))
  on.exit(unlink(path))
  fit <- cox_fit_stream(path, progress = FALSE)
  groups <- stream_record_pass(fit, "groups", "test")[[1L]]
  both <- stream_record_pass(fit, "both", "test")[[1L]]
  expect_true(is.nan(groups$loglik))
  expect_true(all(is.nan(groups$information)))
  expect_equal(both$loglik, fit$loglik[2L], tolerance = 1e-12)
  expect_identical(groups$record[c("time", "hazard", "hazard2", "xbar")],
                   both$record[c("time", "hazard", "hazard2", "xbar")])
})

test_that("curves read the covariates from the data frame only when its frame would pass them through", {
  lung <- survival::lung
  plain <- cox_fit(Surv(time, status) ~ age + ph.karno, data = lung[!is.na(lung$ph.karno), ])
  expect_identical(data_covariate_columns(plain), fit_covariate_columns(plain))
  refused <- list(
    dropped_rows = cox_fit(Surv(time, status) ~ age + ph.karno, data = lung),
    factor = cox_fit(Surv(time, status) ~ age + factor(sex), data = lung),
    subset = cox_fit(Surv(time, status) ~ age, data = lung, subset = age > 50),
    transformed = cox_fit(Surv(time, status) ~ log(age), data = lung)
  )
  for (name in names(refused)) {
    expect_null(data_covariate_columns(refused[[name]]), info = name)
  }
})
