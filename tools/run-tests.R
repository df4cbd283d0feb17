# Runs the whole testthat suite against the installed package and ends with
# one line "N passed, N failed, N skipped"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
results <- testthat::test_dir("tests/testthat", package = "mirrowfen",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE, stop_on_warning = FALSE)
outcomes <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) {
    if (inherits(e, "expectation_success")) "passed"
    else if (inherits(e, "expectation_skip")) "skipped"
    else if (inherits(e, "expectation_warning")) "warning"
    else "failed"
  }, character(1))
}))
count <- function(kind) sum(outcomes == kind)
cat(sprintf("%d passed, %d failed, %d skipped\n", count("passed"), count("failed"),
            count("skipped")))
quit(status = if (count("failed") > 0) 1L else 0L)
