# The source rows with integer case weights and an offset column.
weighted_source_rows <- function() {
  rows <- source_rows()
  rows$w <- 1 + seq_len(nrow(rows)) %% 3
  rows$off <- (rows$age - 60) / 50
  rows
}

# A stand-in for an arrow Table: an object that nanoarrow reads through an
# as_nanoarrow_array_stream() method of its class, as it reads arrow's
# objects, making a fresh stream on every call.
standin_table <- function(rows, batch = 50L) {
  registerS3method("as_nanoarrow_array_stream", "mirrowfen_standin_table",
                   function(x, ..., schema = NULL) {
                     stream_of_batches(x$rows, x$batch)
                   }, envir = asNamespace("nanoarrow"))
  structure(list(rows = rows, batch = batch), class = "mirrowfen_standin_table")
}

# `rows` as a stream of batches of `batch` rows.
stream_of_batches <- function(rows, batch) {
  pieces <- split(rows, ceiling(seq_len(nrow(rows)) / batch))
  nanoarrow::basic_array_stream(lapply(unname(pieces), nanoarrow::as_nanoarrow_array))
}
