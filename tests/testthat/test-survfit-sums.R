# The hazard table's sums are taken either from the rows' groups looked up in
# a table of the distinct times, in the rows' own order, or from the rows
# sorted by time; plain files take theirs in chains side by side. Whatever
# the way, the number of threads or the cut of the batches, the bits are the
# same, on rows that make sums hard: heavy ties (a -0 among them), strata far
# apart, case weights, covariates far from zero, start times.

hostile_rows <- function(n = 900, seed = 8) {
  set.seed(seed)
  time <- as.double(sample.int(12, n, TRUE) - 2)
  time[time == 0][c(TRUE, FALSE)] <- -0
  data.frame(time = time, status = rbinom(n, 1, 0.7),
             far = 1e6 + rnorm(n), small = rnorm(n) * 1e-8, b = rbinom(n, 1, 0.3),
             g = sample(c(5L, 200000L, 7L), n, TRUE), w = runif(n, 0.2, 3),
             start = time - sample(1:3, n, TRUE))
}

test_that("the hazard table has the same bits looked up or sorted, on any threads", {
  rows <- hostile_rows()
  x <- list(far = rows$far, small = rows$small, b = as.double(rows$b))
  center <- c(1e6, 0, 0.3)
  eta <- 0.8 * (rows$far - 1e6) + 2e7 * rows$small - 0.4 * rows$b
  cases <- list(
    list(name = "plain"),
    list(name = "strata, weights", stratum = rows$g, weights = rows$w),
    list(name = "strata, weights, start times", stratum = rows$g, weights = rows$w,
         start = rows$start),
    list(name = "Breslow, step means", breslow = TRUE, step_means = TRUE)
  )
  for (case in cases) {
    stratum <- if (is.null(case$stratum)) integer(0) else case$stratum
    weights <- if (is.null(case$weights)) double(0) else case$weights
    start <- if (is.null(case$start)) double(0) else case$start
    start_order <- if (is.null(case$start)) integer(0) else
      order(stratum, start, decreasing = c(FALSE, TRUE), method = "radix")
    given <- if (length(stratum)) {
      order(stratum, rows$time, decreasing = c(FALSE, TRUE), method = "radix")
    } else {
      order(rows$time, decreasing = TRUE, method = "radix")
    }
    table <- function(order, threads, max_hashed = -1L, cut_rows = 64L) {
      hazard_table_cpp(rows$time, rows$status, eta, x, center, stratum, order, weights,
                       start, start_order, isTRUE(case$breslow), isTRUE(case$step_means),
                       threads, max_hashed, cut_rows)
    }
    sorted <- table(given, 1)
    # The groups' sums are taken cut by cut of the rows, which changes only
    # their rounding.
    expect_equal(table(given, 1, cut_rows = -1L), sorted, tolerance = 1e-12,
                 info = case$name)
    # Each time is that of the first row at it (-0 or 0; 1 / time tells).
    codes <- if (length(stratum)) stratum else rep(1L, nrow(rows))
    first <- which(!duplicated(paste(codes, rows$time)))
    first <- first[order(codes[first], rows$time[first])]
    expect_identical(1 / sorted$time, 1 / rows$time[first], info = case$name)
    # Looked up (few groups), sorted (none looked up), and given up on half
    # way (more groups than asked for); cut into many cuts.
    for (threads in c(1, 2, 8)) {
      for (max_hashed in c(-1L, 0L, 5L)) {
        info <- sprintf("%s, threads %d, groups looked up %d", case$name, threads, max_hashed)
        made <- table(integer(0), threads, max_hashed)
        expect_identical(made, sorted, info = info)
        expect_identical(1 / made$time, 1 / sorted$time, info = info)
      }
    }
  }
})

test_that("curves on rows far from zero equal survival's, in memory and over files, on any threads", {
  rows <- hostile_rows()
  rows$status <- as.integer(rows$status)
  dir <- local_dir()
  formula <- Surv(time, status) ~ far + b + strata(g)
  ref <- survival::survfit(coxph_efron(formula, rows, model = TRUE))
  fit <- cox_fit(formula, data = rows)
  path <- cox_write_arrow(rows, file.path(dir, "rows.arrows"), time = "time",
                          status = "status", covariates = c("far", "b"), strata = "g",
                          batch_rows = 37)
  stream_fit <- cox_fit_stream(path, progress = FALSE)
  curves <- list()
  for (threads in c(1, 8)) {
    local({
      old <- options(mirrowfen.threads = threads)
      on.exit(options(old))
      curves[[paste("memory", threads)]] <<- unclass(survfit(fit))
      curves[[paste("files", threads)]] <<- unclass(survfit(stream_fit))
    })
  }
  for (name in names(curves)) {
    curve <- curves[[name]]
    for (part in c("time", "n.risk", "n.event", "n.censor")) {
      expect_equal(curve[[part]], ref[[part]], info = paste(name, part))
    }
    for (part in c("surv", "cumhaz", "std.err", "lower", "upper")) {
      expect_equal(curve[[part]], ref[[part]], tolerance = 1e-7, info = paste(name, part))
    }
  }
  strip <- function(curve) curve[setdiff(names(curve), "call")]
  expect_identical(strip(curves[["memory 8"]]), strip(curves[["memory 1"]]))
  expect_identical(strip(curves[["files 8"]]), strip(curves[["files 1"]]))
})

test_that("plain files' hazard tables keep the recording pass's bits when the shift keeps rising", {
  # Sorted by decreasing time, the linear predictor rises row after row, so
  # the risk set is rescaled at almost every row, within and across batches.
  rows <- hostile_rows(n = 400)
  rows <- rows[order(rows$time, decreasing = TRUE), ]
  rows$rise <- seq_len(nrow(rows)) / 50 + 1e6
  rows$status <- as.integer(rows$status)
  dir <- local_dir()
  path <- cox_write_arrow(rows, file.path(dir, "rows.arrows"), time = "time",
                          status = "status", covariates = c("rise", "far", "b"),
                          batch_rows = 23)
  fit <- cox_fit_stream(path, progress = FALSE)
  source <- fit$source
  read <- function(threads, block_rows, groups) {
    holders <- lapply(source$strata[[1L]]$streams(), function(entry) {
      holder <- new_holder()
      nanoarrow::nanoarrow_pointer_export(entry$open(), holder)
      holder
    })
    stream_rows_cpp(holders, source$columns$names, source$columns$formats,
                    ifelse(is.na(coef(fit)), 0, coef(fit)), fit$means,
                    source$reports[[1L]]$rows, threads, block_rows, groups)
  }
  census <- source$reports[[1L]]
  tables <- c("time", "n_risk", "n_event", "n_censor", "hazard", "hazard_death", "hazard2",
              "xbar")
  for (groups in 1:2) {
    recorded <- stream_record_pass(fit, "groups", "survfit()", breslow_hazard = groups == 2L)
    for (threads in c(1, 3, 8)) {
      for (block_rows in c(1, 4, 8192)) {
        info <- sprintf("groups %d, threads %d, block rows %d", groups, threads, block_rows)
        seen <- read(threads, block_rows, groups)
        expect_true(seen$ok, info = info)
        expect_identical(seen$record, recorded[[1L]]$record[tables], info = info)
        expect_identical(seen[c("rows", "events", "hash", "sums")],
                         census[c("rows", "events", "hash", "sums")], info = info)
      }
    }
  }
})
