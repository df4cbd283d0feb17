test_that("the merge of many runs keeps ties in reading order, in levels, by stratum and past empty batches", {
  dir <- local_dir()
  set.seed(11)
  n <- 300
  # Few distinct times, so that ties span runs; stratum "b" comes first, "c"
  # only in the last rows (runs before them hold none of it).
  rows <- data.frame(time = as.double(sample(6, n, replace = TRUE)),
                     status = rbinom(n, 1, 0.6), id = as.double(seq_len(n)), x = rnorm(n),
                     site = c(rep(c("b", "a"), length.out = n - 40), rep(c("c", "a"), 20)))
  batches <- function(part, size) {
    pieces <- split(part, ceiling(seq_len(nrow(part)) / size))
    lapply(unname(pieces), nanoarrow::as_nanoarrow_array)
  }
  schema <- nanoarrow::infer_nanoarrow_schema(rows)
  paths <- file.path(dir, c("a.arrows", "empty.arrows", "b.arrows"))
  # An empty batch inside the first file, and a file without batches.
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(
    c(batches(rows[1:60, ], 11), batches(rows[0, ], 1), batches(rows[61:120, ], 11)), schema),
    paths[1])
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(list(), schema), paths[2])
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(batches(rows[121:n, ], 17), schema),
                             paths[3])
  source <- cox_file_source(paths, "`source`")
  read_sorted <- function(sorted) {
    files <- vapply(sorted$streams(), `[[`, "", "path")
    frames <- lapply(files, function(f) as.data.frame(nanoarrow::read_nanoarrow(f)))
    list(rows = do.call(rbind, frames), sizes = vapply(frames, nrow, integer(1)))
  }
  cases <- data.frame(run_rows = c(1e6, 7, 7, 7, 5), fan_in = c(256, 256, 3, 2, 4),
                      batch_rows = c(16, 16, 9, 50, 1), strata = c(FALSE, FALSE, FALSE, TRUE, TRUE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste(names(case), case, collapse = ", ")
    keep <- file.path(dir, paste0("kept-", k))
    stratum <- select_stratum(source, cox_columns("time", "status", c("id", "x"),
                                                  if (case$strata) "site"))
    sorted <- sort_stratum(stratum, case$batch_rows, keep_sorted = keep,
                           stratum_column = if (case$strata) "site",
                           run_rows = case$run_rows, fan_in = case$fan_in)
    expected <- if (case$strata) split(rows, rows$site) else list(rows)
    expect_identical(names(sorted), if (case$strata) c("a", "b", "c"), info = info)
    for (s in seq_along(expected)) {
      want <- expected[[s]][order(expected[[s]]$time, decreasing = TRUE, method = "radix"), ]
      got <- read_sorted(sorted[[s]])
      expect_identical(got$rows$id, want$id, info = info)
      expect_identical(got$rows$x, want$x, info = info)
      expect_identical(got$rows$status, as.integer(want$status), info = info)
      # Batches of `batch_rows` rows but the last.
      sizes <- got$sizes
      expect_true(all(sizes[-length(sizes)] == case$batch_rows) &&
                    sizes[length(sizes)] <= case$batch_rows, info = info)
    }
    # Only the sorted files are left.
    left <- list.files(keep, recursive = TRUE)
    expect_identical(left[!grepl("^sorted-[^/]+/sorted-[0-9-]+\\.arrows$", left)], character(),
                     info = info)
  }
})

test_that("a sort that fails leaves nothing in the folder it was to keep its files in", {
  dir <- local_dir()
  set.seed(12)
  rows <- data.frame(time = as.double(sample(50, 400, replace = TRUE)),
                     status = rbinom(400, 1, 0.6), x = rnorm(400))
  path <- file.path(dir, "unsorted.arrows")
  # Rows out of order in the first batches, the last one cut short: the
  # census sends the source to the sort, whose reading fails.
  batches <- lapply(split(rows, rep(1:4, each = 100)), nanoarrow::as_nanoarrow_array)
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(unname(batches)), path)
  bytes <- readBin(path, "raw", file.size(path))
  writeBin(bytes[seq_len(length(bytes) - 200)], path)
  keep <- file.path(dir, "kept")
  expect_error(suppressMessages(
    cox_fit_stream(path, time = "time", status = "status", covariates = "x",
                   keep_sorted = keep, progress = FALSE)), "truncated")
  expect_identical(list.files(keep, recursive = TRUE, include.dirs = TRUE), character())
})
