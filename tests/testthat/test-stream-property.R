# Random streams against the in-memory pass: random column formats (each one
# holding its column's values exactly, and free to change from stream to
# stream), sliced batches and children with offsets of their own, cuts inside
# tie groups and empty batches, p from 0 to 6.

prop_types <- list(
  b = nanoarrow::na_bool(), c = nanoarrow::na_int8(), C = nanoarrow::na_uint8(),
  s = nanoarrow::na_int16(), S = nanoarrow::na_uint16(), i = nanoarrow::na_int32(),
  I = nanoarrow::na_uint32(), l = nanoarrow::na_int64(), L = nanoarrow::na_uint64(),
  f = nanoarrow::na_float(), g = nanoarrow::na_double()
)

# Integer ranges of the integral formats.
prop_ranges <- list(c = c(-128, 127), C = c(0, 255), s = c(-32768, 32767),
                    S = c(0, 65535), i = c(-2^31, 2^31 - 1), I = c(0, 2^32 - 1),
                    l = c(-2^53, 2^53), L = c(0, 2^53))

prop_as_float <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double",
                                     size = 4, n = length(x))

# Whether `format` holds every one of `values` exactly.
prop_fits <- function(values, format) {
  if (format == "g") return(TRUE)
  if (format == "b") return(all(values %in% c(0, 1)))
  if (format == "f") return(all(prop_as_float(values) == values))
  r <- prop_ranges[[format]]
  all(values == round(values) & values >= r[1] & values <= r[2])
}

# The value buffer, in native byte order as the Arrow C data interface wants.
prop_bytes <- function(values, format) {
  switch(format,
         b = packBits(c(values != 0, logical((8 - length(values) %% 8) %% 8)), "raw"),
         c = , C = writeBin(as.integer(values), raw(), size = 1),
         s = , S = writeBin(as.integer(values), raw(), size = 2),
         i = writeBin(as.integer(values), raw(), size = 4),
         # uint32 values above 2^31 wrap to the same bits as int32.
         I = writeBin(as.integer(ifelse(values >= 2^31, values - 2^32, values)), raw(),
                      size = 4),
         l = , L = writeBin(as.integer(values), raw(), size = 8),
         f = writeBin(values, raw(), size = 4),
         g = writeBin(values, raw(), size = 8))
}

# Random values of one column from one of a few domains, each exactly
# representable in at least one narrow format.
prop_values <- function(n) {
  as.double(switch(sample(6, 1),
         sample(0:1, n, TRUE),
         sample(-5:5, n, TRUE),
         sample(0:250, n, TRUE),
         sample(-2000:2000, n, TRUE),
         sample(-16:16, n, TRUE) / 4,
         stats::rnorm(n)))
}

# One batch of `rows` rows of `cols` (a list of column vectors), sliced by
# `batch_offset` and each child with its own `child_offset`; the skipped slots
# hold values that change every result if read.
prop_batch <- function(cols, rows, formats, batch_offset, child_offset) {
  children <- lapply(seq_along(cols), function(k) {
    skip <- child_offset[k] + batch_offset
    values <- c(rep(if (formats[k] == "b") 1 else 99, skip), cols[[k]][rows])
    nanoarrow::nanoarrow_array_modify(
      nanoarrow::nanoarrow_array_init(prop_types[[formats[k]]]),
      list(length = batch_offset + length(rows), offset = child_offset[k],
           null_count = 0, buffers = list(NULL, prop_bytes(values, formats[k]))),
      validate = FALSE)
  })
  names(children) <- paste0("c", seq_along(cols))
  nanoarrow::nanoarrow_array_modify(
    nanoarrow::nanoarrow_array_init(prop_schema(formats)),
    list(length = length(rows), offset = batch_offset, null_count = 0,
         children = children),
    validate = FALSE)
}

prop_schema <- function(formats) {
  fields <- prop_types[formats]
  names(fields) <- paste0("c", seq_along(formats))
  nanoarrow::na_struct(fields)
}

# Positions 0 < k < n after which to cut rows 1..n: random ones, repeats
# included (empty batches), plus one inside a tie group when there is one.
prop_cuts <- function(time, ncuts) {
  n <- length(time)
  cuts <- sample(0:n, ncuts, TRUE)
  inside <- which(time[-1] == time[-n])
  if (length(inside)) cuts <- c(cuts, inside[sample.int(length(inside), 1)])
  sort(cuts)
}

prop_pieces <- function(rows, cuts) {
  bounds <- c(0, cuts, length(rows))
  lapply(seq_len(length(bounds) - 1), function(k) {
    rows[seq_len(bounds[k + 1] - bounds[k]) + bounds[k]]
  })
}

prop_case <- function() {
  p <- sample(0:6, 1)
  n <- sample(c(0, 1, 2, 5:40), 1)
  time <- sort(prop_values(n), decreasing = TRUE)
  status <- sample(0:1, n, TRUE, prob = c(0.4, 0.6))
  x <- matrix(0, n, p)
  for (j in seq_len(p)) x[, j] <- prop_values(n)
  scale <- pmax(1, apply(abs(x), 2, max, -Inf))
  beta <- stats::runif(p, -1, 1) / scale
  cols <- c(list(time, status), lapply(seq_len(p), function(j) x[, j]))

  # Streams, each cut into batches; a stream may hold no row at all.
  stream_rows <- prop_pieces(seq_len(n), prop_cuts(time, sample(0:2, 1)))
  streams <- lapply(stream_rows, function(rows) {
    formats <- vapply(cols, function(v) {
      fits <- names(prop_types)[vapply(names(prop_types), prop_fits, logical(1),
                                       values = v[rows])]
      fits[sample.int(length(fits), 1)]
    }, character(1))
    batches <- lapply(prop_pieces(rows, prop_cuts(time[rows], sample(0:3, 1))),
                      prop_batch, cols = cols, formats = formats,
                      batch_offset = sample(0:9, 1),
                      child_offset = sample(0:9, length(cols), TRUE))
    nanoarrow::basic_array_stream(batches, schema = prop_schema(formats), validate = FALSE)
  })
  list(time = time, status = status, x = x, beta = beta, streams = streams)
}

# Agreement to 1e-12 relative to the size of the terms that were summed: the
# two paths add the same terms in other orders and with other weight scales,
# and the information of a lone event, say, is a difference of equal terms.
expect_close <- function(actual, expected, scale, label) {
  scale <- max(scale, abs(expected))
  gap <- max(abs(actual - expected), 0)
  expect(gap <= 1e-12 * scale,
         sprintf("%s: streamed and in-memory differ by %g (scale %g)", label, gap, scale))
}

test_that("random streams give the in-memory result", {
  set.seed(20240607)
  for (case in seq_len(200)) {
    d <- prop_case()
    label <- sprintf("case %d (p = %d, n = %d, %d streams)", case, length(d$beta),
                     length(d$time), length(d$streams))
    streamed <- mirrowfen:::efron_eval_streams(d$streams, d$beta)
    in_memory <- mirrowfen:::efron_eval_sorted(d$time, d$status, d$x, d$beta)
    events <- sum(d$status)
    xmax <- max(1, abs(d$x))
    expect_close(streamed$ll, in_memory$ll,
                 events * (1 + max(0, abs(d$x %*% d$beta)) + log1p(length(d$time))),
                 paste(label, "ll"))
    expect_close(streamed$score, in_memory$score, events * xmax, paste(label, "score"))
    expect_close(streamed$neg_hessian, in_memory$neg_hessian, events * xmax^2,
                 paste(label, "neg_hessian"))
    expect_identical(dim(streamed$neg_hessian), dim(in_memory$neg_hessian))
  }
})
