# Fits from Parquet files against the same rows in an Arrow IPC file: a
# Parquet file already sorted by decreasing time (target: within 2x of the
# IPC fit) and an unsorted one, which is sorted out of core first (within
# 4x). Then the peak memory of fits from unsorted Parquet files of 1e6 to
# 4e6 rows, whose sorts merge more runs as the rows grow, which should not
# grow with the rows. Each fit runs in a fresh R process, timed
# and measured (peak resident memory) by /usr/bin/time -v.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("fits from Parquet files against IPC files")

# BENCH_SOURCES_N sets the larger size (the smaller is a quarter of it).
n <- as.numeric(Sys.getenv("BENCH_SOURCES_N", "2e6"))
p <- 10L

child_fit <- '
suppressPackageStartupMessages(library(mirrowfen))
args <- commandArgs(TRUE)
covariates <- paste0("x", 1:10)
seconds <- system.time(fit <- suppressMessages(
  cox_fit_stream(args[1], time = "time", status = "status", covariates = covariates,
                 progress = FALSE)))[["elapsed"]]
cat(sprintf("FIT %d %.3f %.10g\\n", fit$iter, seconds, fit$loglik[2]))
'

run_child <- function(path, dir) {
  child_peak(child_fit, path, dir, sprintf("fit of %s", path))
}

if (!requireNamespace("nanoparquet", quietly = TRUE)) {
  cat("SKIPPED: the nanoparquet package is not installed (tools/install-deps.sh installs it)\n")
} else if (!file.exists(gnu_time)) {
  cat("SKIPPED: /usr/bin/time is missing (tools/bench.sh installs it)\n")
} else {
  dir <- tempfile("mirrowfen-bench-sources-")
  dir.create(dir)
  table <- NULL
  # Two sizes, to show the peak memory flat in n.
  for (size in c(n / 4, n)) {
    d <- sim_cox_data(size, p, seed = 500L)
    cat(describe_data(d), "\n")
    rows <- data.frame(time = d$time, status = d$status, d$x)
    rm(d)
    ipc <- cox_write_arrow(rows, file.path(dir, "rows.arrows"), time = "time",
                           status = "status", covariates = paste0("x", 1:10))
    sorted <- file.path(dir, "sorted.parquet")
    nanoparquet::write_parquet(rows, sorted)
    set.seed(501)
    unsorted <- file.path(dir, "unsorted.parquet")
    nanoparquet::write_parquet(rows[sample(size), ], unsorted)
    rm(rows)
    invisible(gc(verbose = FALSE))
    cases <- list(ipc = ipc, parquet_sorted = sorted, parquet_unsorted = unsorted)
    results <- lapply(cases, run_child, dir = dir)
    ratio <- vapply(results, function(r) r$seconds / results$ipc$seconds, double(1))
    rows_here <- data.frame(
      source = names(cases),
      n = format(size, big.mark = ",", scientific = FALSE),
      MB_on_disk = sprintf("%.0f", file.size(unlist(cases)) / 2^20),
      iter = vapply(results, `[[`, "", "iter"),
      seconds = fmt_sec(vapply(results, `[[`, double(1), "seconds")),
      ratio_to_ipc = fmt_ratio(ratio),
      peak_MB = fmt_mb(vapply(results, `[[`, double(1), "kb")),
      loglik = vapply(results, `[[`, "", "loglik"))
    bounds <- if (size == n) c(NA, 2, 4) else c(NA, NA, NA)
    table <- rbind(table, cbind(rows_here, target_cells(ratio, bounds)))
    unlink(unlist(cases))
  }
  print_table(sprintf("cox_fit_stream() by column names, p = %d", p), table,
              c("seconds: the fit alone (census, Newton passes and, unsorted, the sort), in a fresh process",
                "targets at the larger size: sorted Parquet within 2x of IPC, unsorted within 4x"))

  sizes <- c(1e6, 2e6, 4e6)
  memory <- NULL
  for (size in sizes) {
    d <- sim_cox_data(size, p, seed = 502L, sorted = FALSE)
    unsorted <- file.path(dir, "unsorted.parquet")
    nanoparquet::write_parquet(data.frame(time = d$time, status = d$status, d$x), unsorted)
    rm(d)
    invisible(gc(verbose = FALSE))
    result <- run_child(unsorted, dir)
    memory <- rbind(memory, data.frame(
      n = format(size, big.mark = ",", scientific = FALSE),
      seconds = fmt_sec(result$seconds),
      peak_MB = fmt_mb(result$kb),
      peak_to_smallest = NA_real_,
      kb = result$kb))
    unlink(unsorted)
  }
  memory$peak_to_smallest <- fmt_ratio(memory$kb / memory$kb[1L])
  memory$kb <- NULL
  print_table(sprintf("peak memory of fits from unsorted Parquet files, p = %d", p), memory,
              c("the sort: runs of about 64 MB sorted in memory, then merged all at once",
                "peak_MB: the whole fit (reading, sorting, census, Newton passes); it should not grow with n"))
  unlink(dir, recursive = TRUE)
}
