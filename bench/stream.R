# The same evaluation through the chunk driver and the final flush: from
# nanoarrow batches of 65,536 rows held in memory, and from an Arrow IPC stream
# file on disk read by the package's native reader, against the in-memory pass
# over the same sorted rows. Then the modelling API over a file of 1e7 rows:
# cox_eval_stream() against the native in-memory pass it streams, also with
# 1 GB of other data in the session, and cox_fit_stream() against cox_fit().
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
    list(mirrowfen:::ipc_file_stream(path, "bench file")), beta)

  ref <- in_memory()
  agree <- c(batches = rel_diff(from_batches()$neg_hessian, ref$neg_hessian),
             file = rel_diff(from_file()$neg_hessian, ref$neg_hessian))
  ll_agree <- c(batches = rel_diff(from_batches()$ll, ref$ll),
                file = rel_diff(from_file()$ll, ref$ll))

  times <- time_alternately(list(in_memory = in_memory, batches = from_batches,
                                 file = from_file),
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
            "the IPC file row (read by the native reader, warm page cache) has no target here; see the next table",
            "ll_reldiff, info_reldiff: streamed log-likelihood and information against the in-memory ones, relative"))

# The modelling API over one file of 1e7 rows (BENCH_STREAM_N for quicker
# runs), p = 10, warm page cache, no allocator settings, on one thread and on
# all of them. The native in-memory pass is the one cox_eval_stream()
# streams (covariates centred at the first row's values, as the stream pass
# centres them).
n_big <- as.numeric(Sys.getenv("BENCH_STREAM_N", "1e7"))
p_big <- 10L
d <- sim_cox_data(n_big, p_big, seed = 300L)
cat(describe_data(d), "\n")
frame <- data.frame(time = d$time, status = d$status, d$x)
big <- file.path(dir, "big.arrows")
write_time <- elapsed(function()
  cox_write_arrow(frame, big, "time", "status", colnames(d$x)))
cat(sprintf("  wrote %s (%.1f MB) in %.2f s\n", basename(big), file.size(big) / 2^20,
            write_time))
beta <- d$beta
center <- d$x[1L, ]
all_threads <- cox_control()$threads
native_pass <- function() mirrowfen:::cox_eval_sorted(d$time, d$status, d$x, beta, center)
native_pass_all <- function() {
  mirrowfen:::cox_eval_sorted(d$time, d$status, d$x, beta, center, threads = all_threads)
}
eval_file <- function(threads = 1L) cox_eval_stream(big, beta, threads = threads)
eval_file_all <- function() eval_file(all_threads)
# The same evaluation state fed the file's batches from memory: what the
# state costs without any reading.
big_stream <- nanoarrow::read_nanoarrow(big)
big_schema <- big_stream$get_schema()
big_batches <- nanoarrow::collect_array_stream(big_stream)
eval_batches <- function() {
  cox_eval_stream(function() {
    nanoarrow::basic_array_stream(big_batches, big_schema, validate = FALSE)
  }, beta, threads = 1L)
}
ref <- native_pass()
streamed <- eval_file()
eval_agree <- rel_diff(unname(streamed$information), ref$neg_hessian)
# The same bits on 1, 2 and all threads.
same_bits <- all(vapply(unique(c(2L, all_threads)), function(threads) {
  identical(eval_file(threads), streamed)
}, logical(1)))
bits_cell <- sprintf("T = 1, 2, %d: %s", all_threads, if (same_bits) "identical" else "DIFFER")
invisible(elapsed(function() readBin(big, "raw", file.size(big))))  # page cache warm

eval_rows <- list()
for (ballast_gb in c(0, 1)) {
  # Other data in the session: 1 GB of doubles, touched, kept alive.
  ballast <- if (ballast_gb > 0) runif(ballast_gb * 2^30 / 8)
  times <- time_alternately(list(in_memory = native_pass, file = eval_file,
                                 batches = eval_batches),
                            reps = bench_reps(7L))
  med <- medians(times)
  for (src in c("file", "batches")) {
    ratio <- paired_ratio(times[, src], times[, "in_memory"])
    eval_rows[[length(eval_rows) + 1L]] <- data.frame(
      what = if (src == "file") "cox_eval_stream(file) / native pass"
             else "cox_eval_stream(the file's batches in memory) / native pass",
      other_data = sprintf("%g GB", ballast_gb), reps = nrow(times),
      in_memory_s = fmt_sec(med[["in_memory"]]), stream_s = fmt_sec(med[[src]]),
      ratio = fmt_ratio(ratio), target_cells(ratio, if (src == "file") 1.15 else NA),
      info_reldiff = if (src == "file") sprintf("%.1e", eval_agree) else "",
      bits = if (src == "file") bits_cell else "")
  }
  rm(ballast)
  invisible(gc(verbose = FALSE))
}

rm(big_batches, big_stream)
invisible(gc(verbose = FALSE))

# All threads: the threaded in-memory evaluation against the file's.
times <- time_alternately(list(in_memory = native_pass_all, file = eval_file_all),
                          reps = bench_reps(7L))
med <- medians(times)
ratio <- paired_ratio(times[, "file"], times[, "in_memory"])
eval_rows[[length(eval_rows) + 1L]] <- data.frame(
  what = sprintf("cox_eval_stream(file) / threaded native pass, %d threads", all_threads),
  other_data = "0 GB", reps = nrow(times),
  in_memory_s = fmt_sec(med[["in_memory"]]), stream_s = fmt_sec(med[["file"]]),
  ratio = fmt_ratio(ratio), target_cells(ratio, 1.25),
  info_reldiff = sprintf("%.1e", rel_diff(unname(eval_file_all()$information),
                                          native_pass_all()$neg_hessian)),
  bits = "")

for (threads in unique(c(1L, all_threads))) {
  control <- cox_control(threads = threads)
  fit_memory <- function() cox_fit(Surv(time, status) ~ ., frame, control = control)
  fit_file <- function() cox_fit_stream(big, progress = FALSE, control = control)
  fm <- fit_memory()
  fs <- fit_file()
  fit_agree <- rel_diff(coef(fs), coef(fm))
  times <- time_alternately(list(in_memory = fit_memory, file = fit_file),
                            reps = bench_reps(3L))
  med <- medians(times)
  ratio <- paired_ratio(times[, "file"], times[, "in_memory"])
  eval_rows[[length(eval_rows) + 1L]] <- data.frame(
    what = sprintf("cox_fit_stream(file) / cox_fit(), %d thread%s (%d and %d iterations)",
                   threads, if (threads == 1L) "" else "s", fs$iter, fm$iter),
    other_data = "0 GB", reps = nrow(times),
    in_memory_s = fmt_sec(med[["in_memory"]]), stream_s = fmt_sec(med[["file"]]),
    ratio = fmt_ratio(ratio), target_cells(ratio, 1.10),
    info_reldiff = sprintf("coef %.1e", fit_agree), bits = "")
}

print_table(
  sprintf("The modelling API over an Arrow IPC file, n = %g, p = %d, one thread and %d (medians, seconds)",
          n_big, p_big, all_threads),
  do.call(rbind, eval_rows),
  notes = c("ratio = median over rounds of file / in-memory, each round measured back to back",
            "the file is read by the package's native reader with its page cache warm; no allocator settings",
            "other_data: doubles held in the session during the measurement",
            "the batches row feeds the same evaluation state from memory: the state's own cost, without reading",
            "info_reldiff: streamed information against the native pass's, relative (fit rows: coefficients against cox_fit()'s)",
            "bits: whether cox_eval_stream(file) gives the same bits on 1, 2 and all threads"))
unlink(dir, recursive = TRUE)
