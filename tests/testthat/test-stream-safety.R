# Streamed and clustered fits on data that are ordinary but hostile to naive
# arithmetic, and on sources that are wrong or change between passes.

# Calendar years with an effect of 0.2 a year, doses around 5e4, a date in
# seconds since 1970, a binary covariate and two strata.
far_rows <- function(n = 400) {
  set.seed(7)
  rows <- data.frame(year = sample(1990:2020, n, replace = TRUE),
                     dose = round(stats::rnorm(n, 5e4, 1e3)),
                     date = 1.4e9 + round(stats::runif(n, 0, 3e7)),
                     z = stats::rbinom(n, 1, 0.5),
                     g = sample(1:2, n, replace = TRUE))
  rate <- exp(0.2 * (rows$year - 2005) + 1e-3 * (rows$dose - 5e4) - 0.5 * rows$z)
  rows$time <- round(stats::rexp(n, rate) * 100, 1)
  rows$status <- stats::rbinom(n, 1, 0.8)
  rows[c("time", "status", "year", "dose", "date", "z", "g")]
}

expect_fit_close <- function(fit, ref, info) {
  expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-8, info = info)
  expect_equal(fit$var, ref$var, tolerance = 1e-8, ignore_attr = TRUE, info = info)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = info)
  expect_equal(fit$n, ref$n, info = info)
  expect_equal(fit$nevent, ref$nevent, info = info)
}

test_that("streamed and clustered fits equal the in-memory fit whatever the covariates' location", {
  rows <- far_rows()
  covariates <- c("year", "dose", "date", "z")
  ref <- cox_fit(Surv(time, status) ~ year + dose + date + z, data = rows)
  ref_strata <- cox_fit(Surv(time, status) ~ year + dose + date + z + strata(g),
                        data = rows)
  expect_false(anyNA(coef(ref)))
  dir <- local_dir()
  path <- cox_write_arrow(rows, file.path(dir, "far.arrows"), "time", "status",
                          covariates = covariates, batch_rows = 37)
  by_stratum <- cox_write_arrow(rows, file.path(dir, "far-g.arrows"), "time",
                                "status", covariates = covariates, strata = "g",
                                batch_rows = 50)
  sorted <- rows[order(rows$time, decreasing = TRUE), c("time", "status", covariates)]
  halves <- function() {
    cut <- max(which(sorted$time > stats::median(sorted$time)))
    list(sorted[1:cut, ], sorted[-(1:cut), ])
  }
  routes <- list(
    file = list(cox_fit_stream(path), ref),
    frame = list(cox_fit_stream(rows[c("time", "status", covariates)]), ref),
    function_source = list(cox_fit_stream(halves), ref),
    strata = list(cox_fit_stream(by_stratum), ref_strata)
  )
  cl <- tryCatch(parallel::makeCluster(2), error = function(e) NULL)
  if (!is.null(cl)) {
    on.exit(parallel::stopCluster(cl), add = TRUE)
    parts <- cox_write_arrow(rows, file.path(dir, "far-p.arrows"), "time", "status",
                             covariates = covariates, partitions = 3, batch_rows = 29)
    routes$cluster_files <- list(cox_fit_stream(parts, cluster = cl), ref)
    routes$cluster_memory <- list(
      cox_fit(Surv(time, status) ~ year + dose + date + z + strata(g), data = rows,
              cluster = cl, partitions = 2),
      ref_strata)
  }
  for (route in names(routes)) {
    expect_fit_close(routes[[route]][[1]], routes[[route]][[2]], route)
  }

  # One evaluation far from the estimate, where the weights span many orders
  # of magnitude.
  beta <- coef(ref) * c(3, 3, 1, 1)
  memory <- cox_eval(rows$time, rows$status, as.matrix(rows[covariates]), beta)
  streamed <- cox_eval_stream(path, beta)
  expect_true(all(is.finite(unlist(streamed))))
  expect_equal(streamed$loglik, memory$loglik, tolerance = 1e-12)
  expect_equal(streamed$information, memory$information, tolerance = 1e-9)
  expect_equal(streamed$score, memory$score,
               tolerance = 1e-9 * max(abs(memory$score)))
})

test_that("stream passes refuse rows that are wrong, naming the source and the column", {
  dir <- local_dir()
  rows <- data.frame(time = c(9, 7, 7, 4, 2), status = c(1L, 0L, 1L, 1L, 0L),
                     age = c(50, 61, 72, 45, 58))
  write <- function(data, name) {
    path <- file.path(dir, name)
    nanoarrow::write_nanoarrow(data, path)
    path
  }
  good <- write(rows, "good.arrows")
  lung_coded <- write(transform(rows, status = status + 1L), "coded.arrows")
  infinite <- write(transform(rows, time = c(Inf, 7, 7, 4, 2)), "infinite.arrows")
  empty <- write(rows[0, ], "empty.arrows")
  renamed <- write(stats::setNames(rows[4:5, ], c("time", "status", "weight")),
                   "renamed.arrows")
  retyped <- write(transform(rows[4:5, ], age = as.integer(age)), "retyped.arrows")
  swapped <- write(rows[4:5, c("status", "time", "age")], "swapped.arrows")
  huge <- file.path(dir, "huge.arrows")
  nanoarrow::write_nanoarrow(nanoarrow::as_nanoarrow_array(
    data.frame(time = c(2, 1), status = c(1L, 1L), id = c(2^60, 1)),
    schema = nanoarrow::na_struct(list(time = nanoarrow::na_double(),
                                       status = nanoarrow::na_int32(),
                                       id = nanoarrow::na_int64()))), huge)
  # A NaN (not a null) time, which R's converters would turn into a null.
  nan_time <- function() cox_stream(list(cox_batch(c(3, NaN, 1), c(1L, 0L, 1L),
                                                   matrix(c(1, 2, 3)))))
  refusals <- list(
    list(quote(cox_fit_stream(lung_coded)),
         paste0("`source`: file ", normalizePath(lung_coded),
                ", row 1: status 2 in column `status`: statuses must be 0 (censored) or 1 (event)")),
    list(quote(cox_fit_stream(infinite)),
         "row 1: the time is infinite; times must be finite"),
    list(quote(cox_fit_stream(nan_time)),
         "`source`, row 2: the time is NaN; drop or impute missing values first"),
    list(quote(cox_fit_stream(empty)), "`source` has no rows"),
    list(quote(cox_eval_stream(empty, 0)), "`source` has no rows"),
    list(quote(cox_fit_stream(function() nanoarrow::as_nanoarrow_array_stream(rows[0, ]))),
         "`source` has no rows"),
    list(quote(cox_fit_stream(c(good, renamed))),
         paste0("`source`: file ", normalizePath(renamed),
                ": column 3 is named `weight`, but `age` in the first stream of the source")),
    list(quote(cox_fit_stream(c(good, swapped))),
         "column 1 is named `status`, but `time` in the first stream of the source"),
    list(quote(cox_fit_stream(c(good, retyped))),
         "column `age` has type int32, but float64 in the first stream of the source"),
    list(quote(cox_eval_stream(list(a = good, b = renamed), 0)),
         "`source$b`: file "),
    list(quote(cox_fit_stream(huge)),
         "column `id` (covariate) holds 1152921504606846976, beyond 2^53: not exact as a double"),
    list(quote(cox_fit_stream(function() 42)),
         "`source` returned numeric, which is not an Arrow stream"),
    list(quote(cox_fit_stream(dir)), "`source`: not a file but a folder: ")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE,
                 info = deparse(refusal[[1]]))
  }
})

test_that("a function source must give the rows of its first pass on every pass", {
  rows <- na.omit(lung_rows())[c("time", "status", "age", "sex")]
  rows <- rows[order(rows$time, decreasing = TRUE), ]
  changed <- "`source` gave other rows than in the first pass"
  tied <- which(rows$time[-1] == rows$time[-nrow(rows)] &
                   rows$status[-1] != rows$status[-nrow(rows)])[1] + 1L
  changes <- list(
    list(function(d) d[-nrow(d), ], changed),
    list(function(d) transform(d, status = c(1L - status[1], status[-1])), changed),
    list(function(d) transform(d, age = c(age[1] + 1, age[-1])), changed),
    # Tied rows of different status swapped: the same time order.
    list(function(d) d[c(seq_len(tied - 2), tied, tied - 1, (tied + 1):nrow(d)), ],
         changed),
    list(function(d) d[c(2, 1, 3:nrow(d)), ],
         "rows must come in non-increasing time order")
  )
  for (change in changes) {
    calls <- 0
    source <- function() {
      calls <<- calls + 1
      nanoarrow::as_nanoarrow_array_stream(if (calls == 1) rows else change[[1]](rows))
    }
    expect_error(cox_fit_stream(source), change[[2]], fixed = TRUE)
  }
})

test_that("an interrupt that the producer reports as an error stays an interrupt", {
  state <- mirrowfen:::cox_state_new(1L, 0.5, 0, NULL)
  stream <- producer_stream(c("g", "i", "g"),
                            list(producer_batch(simple_columns())),
                            next_fail = 4, next_fail_at = 1)
  caught <- tryCatch(
    .Call(native("cox_state_consume_cpp"), state, stream$holder, "`source`"),
    interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  expect_identical(caught, "interrupt")
  counts <- producer_counts(stream$id)
  expect_identical(counts$stream_release, 1L)
  expect_identical(counts$batch_release[1], 1L)
})

test_that("the stream routines refuse external pointers that are not stream holders", {
  array <- nanoarrow::as_nanoarrow_array(1:3)
  state <- fit_state(0.5)
  expect_error(chunk_call(array, state),
               "efron_stream: `stream` must be a stream holder made by cox_alloc_arrow_array_stream(); this external pointer is something else",
               fixed = TRUE)
  expect_error(.Call(native("cox_state_consume_cpp"),
                     mirrowfen:::cox_state_new(1L, 0.5, 0, NULL), array, "x"),
               "this external pointer is something else", fixed = TRUE)
  expect_error(.Call(native("cox_state_finish_cpp"), array),
               "`state` must be a live evaluation state", fixed = TRUE)
})
