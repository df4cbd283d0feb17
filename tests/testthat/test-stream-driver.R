# Formats that hold each kind of test column exactly.
time_formats <- c("g", "f", "c", "C", "s", "S", "i", "I", "l", "L")
signed_formats <- c("c", "s", "i", "l", "f", "g")

tied_data <- function(n, seed, nan_times = 0) {
  set.seed(seed)
  time <- c(rep(NaN, nan_times), sort(sample(1:8, n - nan_times, TRUE), decreasing = TRUE))
  list(time = time, status = rbinom(n, 1, 0.6),
       x = cbind(rnorm(n), sample(-3:3, n, TRUE), sample(-8:8, n, TRUE) / 4,
                 rbinom(n, 1, 0.4)))
}

random_formats <- function(has_nan) {
  c(if (has_nan) sample(c("g", "f"), 1) else sample(time_formats, 1),
    sample(arrow_formats, 1), "g", sample(signed_formats, 1), sample(c("f", "g"), 1),
    sample(arrow_formats, 1))
}

# Random cuts into streams and batches, empty ones and cuts inside tie groups
# included.
random_split <- function(n) {
  streams <- cut_rows(seq_len(n), sample(0:n, sample(0:3, 1), TRUE))
  lapply(streams, function(rows) cut_rows(rows, sample(0:length(rows), sample(0:4, 1), TRUE)))
}

test_that("any split into streams and batches gives the in-memory result", {
  beta <- c(0.3, -0.2, 0.5, -0.4)
  for (case in list(list(n = 60, seed = 1, nan = 0), list(n = 45, seed = 2, nan = 2))) {
    data <- tied_data(case$n, case$seed, case$nan)
    in_memory <- mirrowfen:::efron_eval_sorted(data$time, as.integer(data$status), data$x,
                                               beta)
    one <- stream_eval(data, beta, list(list(seq_len(case$n))))
    expect_equal(one, in_memory, tolerance = 1e-12)
    for (trial in 1:12) {
      split <- random_split(case$n)
      formats <- lapply(split, function(s) random_formats(case$nan > 0))
      got <- stream_eval(data, beta, split, formats = formats,
                         batch_offset = sample(0:3, 1), child_offset = sample(0:9, 6, TRUE))
      # the rows are read in one order whatever the split: score and information
      # keep their bits; the log-likelihood is a sum of per-call totals
      label <- paste("seed", case$seed, "trial", trial)
      expect_identical(got[-1], one[-1], label = label)
      expect_equal(got$ll, one$ll, tolerance = 1e-14, label = label)
    }
  }
})

test_that("batches longer than the decoding block and states that are not symmetric", {
  data <- tied_data(2600, 11)
  data$time <- sort(sample(1:40, 2600, TRUE), decreasing = TRUE)
  beta <- c(0.2, -0.1, 0.3, 0.1)
  in_memory <- mirrowfen:::efron_eval_sorted(data$time, as.integer(data$status), data$x,
                                             beta)
  one <- stream_eval(data, beta, list(list(1:2600)), formats = c("i", "b", "g", "s", "f", "C"))
  expect_equal(one, in_memory, tolerance = 1e-12)
  expect_identical(stream_eval(data, beta, list(list(1:1500, 1501:2600)))[-1], one[-1])

  # a caller's neg_hessian that is not symmetric still gets every increment
  small <- tied_data(30, 12)
  start <- matrix(c(0, 0.5, 0, 0, -0.25, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0), 4, 4)
  st <- fit_state(beta)
  st$neg_hessian[] <- start
  chunk_call(export_stream(cox_stream(list(rows_batch(small, 1:30)))), st)
  flush_call(st)
  ref <- stream_eval(small, beta, list(list(1:30)))
  expect_equal(st$neg_hessian, ref$neg_hessian + start, tolerance = 1e-14)
  expect_identical(st$score, ref$score)
})

test_that("a tie group cut between two streams is completed by the next call", {
  data <- list(time = c(3, 2, 2, 2, 1), status = c(1, 1, 0, 1, 1),
               x = cbind(c(0.5, -1, 2, 1, 0.25)))
  whole <- stream_eval(data, 0.7, list(list(1:5)))
  st <- fit_state(0.7)
  first <- chunk_call(export_stream(cox_stream(list(rows_batch(data, 1:3)))), st)
  expect_identical(c(st$tie_time, st$tie_events), c(2, 1))
  # only the group at time 3 is complete: eta - log(w)
  expect_equal(first, 0, tolerance = 1e-15)
  second <- chunk_call(export_stream(cox_stream(list(rows_batch(data, 4:5)))), st)
  expect_identical(st$tie_events, 1L)
  total <- first + second + flush_call(st)
  expect_identical(list(ll = total, score = st$score, neg_hessian = st$neg_hessian), whole)

  # a stream whose rows share one time completes nothing
  st <- fit_state(0.7)
  expect_identical(chunk_call(export_stream(cox_stream(list(rows_batch(data, 2:4)))), st), 0)
  expect_identical(c(st$tie_events, st$s0 > 0), c(2L, 1L))
  expect_identical(st$score, 0)
})

test_that("the starting tie_time has no effect", {
  data <- tied_data(30, 5)
  beta <- c(0.1, 0.2, -0.3, 0.4)
  split <- list(list(1:7, 8:20), list(21:30))
  ref <- stream_eval(data, beta, split, tie_time = 0)
  for (start in c(NaN, data$time[1], -0.0, 1e300)) {
    expect_identical(stream_eval(data, beta, split, tie_time = start), ref)
  }
})

test_that("without covariates every group of d events among n at risk gives -sum log(n - k)", {
  set.seed(7)
  time <- sort(sample(1:6, 40, TRUE), decreasing = TRUE)
  status <- rbinom(40, 1, 0.5)
  data <- list(time = time, status = status, x = matrix(0, 40, 0))
  expected <- 0
  for (t in unique(time)) {
    at_risk <- sum(time >= t)
    d <- sum(status[time == t])
    if (d > 0) expected <- expected - sum(log(at_risk - seq_len(d) + 1))
  }
  got <- stream_eval(data, numeric(0), list(list(1:11, 12:13), list(14:40)),
                     formats = list(c("g", "b"), c("s", "c")))
  expect_equal(got$ll, expected, tolerance = 1e-12)
  expect_identical(got$score, double(0))
  expect_identical(dim(got$neg_hessian), c(0L, 0L))
  in_memory <- mirrowfen:::efron_eval_sorted(time, as.integer(status), matrix(0, 40, 0),
                                             numeric(0))
  expect_equal(got$ll, in_memory$ll, tolerance = 1e-12)

  st <- fit_state(numeric(0))
  chunk_call(export_stream(cox_stream(list(rows_batch(data, 1:40)))), st)
  expect_identical(st$s0, 40)
  expect_identical(st$tie_w, as.double(st$tie_events))
})

test_that("a NaN time is a group of its own", {
  # two NaN rows: if they were one group, the event would wait for the flush
  data <- list(time = c(NaN, NaN), status = c(1, 0), x = matrix(0, 2, 0))
  st <- fit_state(numeric(0))
  expect_identical(chunk_call(export_stream(cox_stream(list(rows_batch(data, 1:2)))), st), 0)
  expect_identical(st$tie_events, 0L)
  expect_identical(st$s0, 2)
  expect_identical(flush_call(st), 0)
})

test_that("streams without rows leave the state as it was and release everything", {
  producer_dll()
  st <- fit_state(c(0.5, -1))
  chunk_call(export_stream(cox_stream(list(cox_batch(c(4, 3), c(1, 1), cbind(1:2, 3:4))))), st)
  before <- snapshot(st)
  cases <- list(
    list(formats = c("g", "i", "g", "g"), batches = list()),
    list(formats = c("g", "i", "g", "g"),
         batches = list(producer_batch(lapply(1:4, function(c) producer_column(numeric(0)))))),
    # empty batches never read a column, so an unsupported format goes unseen
    list(formats = c("tsu:", "u", "g", "g"),
         batches = rep(list(producer_batch(list(NULL, NULL, NULL, NULL), length = 0)), 3)))
  for (case in cases) {
    s <- producer_stream(case$formats, case$batches)
    expect_identical(chunk_call(s$holder, st), 0)
    expect_identical(st, before)
    counts <- producer_counts(s$id)
    expect_identical(c(counts$stream_release, counts$schema_release), c(1L, 1L))
    expect_identical(counts$batch_release[seq_along(case$batches)],
                     rep(1L, length(case$batches)))
  }
})

test_that("every failure gives its message, releases what it owns and changes nothing", {
  producer_dll()
  good <- producer_batch(simple_columns())
  cols <- function(col, ...) {
    x <- simple_columns()
    x[[col]] <- utils::modifyList(x[[col]], list(...))
    x
  }
  fmt <- c("g", "i", "g")
  # kept: TRUE when the stream stays with its holder
  cases <- list(
    list(spec = list(formats = fmt, schema_fail = 1),
         msg = "get_schema failed: producer says schema broke", schema = 0, kept = TRUE),
    list(spec = list(formats = fmt, schema_fail = 2),
         msg = "get_schema failed: ?", schema = 0, kept = TRUE),
    list(spec = list(formats = fmt, schema_fail = 3),
         msg = "get_schema failed: ?", schema = 0, kept = TRUE),
    list(spec = list(formats = c(fmt, "g")),
         msg = "schema has 4 columns, expected 3", schema = 1, kept = TRUE),
    list(spec = list(formats = fmt[1:2]),
         msg = "schema has 2 columns, expected 3", schema = 1, kept = TRUE),
    list(spec = list(formats = c("g", NA, "g")),
         msg = "schema column 2 (status) has no format", schema = 1, kept = TRUE),
    list(spec = list(formats = fmt, batches = list(good), next_fail = 1, next_fail_at = 0),
         msg = "get_next failed: producer says batch broke", schema = 1, kept = FALSE),
    list(spec = list(formats = fmt, batches = list(good, good, good), next_fail = 2,
                     next_fail_at = 2),
         msg = "get_next failed: ?", schema = 1, kept = FALSE, batches = c(1, 1, 0)),
    list(spec = list(formats = fmt, batches = list(good), next_fail = 3, next_fail_at = 1),
         msg = "get_next failed: ?", schema = 1, kept = FALSE, batches = 1),
    list(spec = list(formats = c("tsu:", "i", "g"),
                     batches = list(producer_batch(simple_columns(), length = 0), good, good)),
         msg = "unsupported Arrow column format 't'", schema = 1, kept = TRUE,
         batches = c(1, 1, 0)),
    list(spec = list(formats = c("g", "i", "u"), batches = list(good)),
         msg = "unsupported Arrow column format 'u'", schema = 1, kept = TRUE, batches = 1),
    list(spec = list(formats = fmt, batches = list(good, producer_batch(simple_columns()[1:2]))),
         msg = "batch has 2 columns, expected 3", schema = 1, kept = TRUE, batches = c(1, 1)),
    list(spec = list(formats = fmt, batches = list(good, producer_batch(simple_columns(),
                                                                       children_null = 1))),
         msg = "batch has no columns, expected 3", schema = 1, kept = TRUE, batches = c(1, 1)),
    list(spec = list(formats = fmt, batches = list(good, producer_batch(list(
      simple_columns()[[1]], simple_columns()[[2]], NULL), length = 4))),
      msg = "batch column 3 (covariate 1) is missing", schema = 1, kept = TRUE,
      batches = c(1, 1)),
    list(spec = list(formats = fmt, batches = list(producer_batch(
      cols(1, n_buffers = 1), length = 4))),
      msg = "batch column 1 (time) has no value buffer", schema = 1, kept = TRUE, batches = 1),
    list(spec = list(formats = fmt, batches = list(good, producer_batch(
      cols(2, values = NULL), length = 4))),
      msg = "batch column 2 (status) has no value buffer", schema = 1, kept = TRUE,
      batches = c(1, 1)),
    list(spec = list(formats = fmt, batches = list(producer_batch(
      cols(3, length = 3), length = 4))),
      msg = "batch column 3 (covariate 1) has 3 values, fewer than the batch offset plus length (4)",
      schema = 1, kept = TRUE, batches = 1),
    list(spec = list(formats = fmt, batches = list(producer_batch(
      simple_columns(), length = 4, offset = 1))),
      msg = "batch column 1 (time) has 4 values, fewer than the batch offset plus length (5)",
      schema = 1, kept = TRUE, batches = 1),
    list(spec = list(formats = fmt, batches = list(producer_batch(
      simple_columns(), length = 2, offset = -1))),
      msg = "batch has a negative offset (-1)", schema = 1, kept = TRUE, batches = 1),
    list(spec = list(formats = fmt, batches = list(producer_batch(
      cols(1, offset = -2), length = 4))),
      msg = "batch column 1 (time) has a negative offset or length", schema = 1, kept = TRUE,
      batches = 1))

  ids <- integer(0)
  for (case in cases) {
    st <- fit_state(0.5)
    chunk_call(export_stream(cox_stream(list(cox_batch(c(9, 8), c(1, 0), cbind(c(1, 2)))))),
               st)
    before <- snapshot(st)
    s <- do.call(producer_stream, case$spec)
    ids <- c(ids, s$id)
    expect_error(chunk_call(s$holder, st), paste0("efron_stream: ", case$msg), fixed = TRUE)
    expect_identical(st, before, label = case$msg)
    counts <- producer_counts(s$id)
    expect_identical(counts$schema_release, as.integer(case$schema), label = case$msg)
    expect_identical(counts$stream_release, as.integer(!case$kept), label = case$msg)
    batches <- if (is.null(case$batches)) integer(0) else as.integer(case$batches)
    expect_identical(counts$batch_release[seq_along(batches)], batches, label = case$msg)
    expect_true(all(counts$batch_release[-seq_along(batches)] == 0L), label = case$msg)
    if (!case$kept) {
      expect_error(chunk_call(s$holder, st),
                   "efron_stream: null or already-released Arrow stream", fixed = TRUE)
      expect_identical(producer_counts(s$id)$get_schema, 1L)
    }
    rm(s)
  }
  gc()
  for (id in ids) {
    counts <- producer_counts(id)
    expect_identical(counts$stream_release, 1L)
    expect_true(all(counts$batch_release <= 1L))
  }
})

test_that("arguments that would be written through a copy or out of range are refused", {
  producer_dll()
  make <- function() fit_state(c(0.5, -1))
  in_place <- c("s0", "s1", "s2", "score", "neg_hessian", "tie_time", "tie_w", "tie_wx",
                "tie_wxx", "tie_eta", "tie_x")
  cases <- c(
    lapply(in_place, function(arg) list(
      arg = arg, value = function(v) { storage.mode(v) <- "integer"; v },
      msg = sprintf("`%s` must have storage type double, since it is updated in place (got integer)", arg))),
    list(
      list(arg = "tie_events", value = as.double,
           msg = "`tie_events` must have storage type integer, since it is updated in place (got double)"),
      list(arg = "s0", value = function(v) c(v, 0), msg = "`s0` must have 1 element (got 2)"),
      list(arg = "tie_time", value = function(v) double(0),
           msg = "`tie_time` must have 1 element (got 0)"),
      list(arg = "tie_wx", value = function(v) 0, msg = "`tie_wx` must have 2 elements (got 1)"),
      list(arg = "beta", value = function(v) c(v, 1), msg = "`beta` must have 2 elements (got 3)"),
      list(arg = "s2", value = function(v) matrix(0, 2, 3),
           msg = "`s2` must be a 2 x 2 matrix (got 2 x 3)"),
      list(arg = "tie_wxx", value = function(v) double(4), msg = "`tie_wxx` must be a 2 x 2 matrix"),
      list(arg = "p", value = -1L, msg = "`p` must be a non-negative number of covariates (got -1)"),
      list(arg = "p", value = NA, msg = "`p` must be a non-negative number of covariates (got NA)"),
      list(arg = "p", value = 1L, msg = "`beta` must have 1 element (got 2)"),
      list(arg = "holder", value = list(),
           msg = "`stream` must be a stream holder made by cox_alloc_arrow_array_stream() (got an object of type list)")))
  for (case in cases) {
    st <- make()
    s <- producer_stream(c("g", "i", "g", "g"),
                         list(producer_batch(c(simple_columns(), simple_columns()[3]))))
    p <- 2L
    holder <- s$holder
    if (case$arg == "p") p <- case$value
    else if (case$arg == "holder") holder <- case$value
    else st[[case$arg]] <- case$value(st[[case$arg]])
    before <- snapshot(st)
    expect_error(chunk_call(holder, st, p), paste0("efron_stream: ", case$msg), fixed = TRUE)
    expect_identical(st, before, label = case$msg)
    expect_identical(producer_counts(s$id)$get_schema, 0L, label = case$msg)
  }
})

test_that("read-only arguments keep R's conversions", {
  data <- tied_data(20, 9)
  batch <- function() export_stream(cox_stream(list(rows_batch(data, 1:20))))
  beta <- c(1, 0, -1, 0)
  ref <- fit_state(beta)
  ref_ll <- chunk_call(batch(), ref)

  # beta as integers, p as 4.9
  st <- fit_state(beta)
  st$beta <- as.integer(beta)
  expect_identical(chunk_call(batch(), st, p = 4.9), ref_ll)
  expect_identical(st[-1], ref[-1])

  bad_p <- list(list("a", "Not compatible with requested type: [type=character; target=integer]."),
                list(1:2, "Expecting a single value: [extent=2]."),
                list(NULL, "Expecting a single value: [extent=0]."))
  for (case in bad_p) {
    st <- fit_state(beta)
    expect_error(chunk_call(new_holder(), st, p = case[[1]]), case[[2]], fixed = TRUE)
  }
  # The routine checks the state before it converts `p`: with both bad, the
  # state's error is reported and nothing is written.
  st <- fit_state(beta)
  st$tie_x <- "a"
  before <- snapshot(st)
  expect_error(chunk_call(new_holder(), st, p = "a"),
               "efron_stream: `tie_x` must have storage type double", fixed = TRUE)
  expect_identical(st, before)

  expect_error(mirrowfen:::efron_eval_sorted(data$time, data$status, data$x[, 1], 1),
               "Not a matrix.", fixed = TRUE)
  x <- data$x[, 1]
  expect_error_among(mirrowfen:::efron_eval_sorted(data$time, data$status, x, "b"),
                     c("Not a matrix.",
                       "Not compatible with requested type: [type=character; target=double]."))
  expect_identical(x, data$x[, 1])
  expect_error(.Call("efron_stream_chunk_inplace", PACKAGE = "mirrowfen"), "not available")
})
