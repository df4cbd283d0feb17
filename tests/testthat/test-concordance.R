test_that("concordance() and summary() equal survival's for coxph fits", {
  for (pair in survival_pairs()) {
    ours <- concordance(pair$ours)
    theirs <- concordance(pair$theirs)
    expect_s3_class(ours, "concordance")
    expect_equal(ours[c("concordance", "count", "n", "var", "cvar")],
                 theirs[c("concordance", "count", "n", "var", "cvar")],
                 tolerance = 1e-9)
    expect_equal(concordance(pair$ours, keepstrata = FALSE)$count,
                 concordance(pair$theirs, keepstrata = FALSE)$count, tolerance = 1e-9)
    # summary() compares times as stored, as coxph() does.
    expect_equal(summary(pair$ours)$concordance, summary(pair$theirs)$concordance,
                 tolerance = 1e-9)
  }
})

test_that("the pair counts equal a count over all pairs", {
  time <- c(5, 5, 5, 8, 8, 10, 12, 12, 15, 20, 3, 3)
  status <- c(1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 0, 1)
  score <- c(2, 2, 1, 3, 0, 1, 2, 2, -1, 0, 4, 4)
  stratum <- rep(1:2, each = 6)
  one <- concordance_core(time, status, score)
  expect_equal(drop(one$count), concordance_pairs(time, status, score))
  two <- concordance_core(time, status, score, stratum)
  expect_equal(two$count,
               rbind(concordance_pairs(time[1:6], status[1:6], score[1:6]),
                     concordance_pairs(time[7:12], status[7:12], score[7:12])))
  counts <- colSums(two$count)
  expect_equal(two$concordance,
               (counts[["concordant"]] + counts[["tied.x"]] / 2) /
                 sum(counts[c("concordant", "discordant", "tied.x")]))
})

test_that("summary() prints the concordance line as summary.coxph() does", {
  pair <- survival_pairs()$lung_strata
  out <- capture.output(print(summary(pair$ours)))
  expected <- grep("^Concordance", capture.output(print(summary(pair$theirs))),
                   value = TRUE)
  expect_identical(grep("^Concordance", out, value = TRUE), expected)
  expect_output(print(concordance(pair$ours)), "Concordance= 0.6066 se= 0.0264",
                fixed = TRUE)
})

test_that("concordance() refuses what it cannot compute", {
  fit <- cox_fit(Surv(time, status) ~ age + sex, data = survival::lung)
  cases <- list(
    list(quote(concordance(fit, fit)), "takes one fit"),
    list(quote(concordance(fit, newdata = survival::lung)), "`newdata` is not supported"),
    list(quote(concordance(fit, cluster = survival::lung$inst)), "`cluster` is not supported"),
    list(quote(concordance(fit, ymax = 500)), "`ymax` is not supported"),
    list(quote(concordance(fit, timewt = "S")), "`timewt` must be \"n\""),
    list(quote(concordance(fit, influence = 1)), "`influence` must be 0"),
    list(quote(concordance(fit, ranks = TRUE)), "`ranks` must be FALSE"),
    list(quote(concordance(fit, timefix = FALSE)), "`timefix` must be TRUE"),
    list(quote(concordance(fit, keepstrata = "yes")), "`keepstrata` must be")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE)

  stream_fit <- cox_fit_stream(na.omit(lung_rows()[c("time", "status", "age")]),
                               progress = FALSE)
  stream_fit$source <- NULL  # a fit that can't read its rows again
  expect_error(concordance(stream_fit),
               "concordance() needs a fit made by cox_fit() from a formula", fixed = TRUE)
})

test_that("the counts and variances equal survival's on strata of uneven sizes with tied scores", {
  # Strata of 1 to a few hundred rows, scores tied in runs that cross the
  # 64-row words of the counting sets, and -0 beside 0.
  set.seed(2)
  n <- 700
  stratum <- rep(1:5, c(1, 2, 63, 250, 384))
  time <- sample(1:40, n, TRUE)
  status <- rbinom(n, 1, 0.6)
  score <- sample(c(-0, 0, round(rnorm(80), 1)), n, TRUE)
  ours <- concordance_core(time, status, score, stratum)
  strata <- survival::strata
  theirs <- survival::concordance(survival::Surv(time, status) ~ score + strata(stratum),
                                  reverse = TRUE, timefix = FALSE)
  expect_equal(ours$count, theirs$count[, colnames(ours$count)], ignore_attr = TRUE)
  expect_equal(ours[c("concordance", "var", "cvar")],
               unclass(theirs)[c("concordance", "var", "cvar")], tolerance = 1e-12)
  expect_equal(drop(concordance_core(time, status, score)$count),
               concordance_pairs(time, status, score))
})

test_that("scores apart by less than 1e-306 are sorted as any others", {
  # Their range makes the sort's bucket scale infinite; on builds that trap
  # a cast of NaN to an index (-fsanitize=float-cast-overflow) this failed.
  set.seed(4)
  n <- 60
  time <- sample(1:10, n, TRUE)
  status <- rbinom(n, 1, 0.6)
  score <- sample(c(0, 5e-324, 1e-310, 2e-310), n, TRUE)
  expect_equal(drop(concordance_core(time, status, score)$count),
               concordance_pairs(time, status, score))
})

test_that("near-equal times are merged as survival::aeqSurv() merges them", {
  set.seed(3)
  base <- round(stats::rexp(200) * 100, 1)
  cases <- list(
    no_ties = sort(stats::rexp(100), decreasing = TRUE),
    near_ties = c(base, base[1:50] * (1 + 1e-10), base[51:60] + 1e-9),
    near_ties_in_time_order = sort(c(base, base[1:50] * (1 + 1e-10)), decreasing = TRUE),
    chains = c(1, 1 + 1e-9, 1 + 2e-9, 1 + 3e-9, 5, 5 * (1 + 2e-8), 0, -0, 1e-300),
    relative_only = c(1e9, 1e9 + 0.5, 2e9, 3e9))
  for (name in names(cases)) {
    time <- cases[[name]]
    y <- survival::Surv(time, stats::rbinom(length(time), 1, 0.6))
    expect_identical(aeq_surv(y), survival::aeqSurv(y), info = name)
  }
  # Merged times change the concordance as survival's merge does.
  d <- data.frame(time = c(base, base[1:80] * (1 + 1e-10)), status = 1, x = stats::rnorm(280))
  fit <- cox_fit(survival::Surv(time, status) ~ x, d)
  ref <- survival::coxph(survival::Surv(time, status) ~ x, d,
                         control = survival::coxph.control(timefix = FALSE))
  expect_equal(concordance(fit)$count, concordance(ref)$count)
  expect_equal(concordance(fit)$var, concordance(ref)$var, tolerance = 1e-10)
})

test_that("the pass merges near-equal times as merging them beforehand does", {
  set.seed(11)
  base <- round(stats::rexp(300) * 50, 1)
  time <- c(base, base[1:120] * (1 + 1e-10), base[121:150] + 1e-9)
  n <- length(time)
  status <- stats::rbinom(n, 1, 0.5)
  score <- round(stats::rnorm(n), 1)
  merged <- unclass(survival::aeqSurv(survival::Surv(time, status)))[, 1L]
  expect_true(any(merged != time))
  # Rows as given, and in decreasing time order as a pass over a file reads
  # them; on one thread and on three, in chunks small enough to be cut.
  for (order_name in c("given", "by_time")) {
    o <- if (order_name == "given") seq_len(n) else order(-time)
    theirs <- survival::concordance(survival::Surv(time[o], status[o]) ~ score[o],
                                    reverse = TRUE)
    for (threads in c(1L, 3L)) {
      info <- paste(order_name, threads)
      ours <- concordance_pass(time[o], status[o], score[o], integer(0), 1L, threads,
                               chunk_rows = 16L, rows_per_thread = 32L,
                               merge_tolerance = sqrt(.Machine$double.eps))
      before <- concordance_pass(merged[o], status[o], score[o], integer(0), 1L, threads,
                                 chunk_rows = 16L, rows_per_thread = 32L)
      expect_identical(ours, before, info = info)
      expect_equal(drop(ours$count), unname(theirs$count), info = info)
      expect_equal(ours[c("concordance", "var", "cvar")],
                   unclass(theirs)[c("concordance", "var", "cvar")], tolerance = 1e-10,
                   info = info)
    }
  }
})

test_that("near-equal times merge in the pass when the rows number their few times themselves", {
  # Rows out of time order with few distinct times (at most half the rows)
  # take the times of their runs from the distinct times; merged as
  # survival::aeqSurv() merges them, on one thread and in small chunks on
  # three, with the same bits.
  set.seed(12)
  base <- round(stats::rexp(40) * 50, 1)
  time <- sample(c(base, base[1:15] * (1 + 1e-10), base[16:20] + 1e-9), 900, TRUE)
  status <- stats::rbinom(900, 1, 0.5)
  score <- round(stats::rnorm(900), 1)
  merged <- unclass(survival::aeqSurv(survival::Surv(time, status)))[, 1L]
  expect_lt(2 * length(unique(time)), length(time))
  expect_true(any(merged != time))
  theirs <- survival::concordance(survival::Surv(time, status) ~ score, reverse = TRUE)
  for (threads in c(1L, 3L)) {
    ours <- concordance_pass(time, status, score, integer(0), 1L, threads,
                             chunk_rows = 16L, rows_per_thread = 32L,
                             merge_tolerance = sqrt(.Machine$double.eps))
    expect_identical(ours, concordance_pass(merged, status, score, integer(0), 1L, threads,
                                            chunk_rows = 16L, rows_per_thread = 32L))
    expect_equal(drop(ours$count), unname(theirs$count))
    expect_equal(ours[c("concordance", "var", "cvar")],
                 unclass(theirs)[c("concordance", "var", "cvar")], tolerance = 1e-10)
  }
})

test_that("rows checked by the pass itself give what the separate checks give", {
  set.seed(13)
  n <- 300
  good <- list(time = round(stats::rexp(n) * 20), status = stats::rbinom(n, 1, 0.6),
               score = stats::rnorm(n))
  spoil <- function(column, value) {
    d <- good
    d[[column]][c(7, 200)] <- value
    d
  }
  cases <- list(
    good = good, score_nan = spoil("score", NaN), status_na = spoil("status", NA),
    status_two = spoil("status", 2), time_na = spoil("time", NA),
    time_inf = spoil("time", Inf), time_minus_inf = spoil("time", -Inf),
    score_inf = spoil("score", Inf))
  # The steps taken without the pass's checks: survival's merge for times
  # that are not finite, the checks, then the pass.
  separate <- function(d) {
    time <- d$time
    if (!all(is.finite(time))) {
      time <- unclass(aeq_surv(survival::Surv(time, d$status)))[, 1L]
    }
    concordance_core(time, d$status, d$score,
                     merge_tolerance = if (all(is.finite(d$time))) sqrt(.Machine$double.eps) else -1)
  }
  for (name in names(cases)) {
    d <- cases[[name]]
    expected <- tryCatch(separate(d), error = conditionMessage)
    got <- tryCatch(concordance_plain(d$time, d$status, d$score, NULL, TRUE,
                                      function() survival::Surv(d$time, d$status)),
                    error = conditionMessage)
    expect_identical(got, expected, info = name)
  }
  expect_null(concordance_core(good$time, good$status, good$score, merge_tolerance = 0,
                               checked_in_pass = TRUE, stratum = rep(1:2, n / 2)))
})
