# Builders for the streaming tests: fit states, the native routines, Arrow
# columns and streams from raw buffers (nanoarrow builds most narrow and
# unsigned types only through arrow), and the test-only C producer that
# misbehaves on request.

native <- function(name) {
  get(paste0("_mirrowfen_", name), envir = asNamespace("mirrowfen"), inherits = FALSE)
}

new_holder <- function() .Call(native("cox_alloc_arrow_array_stream"))

# A fresh fit state; every vector is newly allocated, since the routines write
# into them in place.
fit_state <- function(beta, tie_time = 0) {
  beta <- as.double(beta) + 0
  p <- length(beta)
  list(beta = beta, s0 = double(1), s1 = double(p), s2 = matrix(double(p * p), p, p),
       score = double(p), neg_hessian = matrix(double(p * p), p, p),
       tie_time = double(1) + tie_time, tie_events = integer(1), tie_w = double(1),
       tie_wx = double(p), tie_wxx = matrix(double(p * p), p, p), tie_eta = double(1),
       tie_x = double(p))
}

# A deep copy, to compare a state before and after a call.
snapshot <- function(state) unserialize(serialize(state, NULL))

chunk_call <- function(holder, state, p = length(state$beta)) {
  .Call(native("efron_stream_chunk_inplace"), holder, p, state$beta, state$s0, state$s1,
        state$s2, state$score, state$neg_hessian, state$tie_time, state$tie_events,
        state$tie_w, state$tie_wx, state$tie_wxx, state$tie_eta, state$tie_x)
}

flush_call <- function(state) {
  .Call(native("efron_flush_exact_inplace"), state$s0, state$s1, state$s2, state$score,
        state$neg_hessian, state$tie_events, state$tie_w, state$tie_wx, state$tie_wxx,
        state$tie_eta, state$tie_x)
}

# Native byte order, as the Arrow C data interface prescribes.
byte_order <- function(bytes, width) {
  if (.Platform$endian == "big" && width > 1) {
    n <- length(bytes) %/% width
    bytes <- as.vector(matrix(bytes, width, n)[width:1, , drop = FALSE])
  }
  bytes
}

# Two's complement bytes of integral doubles, `width` bytes each.
int_bytes <- function(values, width) {
  neg <- values < 0
  u <- ifelse(neg, -values - 1, values)
  m <- vapply(seq_len(width) - 1, function(k) (u %/% 256^k) %% 256, numeric(length(u)))
  m <- matrix(m, ncol = width)
  m[neg, ] <- 255 - m[neg, ]
  byte_order(as.raw(t(m)), width)
}

# A 64-bit integer from its high and low 32-bit words (as unsigned values).
int64_bytes <- function(high, low) {
  le <- c(int_bytes(low, 4)[if (.Platform$endian == "big") 4:1 else 1:4],
          int_bytes(high, 4)[if (.Platform$endian == "big") 4:1 else 1:4])
  byte_order(le, 8)
}

bit_bytes <- function(bits) {
  bits <- as.logical(bits)
  packBits(c(bits, logical((8 - length(bits) %% 8) %% 8)), "raw")
}

arrow_formats <- c("b", "c", "C", "s", "S", "i", "I", "l", "L", "f", "g")

arrow_type <- function(format) {
  switch(format,
         b = nanoarrow::na_bool(), c = nanoarrow::na_int8(), C = nanoarrow::na_uint8(),
         s = nanoarrow::na_int16(), S = nanoarrow::na_uint16(), i = nanoarrow::na_int32(),
         I = nanoarrow::na_uint32(), l = nanoarrow::na_int64(), L = nanoarrow::na_uint64(),
         f = nanoarrow::na_float(), g = nanoarrow::na_double(),
         stop("no test type for format ", format))
}

# The value buffer of `values` in one of the eleven formats.
value_bytes <- function(values, format) {
  switch(format,
         b = bit_bytes(values != 0),
         c = , C = int_bytes(values, 1),
         s = , S = int_bytes(values, 2),
         i = , I = int_bytes(values, 4),
         l = , L = int_bytes(values, 8),
         f = writeBin(as.double(values), raw(), size = 4, endian = .Platform$endian),
         g = writeBin(as.double(values), raw(), size = 8, endian = .Platform$endian))
}

# Filler for the slots before a column's first row: a value that would change
# every result if it were read.
poison <- function(n) rep(7, n)

# One column of `values`, stored after `skip` unused slots; the array's own
# offset is `offset` (<= skip) and it is `skip - offset + length(values)` long.
arrow_column <- function(values, format, skip = 0, offset = skip, bytes = NULL,
                         validity = NULL, null_count = 0) {
  if (is.null(bytes)) bytes <- value_bytes(c(poison(skip), values), format)
  nanoarrow::nanoarrow_array_modify(
    nanoarrow::nanoarrow_array_init(arrow_type(format)),
    list(length = skip - offset + length(values), offset = offset,
         null_count = null_count, buffers = list(validity, bytes)))
}

# A record batch of (time, status, covariates). `formats` has p + 2 entries;
# the batch is sliced by `batch_offset` and column c has `child_offset[c]`
# of its own, with poison in every skipped slot.
cox_batch <- function(time, status, x = NULL, formats = NULL, batch_offset = 0,
                      child_offset = 0) {
  x <- if (is.null(x)) matrix(0, length(time), 0) else as.matrix(x)
  cols <- c(list(time, status), lapply(seq_len(ncol(x)), function(j) x[, j]))
  if (is.null(formats)) formats <- c("g", "i", rep("g", ncol(x)))
  child_offset <- rep_len(child_offset, length(cols))
  children <- lapply(seq_along(cols), function(c) {
    arrow_column(c(poison(batch_offset), cols[[c]]), formats[c],
                 skip = child_offset[c], offset = child_offset[c])
  })
  names(children) <- c("time", "status", if (ncol(x)) paste0("x", seq_len(ncol(x))))
  schema <- nanoarrow::na_struct(lapply(formats, arrow_type))
  nanoarrow::nanoarrow_array_modify(
    nanoarrow::nanoarrow_array_init(schema),
    list(length = length(time), offset = batch_offset, null_count = 0,
         children = unname(children)))
}

cox_stream <- function(batches, schema = NULL) {
  if (is.null(schema)) schema <- nanoarrow::infer_nanoarrow_schema(batches[[1]])
  nanoarrow::basic_array_stream(batches, schema = schema)
}

export_stream <- function(stream) {
  holder <- new_holder()
  nanoarrow::nanoarrow_pointer_export(stream, holder)
  holder
}

# The rows `rows` of a data set as one batch.
rows_batch <- function(data, rows, formats = NULL, batch_offset = 0, child_offset = 0) {
  cox_batch(data$time[rows], data$status[rows], data$x[rows, , drop = FALSE], formats,
            batch_offset, child_offset)
}

# A streaming evaluation over `streams` (a list of lists of row-index vectors,
# one per batch), each stream with its own formats and offsets.
stream_eval <- function(data, beta, streams, formats = NULL, tie_time = 0,
                        batch_offset = 0, child_offset = 0) {
  state <- fit_state(beta, tie_time)
  ll <- 0
  for (s in seq_along(streams)) {
    fmt <- if (is.list(formats)) formats[[s]] else formats
    batches <- lapply(streams[[s]], rows_batch, data = data, formats = fmt,
                      batch_offset = batch_offset, child_offset = child_offset)
    ll <- ll + chunk_call(export_stream(cox_stream(batches)), state)
  }
  ll <- ll + flush_call(state)
  list(ll = ll, score = state$score, neg_hessian = state$neg_hessian)
}

# Cuts `rows` into consecutive pieces at `cuts` (positions after which to cut);
# pieces may be empty when cuts repeat.
cut_rows <- function(rows, cuts) {
  bounds <- c(0, sort(cuts), length(rows))
  lapply(seq_len(length(bounds) - 1), function(k) {
    rows[seq_len(bounds[k + 1] - bounds[k]) + bounds[k]]
  })
}

# The test-only producer, compiled once per session into a temporary folder;
# tests that need it are skipped when no compiler is at hand.
producer_env <- new.env(parent = emptyenv())

producer_dll <- function() {
  if (is.null(producer_env$dll)) {
    src <- test_path("producer", "producer.c")
    dir <- tempfile("producer")
    dir.create(dir)
    file.copy(src, dir)
    so <- file.path(dir, paste0("producer", .Platform$dynlib.ext))
    status <- suppressWarnings(system2(
      file.path(R.home("bin"), "R"),
      c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "producer.c"))),
      stdout = TRUE, stderr = TRUE))
    if (!file.exists(so)) {
      producer_env$dll <- FALSE
    } else {
      producer_env$dll <- dyn.load(so)
    }
  }
  if (isFALSE(producer_env$dll)) testthat::skip("no C compiler for the test producer")
  producer_env$dll
}

producer_fun <- function(name) getNativeSymbolInfo(name, producer_dll())

# A producer column: values in a format, with its own offset and optional
# validity bitmap; any field can be overridden to break the batch.
producer_column <- function(values, format = "g", offset = 0, ...) {
  fields <- list(offset = offset, length = length(values) - offset, null_count = 0,
                 n_buffers = 2, values = value_bytes(values, format))
  utils::modifyList(fields, list(...))
}

producer_batch <- function(columns, length = NULL, offset = 0, ...) {
  if (is.null(length)) length <- columns[[1]]$length - offset
  c(list(length = length, offset = offset, children = columns), list(...))
}

# Exports a producer stream into a new holder; returns the holder and the id
# under which its counters are kept.
producer_stream <- function(formats, batches = list(), ...) {
  holder <- new_holder()
  spec <- c(list(formats = formats, batches = batches), list(...))
  id <- .Call(producer_fun("producer_export"), holder, spec)
  list(holder = holder, id = id)
}

producer_counts <- function(id) .Call(producer_fun("producer_counts"), id)

holder_info <- function(holder) .Call(producer_fun("producer_holder_info"), holder)

# A small valid producer batch of (time, status, x) rows in double/int32/double.
simple_columns <- function(time = c(3, 2, 2, 1), status = c(1L, 1L, 0L, 1L),
                           x = c(0.5, -1, 2, 0.25)) {
  list(producer_column(time, "g"), producer_column(status, "i"), producer_column(x, "g"))
}

# Little-endian bytes of an int32 and of a whole number as an int64.
int32_raw <- function(value) writeBin(as.integer(value), raw(), size = 4L, endian = "little")
int64_raw <- function(value) {
  c(int32_raw(value %% 2^32 - (value %% 2^32 >= 2^31) * 2^32), int32_raw(value %/% 2^32))
}

