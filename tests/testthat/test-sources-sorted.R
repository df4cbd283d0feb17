test_that("the out-of-core sort keeps tied rows in the order they were read", {
  dir <- local_dir()
  set.seed(7)
  n <- 400
  rows <- data.frame(time = as.double(sample(5, n, replace = TRUE)),
                     status = rbinom(n, 1, 0.6), id = seq_len(n), x = rnorm(n))
  # Read in batches of 5 rows, which fill the runs.
  chunks <- split(rows, ceiling(seq_len(n) / 5))
  path <- file.path(dir, "rows.arrows")
  nanoarrow::write_nanoarrow(
    nanoarrow::basic_array_stream(lapply(chunks, nanoarrow::as_nanoarrow_array)), path)
  # Runs of eight batches: one run, a single merge, and merges in levels.
  for (batch_rows in c(50, 13, 3)) {
    keep <- file.path(dir, paste0("kept-", batch_rows))
    expect_message(cox_eval_stream(path, beta = c(0, 0), time = "time", status = "status",
                                   covariates = c("id", "x"), batch_rows = batch_rows,
                                   keep_sorted = keep),
                   "out of core")
    kept <- sort(list.files(keep, pattern = "\\.arrows$", recursive = TRUE, full.names = TRUE))
    sorted <- do.call(rbind, lapply(kept, function(f) as.data.frame(nanoarrow::read_nanoarrow(f))))
    expect_identical(as.integer(sorted$id), rows$id[order(rows$time, decreasing = TRUE)],
                     info = paste("batch_rows", batch_rows))
    expect_true(all(vapply(kept, function(f) {
      nrow(as.data.frame(nanoarrow::read_nanoarrow(f))) <= batch_rows
    }, logical(1))), info = paste("batch_rows", batch_rows))
  }
})
