test_that("every holder is a distinct bare external pointer to a zeroed block", {
  producer_dll()
  a <- new_holder()
  b <- new_holder()
  expect_identical(typeof(a), "externalptr")
  expect_null(attributes(a))
  expect_false(identical(a, b))
  for (holder in list(a, b)) {
    info <- holder_info(holder)
    expect_gt(length(info$bytes), 0)
    expect_true(all(info$bytes == as.raw(0)))
    expect_null(info$tag)
    expect_null(info$protected)
  }
})

test_that("the finalizer releases an unconsumed stream once and only frees a consumed one", {
  producer_dll()
  fill <- function() producer_stream(c("g", "i", "g"), list(producer_batch(simple_columns())))

  unconsumed <- local(fill()$id)
  consumed <- local({
    s <- fill()
    chunk_call(s$holder, fit_state(0.5))
    s$id
  })
  # Kept referenced until checked: a collection in between may finalize it.
  failed_stream <- fill()
  expect_error(chunk_call(failed_stream$holder, fit_state(c(0.5, 1))),
               "efron_stream: schema has 3 columns, expected 4", fixed = TRUE)
  failed <- failed_stream$id
  local(new_holder())
  expect_identical(producer_counts(consumed)$stream_release, 1L)
  expect_identical(producer_counts(failed)$stream_release, 0L)

  rm(failed_stream)
  gc()
  gc()
  for (id in c(unconsumed, consumed, failed)) {
    counts <- producer_counts(id)
    expect_identical(counts$stream_release, 1L)
    # a schema is released once if it was ever obtained
    expect_identical(counts$schema_release, counts$get_schema)
  }
})

test_that("a consumed or empty holder is refused with the documented error", {
  producer_dll()
  s <- producer_stream(c("g", "i", "g"), list(producer_batch(simple_columns())))
  st <- fit_state(0.5)
  chunk_call(s$holder, st)
  after <- snapshot(st)
  for (holder in list(s$holder, new_holder())) {
    err <- tryCatch(chunk_call(holder, st), error = identity)
    expect_identical(conditionMessage(err),
                     "efron_stream: null or already-released Arrow stream")
    expect_identical(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
    expect_identical(st, after)
  }
  expect_identical(producer_counts(s$id)$stream_release, 1L)
  expect_identical(producer_counts(s$id)$get_schema, 1L)
})
