# The same evaluation through the chunk driver and the final flush: from
# nanoarrow batches of 65,536 rows held in memory, and from an Arrow IPC stream
# file on disk, against the in-memory pass over the same sorted rows.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))
suppressPackageStartupMessages(library(nanoarrow))

bench_header("streaming evaluation against the in-memory pass")

n <- 1e6
batch_rows <- 65536L
cases <- data.frame(p = c(2L, 10L), reps = c(15L, 11L), target = c(1.25, 1.1))
dir <- tempfile("mirrowfen-bench-stream-")
dir.create(dir)

as_batches <- function(d) {
  starts <- seq(1L, length(d$time), by = batch_rows)
  lapply(starts, function(s) {
    i <- s:min(s + batch_rows - 1L, length(d$time))
    nanoarrow::as_nanoarrow_array(data.frame(time = d$time[i], status = d$status[i],
                                             d$x[i, , drop = FALSE]))
  })
}

rows <- list()
for (i in seq_len(nrow(cases))) {
  p <- cases$p[i]
  d <- sim_cox_data(n, p, seed = 200L + p)
  cat(describe_data(d), "\n")
  beta <- d$beta
  batches <- as_batches(d)
  path <- file.path(dir, sprintf("p%d.arrows", p))
  write_time <- elapsed(function()
    nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(batches), path))

  in_memory <- function() mirrowfen:::efron_eval_sorted(d$time, d$status, d$x, beta)
  from_batches <- function() mirrowfen:::efron_eval_streams(
    list(nanoarrow::basic_array_stream(batches, validate = FALSE)), beta)
  from_file <- function() mirrowfen:::efron_eval_streams(
    list(nanoarrow::read_nanoarrow(path)), beta)
  # nanoarrow's IPC reader pulls each batch's bytes through an R connection
  # with readBin(); reading the file in batch-sized pieces that way, without
  # decoding or evaluating, approximates the floor of the file row.
  piece <- ceiling(file.size(path) / length(batches))
  raw_read <- function() {
    con <- file(path, "rb")
    on.exit(close(con))
    while (length(readBin(con, "raw", piece))) NULL
  }

  ref <- in_memory()
  agree <- c(batches = rel_diff(from_batches()$neg_hessian, ref$neg_hessian),
             file = rel_diff(from_file()$neg_hessian, ref$neg_hessian))
  ll_agree <- c(batches = rel_diff(from_batches()$ll, ref$ll),
                file = rel_diff(from_file()$ll, ref$ll))

  times <- time_alternately(list(in_memory = in_memory, batches = from_batches,
                                 file = from_file, raw_read = raw_read),
                            reps = bench_reps(cases$reps[i]))
  med <- medians(times)
  for (src in c("batches", "file")) {
    ratio <- paired_ratio(times[, src], times[, "in_memory"])
    rows[[length(rows) + 1L]] <- data.frame(
      p = p, source = if (src == "batches") "in-memory batches" else "IPC file",
      reps = nrow(times),
      in_memory_s = fmt_sec(med[["in_memory"]]),
      stream_s = fmt_sec(med[[src]]),
      ratio = fmt_ratio(ratio),
      target_cells(ratio, if (src == "batches") cases$target[i] else NA),
      rows_per_s = fmt_rate(n / med[[src]]),
      raw_read_s = if (src == "file") fmt_sec(med[["raw_read"]]) else "",
      ll_reldiff = sprintf("%.1e", ll_agree[[src]]),
      info_reldiff = sprintf("%.1e", agree[[src]]))
  }
  cat(sprintf("  wrote %s (%.1f MB) in %.2f s\n", basename(path),
              file.size(path) / 2^20, write_time))
  rm(d, batches)
  invisible(gc(verbose = FALSE))
}

print_table(
  sprintf("Streaming evaluation vs in-memory pass, n = %g, batches of %d rows (medians, seconds)",
          n, batch_rows),
  do.call(rbind, rows),
  notes = c("ratio = median over rounds of stream / in-memory, each round measured back to back",
            "the IPC file row has no target (disk and decoding included)",
            "raw_read_s: reading the file's bytes with readBin() in batch-sized pieces, as nanoarrow's reader does, no decoding",
            "ll_reldiff, info_reldiff: streamed log-likelihood and information against the in-memory ones, relative"))
unlink(dir, recursive = TRUE)
