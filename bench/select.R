# Columns chosen by name against the same columns by position, over Arrow IPC
# files of 2e6 rows (p = 10) in batches of 65536 rows: the canonical file
# (time, status, covariates, as cox_write_arrow() writes it) by position; the
# same columns shuffled, by name; and those among three more columns (text,
# integer, double) that the fit does not read, by name. Target: time and peak
# memory by name within 10% of by position. Fits run in fresh R processes,
# timed and measured by /usr/bin/time -v; single passes (cox_eval_stream())
# are timed in this process, alternately.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("columns by name against by position")

n <- 2e6
p <- 10L
batch_rows <- 65536
covariates <- paste0("x", seq_len(p))

child_fit <- '
suppressPackageStartupMessages(library(mirrowfen))
args <- commandArgs(TRUE)
columns <- if (args[2] == "name") {
  list(time = "time", status = "status", covariates = paste0("x", 1:10))
}
seconds <- system.time(fit <- do.call(cox_fit_stream, c(list(args[1], progress = FALSE),
                                                        columns)))[["elapsed"]]
cat(sprintf("FIT %d %.3f %.10g\\n", fit$iter, seconds, fit$loglik[2]))
'

run_child <- function(path, mode, dir) {
  child_peak(child_fit, c(path, mode), dir, sprintf("fit of %s", path))
}

write_batches <- function(data, path) {
  starts <- seq(1, nrow(data), by = batch_rows)
  batches <- lapply(starts, function(first) {
    nanoarrow::as_nanoarrow_array(data[first:min(nrow(data), first + batch_rows - 1), ])
  })
  schema <- nanoarrow::infer_nanoarrow_schema(data)
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(batches, schema), path)
  path
}

if (!file.exists(gnu_time)) {
  cat("SKIPPED: /usr/bin/time is missing (tools/bench.sh installs it)\n")
} else {
  dir <- tempfile("mirrowfen-bench-select-")
  dir.create(dir)
  d <- sim_cox_data(n, p, seed = 600L)
  cat(describe_data(d), "\n")
  rows <- data.frame(time = d$time, status = d$status, d$x)
  rm(d)
  canonical <- cox_write_arrow(rows, file.path(dir, "canonical.arrows"), time = "time",
                               status = "status", covariates = covariates,
                               batch_rows = batch_rows)
  set.seed(601)
  shuffled <- write_batches(rows[sample(names(rows))], file.path(dir, "shuffled.arrows"))
  rows$site <- sample(c("north", "south", "east"), n, replace = TRUE)
  rows$id <- seq_len(n)
  rows$spare <- runif(n)
  wide <- write_batches(rows[sample(names(rows))], file.path(dir, "wide.arrows"))
  rm(rows)
  invisible(gc(verbose = FALSE))

  cases <- list(by_position = list(canonical, "position"),
                by_name_shuffled = list(shuffled, "name"),
                by_name_more_columns = list(wide, "name"))
  reps <- bench_reps(3L)
  fits <- lapply(seq_len(reps), function(r) {
    lapply(cases, function(case) run_child(case[[1]], case[[2]], dir))
  })
  field <- function(name, case) vapply(fits, function(f) f[[case]][[name]], double(1))
  seconds <- vapply(names(cases), function(k) stats::median(field("seconds", k)), double(1))
  kb <- vapply(names(cases), function(k) max(field("kb", k)), double(1))
  time_ratio <- vapply(names(cases), function(k) {
    paired_ratio(field("seconds", k), field("seconds", "by_position"))
  }, double(1))
  memory_ratio <- kb / kb[["by_position"]]
  bounds <- c(NA, 1.10, 1.10)
  table <- data.frame(
    source = names(cases),
    MB_on_disk = sprintf("%.0f", file.size(vapply(cases, `[[`, "", 1L)) / 2^20),
    iter = vapply(names(cases), function(k) fits[[1]][[k]]$iter, ""),
    seconds = fmt_sec(seconds), time_ratio = fmt_ratio(time_ratio),
    time = target_cells(time_ratio, bounds)$met,
    peak_MB = fmt_mb(kb), memory_ratio = fmt_ratio(memory_ratio),
    memory = target_cells(memory_ratio, bounds)$met,
    loglik = vapply(names(cases), function(k) fits[[1]][[k]]$loglik, ""))
  print_table(sprintf("cox_fit_stream() over %s rows, p = %d, in fresh processes (%d rounds)",
                      format(n, big.mark = ",", scientific = FALSE), p, reps), table,
              c("seconds: median fit; time_ratio: median of the rounds' ratios to by_position",
                "peak_MB: the largest of the rounds; targets: within 1.10 of by_position"))

  beta <- rep(0.1, p)
  passes <- list(
    by_position = function() cox_eval_stream(canonical, beta),
    by_name_shuffled = function() {
      cox_eval_stream(shuffled, beta, time = "time", status = "status", covariates = covariates)
    },
    by_name_more_columns = function() {
      cox_eval_stream(wide, beta, time = "time", status = "status", covariates = covariates)
    })
  times <- time_alternately(passes, bench_reps(9L))
  pass_ratio <- vapply(names(passes), function(k) {
    paired_ratio(times[, k], times[, "by_position"])
  }, double(1))
  print_table("cox_eval_stream(): one checking pass, in this process",
              cbind(data.frame(source = names(passes), seconds = fmt_sec(medians(times)),
                               ratio = fmt_ratio(pass_ratio)),
                    target_cells(pass_ratio, bounds)))
  unlink(dir, recursive = TRUE)
}
