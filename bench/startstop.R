# Start-stop (counting-process) fits, in memory and over files, against
# coxph on the same rows and against right-censored fits of as many rows
# (the stop times as times): the extra cost of rows leaving the risk sets.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("start-stop fits against right-censored fits of as many rows")

n <- 4e5
p <- 5L
reps <- bench_reps(3L)
dir <- tempfile("mirrowfen-bench-startstop-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# Subjects followed over a few intervals each (as survSplit() makes them),
# with staggered entry, so that rows join and leave throughout; times binned
# into 2,000 values, so that ties are heavy at both ends of the intervals.
d <- sim_cox_frame(n, p, seed = 41L)
set.seed(42L)
d$start <- floor(stats::runif(n, 0, 0.8) * d$time)
keep <- d$start < d$time
d <- d[keep, ]
covariates <- paste0("x", seq_len(p))
cat(sprintf("n = %s rows, p = %d: %d distinct stop and %d distinct start times, %.1f%% events\n",
            format(nrow(d), big.mark = ","), p, length(unique(d$time)),
            length(unique(d$start)), 100 * mean(d$status)))

formula_ss <- stats::reformulate(covariates, "Surv(start, time, status)")
formula_rc <- stats::reformulate(covariates, "Surv(time, status)")
path_ss <- cox_write_arrow(d, file.path(dir, "ss.arrows"), "time", "status",
                           covariates = covariates, start = "start")
path_rc <- cox_write_arrow(d, file.path(dir, "rc.arrows"), "time", "status",
                           covariates = covariates)

fits <- list()
contenders <- list(
  coxph_ss = function() fits$coxph_ss <<- coxph(formula_ss, d, ties = "efron"),
  memory_ss = function() fits$memory_ss <<- cox_fit(formula_ss, d),
  memory_rc = function() fits$memory_rc <<- cox_fit(formula_rc, d),
  files_ss = function() fits$files_ss <<- cox_fit_stream(path_ss, progress = FALSE),
  files_rc = function() fits$files_rc <<- cox_fit_stream(path_rc, progress = FALSE)
)
times <- time_alternately(contenders, reps)
med <- medians(times)

agree <- c(memory_ss = rel_diff(coef(fits$memory_ss), coef(fits$coxph_ss)),
           files_ss = rel_diff(coef(fits$files_ss), coef(fits$coxph_ss)),
           files_rc = rel_diff(coef(fits$files_rc), coef(fits$memory_rc)))
cat(sprintf("largest relative coefficient difference: in memory vs coxph %.2g, files vs coxph %.2g, right-censored files vs memory %.2g\n",
            agree[["memory_ss"]], agree[["files_ss"]], agree[["files_rc"]]))
cat(sprintf("Newton iterations: start-stop %d, right-censored %d\n",
            fits$memory_ss$iter, fits$memory_rc$iter))

ratios <- data.frame(
  comparison = c("start-stop in memory / right-censored in memory",
                 "start-stop over files / right-censored over files",
                 "start-stop in memory / coxph start-stop",
                 "start-stop over files / coxph start-stop"),
  seconds = fmt_sec(c(med[["memory_ss"]], med[["files_ss"]], med[["memory_ss"]],
                      med[["files_ss"]])),
  versus = fmt_sec(c(med[["memory_rc"]], med[["files_rc"]], med[["coxph_ss"]],
                     med[["coxph_ss"]])),
  ratio = fmt_ratio(c(paired_ratio(times[, "memory_ss"], times[, "memory_rc"]),
                      paired_ratio(times[, "files_ss"], times[, "files_rc"]),
                      paired_ratio(times[, "memory_ss"], times[, "coxph_ss"]),
                      paired_ratio(times[, "files_ss"], times[, "coxph_ss"]))))
ratios <- cbind(ratios, target_cells(
  c(paired_ratio(times[, "memory_ss"], times[, "memory_rc"]),
    paired_ratio(times[, "files_ss"], times[, "files_rc"]), NA, NA),
  c(2, 2, NA, NA)))
print_table(sprintf("median seconds per fit over %d rounds", reps), ratios,
            "ratios are medians of per-round ratios; the right-censored fits use the same rows with their stop times")
memory_ratio <- paired_ratio(times[, "memory_ss"], times[, "memory_rc"])
cat(sprintf("in memory, start-stop cox_fit() / right-censored cox_fit(): %.3f (target <= 2: %s; the right-censored pass runs on %d thread(s), the start-stop pass on one)\n",
            memory_ratio, if (memory_ratio <= 2) "met" else "not met",
            cox_control()$threads))

# The native passes alone: the files' batches read into memory once, then
# streamed from there to one evaluation each, so that no file reading (two
# files for start-stop rows, one otherwise) enters the times.
held_batches <- function(path) {
  stream <- nanoarrow::read_nanoarrow(path)
  schema <- stream$get_schema()
  batches <- list()
  while (!is.null(batch <- stream$get_next())) batches[[length(batches) + 1L]] <- batch
  list(label = path, verify = NULL, open = function() {
    nanoarrow::basic_array_stream(batches, schema, validate = FALSE)
  })
}
held_source <- function(path, companion = NULL) {
  entry <- held_batches(path)
  if (!is.null(companion)) {
    held <- held_batches(companion)
    entry$companion <- function(name) held
  }
  strata <- list(list(label = path, count = 1, streams = function() list(entry)))
  census <- mirrowfen:::cox_sources_census(strata)
  mirrowfen:::cox_stream_eval(strata, census)
}
eval_ss <- held_source(path_ss, file.path(dir, "ss-bystart.arrows"))
eval_rc <- held_source(path_rc)
beta <- unname(coef(fits$memory_rc))
pass_times <- time_alternately(list(ss = function() eval_ss(beta),
                                    rc = function() eval_rc(beta)), reps = 3L * reps)
pass_ratio <- paired_ratio(pass_times[, "ss"], pass_times[, "rc"])
print_table(sprintf("median seconds per evaluation from batches held in memory, over %d rounds",
                    3L * reps),
            cbind(data.frame(comparison = "start-stop pass / right-censored pass",
                             seconds = fmt_sec(stats::median(pass_times[, "ss"])),
                             versus = fmt_sec(stats::median(pass_times[, "rc"])),
                             ratio = fmt_ratio(pass_ratio)),
                  target_cells(pass_ratio, 2)))
