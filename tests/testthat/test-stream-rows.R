# Plain Arrow files read natively for concordance() (the rows) and survfit()
# (the hazard table): the same bits as the recording passes of the
# evaluation state, for every number of threads and every cut of the batches
# into blocks, and the same refusals.

stream_rows_frame <- function() {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$time <- ceiling(rows$time / 60)  # ties, also across batches of 1 to 3 rows
  rows$ph.ecog <- as.integer(rows$ph.ecog)  # an int32 column, decoded
  rows$age <- as.double(rows$age)
  rows
}

# The native reading of a stratum of a stream fit's source.
native_rows <- function(fit, k, threads, block_rows, groups = 0L) {
  source <- fit$source
  holders <- lapply(source$strata[[k]]$streams(), function(entry) {
    holder <- new_holder()
    nanoarrow::nanoarrow_pointer_export(entry$open(), holder)
    holder
  })
  stream_rows_cpp(holders, source$columns$names, source$columns$formats,
                  ifelse(is.na(coef(fit)), 0, coef(fit)), fit$means,
                  source$reports[[k]]$rows, threads, block_rows, groups)
}

test_that("plain files read natively give the recording passes' bits for any threads and blocks", {
  rows <- stream_rows_frame()
  dir <- local_dir()
  cases <- expand.grid(strata = c(FALSE, TRUE), batch_rows = 1:3)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- sprintf("strata %s, batch rows %d", case$strata, case$batch_rows)
    paths <- cox_write_arrow(rows, file.path(dir, sprintf("r%d.arrows", i)), "time", "status",
                             covariates = c("age", "ph.ecog"),
                             strata = if (case$strata) "sex", batch_rows = case$batch_rows)
    fit <- cox_fit_stream(unlist(paths))
    passes <- list(rows = stream_record_pass(fit, "rows", "concordance()"),
                   efron = stream_record_pass(fit, "groups", "survfit()"),
                   breslow = stream_record_pass(fit, "groups", "survfit()",
                                                breslow_hazard = TRUE))
    tables <- c("time", "n_risk", "n_event", "n_censor", "hazard", "hazard_death",
                "hazard2", "xbar")
    for (k in seq_along(fit$source$strata)) {
      census <- fit$source$reports[[k]]
      for (threads in c(1, 3, 8)) {
        for (block_rows in c(1, 2, 8192)) {
          where <- sprintf("%s, stratum %d, threads %d, block rows %d", info, k, threads,
                           block_rows)
          seen <- native_rows(fit, k, threads, block_rows)
          record <- passes$rows[[k]]$record
          expect_true(seen$ok, info = where)
          expect_identical(seen$eta, record$eta, info = where)
          expect_identical(seen$time, record$row_time, info = where)
          expect_identical(seen$status, as.double(record$status), info = where)
          expect_identical(seen[c("rows", "events", "hash", "sums")],
                           census[c("rows", "events", "hash", "sums")], info = where)
          for (ties in c("efron", "breslow")) {
            seen <- native_rows(fit, k, threads, block_rows, if (ties == "efron") 1L else 2L)
            expect_identical(seen$record, passes[[ties]][[k]]$record[tables],
                             info = paste(where, ties))
            expect_identical(seen[c("rows", "events", "hash", "sums")],
                             census[c("rows", "events", "hash", "sums")], info = where)
          }
        }
      }
    }
    # concordance() takes the native reading, with the bits of the recording
    # pass, for one thread as for eight.
    expect_false(is.null(stream_plain_rows(fit, "concordance()")), info = info)
    expect_false(is.null(stream_native_pass(fit, "survfit()", 1L)), info = info)
    recorded <- stream_fit_rows(fit, "concordance()")
    y <- unclass(recorded$y)
    expected <- concordance_plain(y[, 1L], y[, 2L], recorded$score, recorded$stratum,
                                  TRUE, function() recorded$y)
    one_thread <- NULL
    for (threads in c(1, 8)) {
      local({
        old <- options(mirrowfen.threads = threads)
        on.exit(options(old))
        expect_identical(fit_concordance(fit, merge_times = TRUE), expected,
                         info = paste(info, threads))
        curve <- unclass(survfit(fit))
        curve$call <- NULL
        if (threads == 1) one_thread <<- curve
        expect_identical(curve, one_thread, info = paste(info, threads))
      })
    }
  }
})

test_that("files the native reading cannot take are read by the recording passes, which refuse them as before", {
  rows <- stream_rows_frame()
  dir <- local_dir()
  path <- cox_write_arrow(rows, file.path(dir, "a.arrows"), "time", "status",
                          covariates = c("age", "ph.ecog"), batch_rows = 50)
  fit <- cox_fit_stream(path)
  written <- as.data.frame(nanoarrow::read_nanoarrow(path))
  expected <- concordance(fit)
  # A row of an earlier time, moved first.
  later <- which(written$time < written$time[1])[1]
  rewrite <- function(data) {
    nanoarrow::write_nanoarrow(data, path)
    invisible(path)
  }
  cases <- list(
    list(name = "a row fewer", data = written[-7, ],
         error = "gave other rows than in the first pass"),
    list(name = "a changed value", data = within(written, age[9] <- age[9] + 1),
         error = "but other times, statuses or covariates"),
    list(name = "times out of order", data = written[c(later, seq_len(nrow(written))[-later]), ],
         error = "rows must come in non-increasing time order"),
    list(name = "a covariate as float32", error = "column `age`",
         data = nanoarrow::as_nanoarrow_array(
           written,
           schema = nanoarrow::na_struct(list(time = nanoarrow::na_double(),
                                              status = nanoarrow::na_int32(),
                                              age = nanoarrow::na_float(),
                                              ph.ecog = nanoarrow::na_int32()))))
  )
  for (case in cases) {
    rewrite(case$data)
    # Another count of rows, a refused row or another layout: the recording
    # pass reads the file; the same rows with other values: refused at once.
    for (groups in 0:1) {
      if (case$name == "a changed value") {
        expect_error(stream_native_pass(fit, "x", groups), case$error, fixed = TRUE)
      } else {
        expect_null(stream_native_pass(fit, "x", groups), info = case$name)
      }
    }
    expect_error(concordance(fit), case$error, fixed = TRUE, info = case$name)
    expect_error(survfit(fit), case$error, fixed = TRUE, info = case$name)
  }
  rewrite(written)
  expect_identical(concordance(fit)[c("concordance", "count", "var", "cvar")],
                   expected[c("concordance", "count", "var", "cvar")])
})

test_that("rows of float64 columns checked beside the next batch's reading are refused as in line", {
  rows <- stream_rows_frame()
  rows$ph.ecog <- as.double(rows$ph.ecog)
  dir <- local_dir()
  path <- cox_write_arrow(rows, file.path(dir, "a.arrows"), "time", "status",
                          covariates = c("age", "ph.ecog"), batch_rows = 50)
  fit <- cox_fit_stream(path)
  written <- as.data.frame(nanoarrow::read_nanoarrow(path))
  expected <- concordance(fit)
  rewrite <- function(data) nanoarrow::write_nanoarrow(data, path)
  # Faults in the third batch and in the last one: each checked while
  # another batch is read, or after the last.
  late <- c(120L, nrow(written) - 1L)
  for (at in late) {
    swapped <- written
    swapped[c(at, at + 1L), "time"] <- written[c(at, at + 1L), "time"] + c(0, 1e3)
    rewrite(swapped)
    expect_null(stream_native_pass(fit, "x", 0L), info = at)
    expect_error(concordance(fit), "non-increasing time order", info = at)
  }
  rewrite(written)
  expect_identical(concordance(fit)[c("concordance", "count", "var", "cvar")],
                   expected[c("concordance", "count", "var", "cvar")])
})

test_that("a file with batches and buffers of several megabytes gives survival's concordance", {
  # Batch bodies and the pass's buffers past 2 MB take whole huge pages.
  set.seed(12)
  n <- 150000
  rows <- data.frame(x1 = stats::rnorm(n), x2 = stats::rbinom(n, 1, 0.4))
  rows$time <- ceiling(stats::rexp(n, exp(0.5 * rows$x1 - 0.3 * rows$x2)) * 50)
  rows$status <- stats::rbinom(n, 1, 0.7)
  path <- cox_write_arrow(rows, file.path(local_dir(), "big.arrows"), "time", "status",
                          covariates = c("x1", "x2"), batch_rows = n)
  fit <- cox_fit_stream(path)
  expect_false(is.null(stream_plain_rows(fit, "concordance()")))
  ours <- unclass(concordance(fit))
  theirs <- unclass(survival::concordance(survival::coxph(
    survival::Surv(time, status) ~ x1 + x2, data = rows, ties = "efron")))
  expect_equal(ours[c("concordance", "var", "cvar")], theirs[c("concordance", "var", "cvar")],
               tolerance = 1e-9)
  expect_equal(unname(ours$count), unname(theirs$count))
})
