# Peak resident memory of cox_fit_stream() over IPC files of 1e6 and 1e7 rows
# (p = 10), each fit in a fresh R process measured by /usr/bin/time -v. Files
# hold at most 1e6 rows each, so the larger source is ten files.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("peak memory of out-of-core fits")

p <- 10L
sizes <- c(1e6, 1e7)
rows_per_file <- 1e6

child_fit <- '
suppressPackageStartupMessages(library(mirrowfen))
paths <- readLines(commandArgs(TRUE)[1])
if (identical(commandArgs(TRUE)[2], "fit")) {
  seconds <- system.time(fit <- cox_fit_stream(paths, progress = FALSE))[["elapsed"]]
  iter <- if (!is.null(fit$iter)) fit$iter else NA
  cat(sprintf("FIT %s %.3f %.6g\\n", iter, seconds, fit$loglik[2]))
} else {
  stream <- nanoarrow::read_nanoarrow(paths[1])
  invisible(stream$get_next())
  stream$release()
  cat("BASELINE\\n")
}
'

peak_rss <- function(paths, mode, dir) {
  list_file <- tempfile("paths-", tmpdir = dir, fileext = ".txt")
  writeLines(paths, list_file)
  child_peak(child_fit, c(list_file, mode), dir, sprintf("%s child", mode))
}

write_source <- function(n, dir) {
  d <- sim_cox_data(n, p, seed = 400L)
  cat(describe_data(d), "\n")
  starts <- seq(1, n, by = rows_per_file)
  paths <- character(length(starts))
  covariates <- colnames(d$x)
  seconds <- elapsed(function() {
    for (k in seq_along(starts)) {
      i <- starts[k]:min(starts[k] + rows_per_file - 1, n)
      part <- data.frame(time = d$time[i], status = d$status[i], d$x[i, , drop = FALSE])
      paths[k] <<- unlist(cox_write_arrow(
        part, file.path(dir, sprintf("rows%g-part%02d.arrows", n, k)),
        time = "time", status = "status", covariates = covariates))
    }
  })
  cat(sprintf("  wrote %d file(s), %.0f MB, in %.1f s\n", length(paths),
              sum(file.size(paths)) / 2^20, seconds))
  paths
}

if (!file.exists(gnu_time)) {
  cat("SKIPPED the memory benchmark: /usr/bin/time is missing (tools/bench.sh installs it)\n")
} else {
  dir <- tempfile("mirrowfen-bench-memory-")
  dir.create(dir)
  sources <- list()
  for (n in sizes) {
    sources[[as.character(n)]] <- write_source(n, dir)
    invisible(gc(verbose = FALSE))
  }
  base <- peak_rss(sources[[1]], "baseline", dir)
  rows <- list()
  peaks <- numeric()
  for (n in sizes) {
    paths <- sources[[as.character(n)]]
    m <- peak_rss(paths, "fit", dir)
    peaks[as.character(n)] <- m$kb
    rows[[length(rows) + 1L]] <- data.frame(
      rows = format(n, scientific = TRUE), files = length(paths),
      on_disk_mb = sprintf("%.0f", sum(file.size(paths)) / 2^20),
      fit_s = fmt_sec(m$seconds), iterations = m$iter, loglik = m$loglik,
      peak_rss_mb = fmt_mb(m$kb), over_baseline_mb = fmt_mb(m$kb - base$kb))
  }
  growth_mb <- (peaks[["1e+07"]] - peaks[["1e+06"]]) / 1024
  print_table(
    sprintf("Peak resident memory of cox_fit_stream(), p = %d, fresh R process each", p),
    do.call(rbind, rows),
    notes = sprintf("baseline (R + mirrowfen + nanoarrow, one batch read, no fit): %s MB",
                    fmt_mb(base$kb)))
  print_table(
    "Growth of peak memory from 1e6 to 1e7 rows",
    data.frame(growth_mb = sprintf("%.1f", growth_mb),
               target_cells(growth_mb, 64, label = "< 64 MB", strict = TRUE)))
  unlink(dir, recursive = TRUE)
}
