# Columns chosen by name in Arrow IPC files are taken by the native reader;
# the fits must be those of the same columns written in canonical order.

# `data` written as an Arrow IPC stream file of batches of `batch_rows` rows.
write_batches <- function(data, path, batch_rows) {
  starts <- seq(1L, nrow(data), by = batch_rows)
  batches <- lapply(starts, function(first) {
    nanoarrow::as_nanoarrow_array(data[first:min(nrow(data), first + batch_rows - 1L), ])
  })
  schema <- nanoarrow::infer_nanoarrow_schema(data)
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(batches, schema), path)
  path
}

# A gzip copy of the file at `path`.
gzip_copy <- function(path) {
  out <- gzfile(paste0(path, ".gz"), "wb")
  writeBin(readBin(path, "raw", file.size(path)), out)
  close(out)
  paste0(path, ".gz")
}

# Rows in decreasing time order, with the model's columns shuffled among a
# text column and a column with nulls, which a pass refuses if it reads them.
wide_rows <- function() {
  named <- renamed_rows(source_rows())
  by_time <- named[order(named$days, decreasing = TRUE, method = "radix"), ]
  rownames(by_time) <- NULL
  by_time$note <- sprintf("patient %d", seq_len(nrow(by_time)))
  by_time$spare <- replace(as.double(seq_len(nrow(by_time))), c(3, 50), NA)
  by_time[c("note", "ecog", "days", "spare", "clinic", "female", "died", "years")]
}

test_that("columns chosen by name in files fit to the bit as the same columns written in canonical order", {
  dir <- local_dir()
  wide <- wide_rows()
  model <- c("days", "died", "years", "female", "ecog")
  canonical <- wide[model]
  path <- function(name) file.path(dir, name)
  wide_file <- write_batches(wide, path("wide.arrows"), 16L)
  canonical_file <- write_batches(canonical, path("canonical.arrows"), 16L)
  halves <- list(seq_len(100L), 101:nrow(wide))
  wide_files <- c(write_batches(wide[halves[[1]], ], path("wide-1.arrows"), 25L),
                  write_batches(wide[halves[[2]], ], path("wide-2.arrows"), 40L))
  canonical_files <- c(write_batches(canonical[halves[[1]], ], path("canonical-1.arrows"), 25L),
                       write_batches(canonical[halves[[2]], ], path("canonical-2.arrows"), 40L))
  # Read through R connections, which keep selecting the columns in R.
  compressed <- gzip_copy(wide_file)
  # Every column but time and status a covariate, in the file's order.
  plain <- write_batches(wide[c("ecog", "days", "years", "died", "female")],
                         path("plain.arrows"), 16L)
  plain_canonical <- write_batches(wide[c("days", "died", "ecog", "years", "female")],
                                   path("plain-canonical.arrows"), 16L)
  # Case weights recorded as a role, which a selection by name leaves out.
  weighted <- cox_write_arrow(wide, path("weighted.arrows"), time = "days", status = "died",
                              covariates = c("clinic", "ecog", "years", "female"),
                              weights = "clinic", batch_rows = 32)
  unweighted <- cox_write_arrow(wide, path("unweighted.arrows"), time = "days", status = "died",
                                covariates = c("years", "female", "ecog"), batch_rows = 32)
  # One stratum per clinic, each in the sort's batches of `batch_rows` rows.
  strata_files <- lapply(split(canonical, wide$clinic), function(rows) {
    write_batches(rows, tempfile("stratum-", dir, ".arrows"), 16L)
  })

  by_name <- list(time = "days", status = "died", covariates = c("years", "female", "ecog"))
  cases <- list(
    list("one file, columns shuffled among unread ones", wide_file, by_name, canonical_file),
    list("formula over the same file", wide_file,
         survival::Surv(days, died) ~ years + female + ecog, canonical_file),
    list("two files of several batches", wide_files, by_name, canonical_files),
    list("compressed file", compressed, by_name, canonical_file),
    list("every other column a covariate", plain, list(time = "days", status = "died"),
         plain_canonical),
    list("recorded weights left out", weighted, by_name, unweighted),
    list("stratum column by name", wide_file, c(by_name, strata = "clinic"), strata_files)
  )
  beta <- c(0.02, -0.4, 0.3)
  for (case in cases) {
    selection <- case[[3]]
    if (inherits(selection, "formula")) {
      fit <- cox_fit_stream(selection, case[[2]], progress = FALSE, batch_rows = 16)
      eval <- cox_eval_stream(selection, case[[2]], beta = beta, batch_rows = 16)
    } else {
      args <- c(list(case[[2]], progress = FALSE, batch_rows = 16), selection)
      fit <- suppressMessages(do.call(cox_fit_stream, args))
      args$progress <- NULL
      eval <- suppressMessages(do.call(cox_eval_stream, c(args, list(beta = beta))))
    }
    ref <- cox_fit_stream(case[[4]], progress = FALSE)
    expect_identical(coef(fit), coef(ref), info = case[[1]])
    expect_identical(fit$var, ref$var, info = case[[1]])
    expect_identical(fit$loglik, ref$loglik, info = case[[1]])
    expect_identical(fit$n, ref$n, info = case[[1]])
    expect_identical(unname(fit$strata), unname(ref$strata), info = case[[1]])
    expect_identical(eval, cox_eval_stream(case[[4]], beta = beta), info = case[[1]])
  }
})

test_that("a plain file chosen by name is read natively with only its selected columns", {
  dir <- local_dir()
  wide <- wide_rows()
  file <- write_batches(wide, file.path(dir, "wide.arrows"), 16L)
  compressed <- gzip_copy(file)
  columns <- cox_columns("days", "died", c("years", "ecog"), "clinic")
  opened <- function(path) {
    cox_source_one(path, "`source`", 16L, columns)$streams()[[1L]]$open()
  }
  stream <- opened(file)
  # A stream of the file, not a reader re-shaping each batch in R.
  expect_s3_class(stream, "nanoarrow_array_stream")
  schema <- stream$get_schema()
  expect_identical(names(schema$children), c("days", "died", "years", "ecog", "clinic"))
  expect_length(schema$metadata, 0L)
  batch <- stream$get_next()
  expect_identical(names(batch$children), names(schema$children))
  expect_identical(nanoarrow::convert_array(batch),
                   wide[1:16, c("days", "died", "years", "ecog", "clinic")])
  stream$release()
  expect_true(is.function(opened(compressed)))
})

test_that("selections a file cannot serve are refused, naming the file and the column", {
  dir <- local_dir()
  heart <- survival::heart
  start_stop <- cox_write_arrow(heart, file.path(dir, "heart.arrows"), time = "stop",
                                status = "event", covariates = c("age", "surgery"),
                                start = "start")
  # Read by name, they would lose their start times.
  sources <- list(file = start_stop, compressed = gzip_copy(start_stop),
                  "function" = function() nanoarrow::read_nanoarrow(start_stop))
  for (kind in names(sources)) {
    expect_error(cox_fit_stream(sources[[kind]], time = "stop", status = "event",
                                covariates = c("age", "surgery"), progress = FALSE),
                 "holds start-stop rows (as cox_write_arrow(start = ) writes them",
                 fixed = TRUE, info = kind)
  }

  rows <- wide_rows()[c("days", "died", "years", "ecog")]
  twice <- cbind(rows, rows["years"])
  file <- write_batches(twice, file.path(dir, "twice.arrows"), 64L)
  expect_error(cox_fit_stream(file, time = "days", status = "died", covariates = "years",
                              progress = FALSE),
               sprintf("`source`: file %s has 2 columns named \"years\"", normalizePath(file)),
               fixed = TRUE)
  expect_error(cox_fit_stream(file, time = "days", status = "died", progress = FALSE),
               "has 2 columns named \"years\"", fixed = TRUE)
  # Columns the selection leaves out may share a name.
  fit <- cox_fit_stream(file, time = "days", status = "died", covariates = "ecog",
                        progress = FALSE)
  alone <- write_batches(rows[c("days", "died", "ecog")], file.path(dir, "alone.arrows"), 64L)
  expect_identical(coef(fit), coef(cox_fit_stream(alone, progress = FALSE)))
})
