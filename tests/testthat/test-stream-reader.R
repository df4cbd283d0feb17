as_float32 <- function(x) readBin(writeBin(x, raw(), size = 4), "double", size = 4, n = length(x))

test_that("each of the eleven formats reads exactly, in every column", {
  # format, the value as stored (or its raw bytes), the double it must read as
  cases <- list(
    list("b", 1, 1), list("b", 0, 0),
    list("c", -128, -128), list("c", 127, 127),
    list("C", 255, 255),
    list("s", -32768, -32768), list("S", 65535, 65535),
    list("i", -2147483648, -2147483648), list("I", 4294967295, 4294967295),
    list("l", -2^62, -2^62),
    list("l", int64_bytes(2^21, 1), 2^53),                       # 2^53 + 1, a tie: to even
    list("l", int64_bytes(2^28, 1), 2^60),                       # 2^60 + 1
    list("l", int64_bytes(4292870143, 4294967295), -2^53),       # -(2^53 + 1)
    list("L", as.raw(rep(255, 8)), 2^64),                        # the largest uint64
    list("L", int64_bytes(2^31, 0), 2^63),
    list("f", 0.1, as_float32(0.1)), list("f", -Inf, -Inf), list("f", NaN, NaN),
    list("g", 1 / 3, 1 / 3), list("g", NaN, NaN), list("g", 1e308, 1e308))
  for (case in cases) {
    format <- case[[1]]
    bytes <- if (is.raw(case[[2]])) case[[2]] else value_bytes(case[[2]], format)
    expected <- case[[3]]
    columns <- lapply(1:3, function(c) arrow_column(0, format, bytes = bytes))
    batch <- nanoarrow::nanoarrow_array_modify(
      nanoarrow::nanoarrow_array_init(nanoarrow::na_struct(lapply(rep(format, 3), arrow_type))),
      list(length = 1, children = columns))
    st <- fit_state(0)
    label <- paste(format, expected)
    expect_identical(chunk_call(export_stream(cox_stream(list(batch))), st), 0, label = label)
    expect_identical(st$tie_time, expected, label = label)
    # an infinite covariate times a zero coefficient is NaN
    if (!is.infinite(expected)) expect_identical(st$s1, expected, label = label)
    expect_identical(st$tie_events, as.integer(is.nan(expected) || expected != 0), label = label)
  }
})

test_that("batch and child offsets select the same rows as an unsliced batch", {
  set.seed(3)
  n <- 12
  data <- list(time = sort(sample(1:5, n, TRUE), decreasing = TRUE),
               status = rbinom(n, 1, 0.6),
               x = cbind(rbinom(n, 1, 0.5), sample(0:9, n, TRUE), sample(-4:4, n, TRUE)))
  beta <- c(0.4, -0.1, 0.2)
  plain <- stream_eval(data, beta, list(list(1:n)))
  formats <- list(c("g", "i", "g", "g", "g"), c("l", "b", "b", "C", "c"),
                  c("S", "c", "b", "L", "s"), c("f", "L", "b", "I", "l"))
  for (fmt in formats) {
    for (offsets in list(list(1, c(0, 3, 3, 1, 5)), list(3, c(2, 0, 7, 4, 1)), list(0, 3))) {
      sliced <- stream_eval(data, beta, list(list(1:5, 6:n)), formats = fmt,
                            batch_offset = offsets[[1]], child_offset = offsets[[2]])
      expect_identical(sliced, plain, label = paste(fmt, collapse = ""))
    }
  }
})

test_that("a boolean column with base index 3 reads row 0 from bit 3 and row 5 from bit 8", {
  bits <- c(0, 1, 1, 0, 0, 1, 0, 1)
  data <- list(time = 8:1, status = bits, x = cbind(bits))
  plain <- stream_eval(data, 0.7, list(list(1:8)))
  # base index 3 = batch offset 1 + child offset 2; the skipped bits are set
  for (offsets in list(list(1, c(0, 2, 2)), list(0, c(0, 3, 3)), list(3, 0))) {
    sliced <- stream_eval(data, 0.7, list(list(1:8)), formats = c("g", "b", "b"),
                          batch_offset = offsets[[1]], child_offset = offsets[[2]])
    expect_identical(sliced, plain)
  }
  b <- cox_batch(8:1, bits, cbind(bits), c("g", "b", "b"), batch_offset = 1,
                 child_offset = c(0, 2, 2))
  expect_identical(nanoarrow::convert_buffer(b$children[[2]]$buffers[[2]])[1:11],
                   c(TRUE, TRUE, TRUE, bits == 1))
})

test_that("non-zero status is an event: 2, -1 and NaN count, 0 and -0.0 do not", {
  for (format in c("g", "f")) {
    batch <- cox_batch(rep(1, 5), c(2, -1, NaN, 0, -0), cbind(c(1, 2, 4, 8, 16)),
                       c("g", format, "g"))
    st <- fit_state(0)
    chunk_call(export_stream(cox_stream(list(batch))), st)
    expect_identical(st$tie_events, 3L)
    expect_identical(st$tie_x, 7)
    expect_identical(st$s1, 31)
  }
  batch <- cox_batch(rep(1, 4), c(2, -1, 0, -128), cbind(c(1, 2, 4, 8)), c("g", "c", "g"))
  st <- fit_state(0)
  chunk_call(export_stream(cox_stream(list(batch))), st)
  expect_identical(st$tie_events, 3L)
  expect_identical(st$tie_x, 11)
})

test_that("null entries among a batch's rows are refused; nulls outside them are not", {
  producer_dll()
  time <- c(9, 9, 4, 3, 2, 1)  # two skipped slots, then four rows
  status <- c(1, 1, 1, 0, 1, 1)
  x <- c(5, 5, 0.5, -1, 2, 0.25)
  valid <- function(unset) {
    v <- rep(TRUE, 6)
    v[unset] <- FALSE
    bit_bytes(v)
  }
  column <- function(values, format, ...) producer_column(values, format, offset = 2, ...)
  base <- function() {
    list(column(time, "g"), column(status, "i"), column(x, "g"))
  }
  accepted <- list(
    list(col = 1, validity = valid(1:2), null_count = -1, what = "unset bits before the rows"),
    list(col = 2, validity = valid(1:2), null_count = 2, what = "null count of skipped slots"),
    list(col = 3, validity = NULL, null_count = -1, what = "unknown count, no bitmap"),
    list(col = 2, validity = valid(4), null_count = 0, what = "zero null count"))
  refused <- list(
    list(col = 2, validity = valid(4), null_count = 1, label = "column 2 (status)"),
    list(col = 2, validity = valid(3), null_count = -1, label = "column 2 (status)"),
    list(col = 1, validity = valid(6), null_count = -1, label = "column 1 (time)"),
    list(col = 3, validity = NULL, null_count = 1, label = "column 3 (covariate 1)"))

  reference <- fit_state(0.5)
  expected_ll <- chunk_call(producer_stream(c("g", "i", "g"),
                                            list(producer_batch(base())))$holder, reference)
  for (case in accepted) {
    cols <- base()
    cols[[case$col]]$validity <- case$validity
    cols[[case$col]]$null_count <- case$null_count
    st <- fit_state(0.5)
    ll <- chunk_call(producer_stream(c("g", "i", "g"), list(producer_batch(cols)))$holder, st)
    expect_identical(ll, expected_ll, label = case$what)
    expect_identical(st, reference, label = case$what)
  }
  for (case in refused) {
    cols <- base()
    cols[[case$col]]$validity <- case$validity
    cols[[case$col]]$null_count <- case$null_count
    s <- producer_stream(c("g", "i", "g"), list(producer_batch(cols)))
    st <- fit_state(0.5)
    before <- snapshot(st)
    expect_error(chunk_call(s$holder, st),
                 paste0("efron_stream: ", case$label,
                        " holds null values; drop or impute missing values first"),
                 fixed = TRUE)
    expect_identical(st, before)
    counts <- producer_counts(s$id)
    expect_identical(c(counts$schema_release, counts$batch_release[1], counts$stream_release),
                     c(1L, 1L, 0L))
  }
})
