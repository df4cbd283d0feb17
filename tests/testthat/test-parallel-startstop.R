# Start-stop (counting-process) rows on a 2-worker cluster: partitions by
# stop time, each with the companion of the rows whose start lies in its
# range, against the one-file stream fit, the in-memory fit and coxph().
Surv <- survival::Surv
strata <- survival::strata

# Covariates far from zero, a linear predictor large for the early leavers,
# intervals spanning most partitions beside short ones, integer times (many
# starts equal to stop times, so to partition boundaries), and a later
# episode after which the risk set empties inside the stratum.
startstop_spanning <- function() {
  set.seed(23)
  short <- data.frame(start = sample(0:60, 160, replace = TRUE))
  short$stop <- short$start + sample(1:5, 160, replace = TRUE)
  long <- data.frame(start = sample(0:2, 30, replace = TRUE))
  long$stop <- sample(70:100, 30, replace = TRUE)
  later <- data.frame(start = sample(150:160, 40, replace = TRUE))
  later$stop <- later$start + sample(1:8, 40, replace = TRUE)
  rows <- rbind(short, long, later)
  n <- nrow(rows)
  rows$status <- stats::rbinom(n, 1, 0.6)
  rows$far <- stats::rnorm(n) + 1e6
  rows$big <- ifelse(rows$stop < 20, stats::rnorm(n, 8, 1), stats::rnorm(n))
  rows$w <- sample(1:3, n, replace = TRUE)
  rows$off <- stats::rnorm(n, sd = 0.2)
  rows
}

local({
  cl <- tryCatch(parallel::makeCluster(2L), error = function(e) NULL)
  on.exit(if (!is.null(cl)) parallel::stopCluster(cl))
  dir <- local_dir()

  heart <- counting_heart()
  heart$transplant <- as.double(heart$transplant == "1")
  cgd <- counting_cgd()
  cgd$rifn <- as.double(cgd$treat == "rIFN-g")
  cgd$female <- as.double(cgd$sex == "female")
  spanning <- startstop_spanning()
  # Three distinct stop times: with 8 partitions most are empty.
  few_times <- data.frame(stop = rep(c(3, 2, 1), c(9L, 7L, 8L)),
                          status = rep(c(1L, 0L, 1L, 1L), 6L),
                          x1 = sin(1:24), x2 = cos(1:24 / 3))
  few_times$start <- pmax(few_times$stop - rep(1:3, 8L), 0)

  cases <- list(
    list(data = heart, start = "start", time = "stop", status = "event",
         covariates = c("age", "year", "surgery", "transplant"), ties = "efron"),
    list(data = heart, start = "start", time = "stop", status = "event",
         covariates = c("age", "surgery"), strata = "transplant", weights = "w_int",
         offset = "off", ties = "breslow"),
    list(data = cgd, start = "tstart", time = "tstop", status = "status",
         covariates = c("rifn", "age", "female", "steroids"), strata = "hos.cat",
         weights = "w_int", ties = "efron"),
    # Months: many tied stop and start times.
    list(data = cgd, start = "day_start", time = "day", status = "status",
         covariates = c("rifn", "age", "propylac"), weights = "w_int", ties = "breslow"),
    list(data = spanning, start = "start", time = "stop", status = "status",
         covariates = c("far", "big"), ties = "efron"),
    list(data = spanning, start = "start", time = "stop", status = "status",
         covariates = c("far", "big"), weights = "w", offset = "off", ties = "breslow"),
    list(data = few_times, start = "start", time = "stop", status = "status",
         covariates = c("x1", "x2"), ties = "efron")
  )

  expect_fit_equal <- function(fit, ref, tolerance, info) {
    expect_equal(coef(fit), coef(ref), tolerance = tolerance, info = info)
    expect_equal(fit$loglik, ref$loglik, tolerance = tolerance, info = info)
    expect_equal(unclass(fit$var), unclass(ref$var), tolerance = tolerance,
                 ignore_attr = TRUE, info = info)
  }

  test_that("clustered start-stop fits equal the sequential ones and coxph()", {
    skip_if(is.null(cl), "cannot start a local cluster")
    for (i in seq_along(cases)) {
      case <- cases[[i]]
      terms <- c(case$covariates,
                 if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
                 if (!is.null(case$strata)) sprintf("strata(%s)", case$strata))
      formula <- stats::reformulate(
        terms, sprintf("Surv(%s, %s, %s)", case$start, case$time, case$status))
      weights <- if (!is.null(case$weights)) case$data[[case$weights]]
      memory <- cox_fit(formula, case$data, ties = case$ties, weights = weights)
      oracle <- survival::coxph(formula, case$data, ties = case$ties, weights = weights,
                                robust = FALSE)
      expect_fit_equal(memory, oracle, 1e-7, info = paste("coxph", i))
      write <- function(name, partitions = NULL) {
        cox_write_arrow(case$data, file.path(dir, name), case$time, case$status,
                        covariates = case$covariates, start = case$start,
                        strata = case$strata, weights = case$weights,
                        offset = case$offset, batch_rows = 16, partitions = partitions)
      }
      sequential <- cox_fit_stream(write(sprintf("one%d.arrows", i)), ties = case$ties,
                                   progress = FALSE)
      for (k in c(3L, 8L)) {
        info <- sprintf("case %d, %d partitions", i, k)
        parts <- write(sprintf("case%d-%d.arrows", i, k), partitions = k)
        clustered <- cox_fit_stream(parts, cluster = cl, ties = case$ties, progress = FALSE)
        expect_fit_equal(clustered, sequential, 1e-9, info)
        expect_fit_equal(clustered, memory, 1e-9, info)
        expect_equal(clustered$means, sequential$means, tolerance = 1e-12, info = info)
        expect_equal(c(clustered$n, clustered$nevent), c(memory$n, memory$nevent), info = info)
        shipped <- cox_fit(formula, case$data, ties = case$ties, weights = weights,
                           cluster = cl, partitions = k)
        expect_fit_equal(shipped, memory, 1e-9, info)
        if (k == 3L) {
          # Replayed recordings and partitions read again agree to the bit.
          reread <- cox_fit_stream(parts, cluster = cl, ties = case$ties, progress = FALSE,
                                   control = cox_control(worker_memory = 0))
          expect_identical(coef(reread), coef(clustered), info = info)
          expect_identical(reread$loglik, clustered$loglik, info = info)
          expect_identical(reread$var, clustered$var, info = info)
        }
      }
    }
  })

  test_that("each partition's companion holds the rows whose start lies in its range", {
    parts <- cox_write_arrow(spanning, file.path(dir, "ranges.arrows"), "stop", "status",
                             covariates = c("far", "big"), start = "start", partitions = 6)
    read <- function(path) {
      as.data.frame(nanoarrow::convert_array_stream(nanoarrow::read_nanoarrow(path)))
    }
    by_stop <- lapply(parts, read)
    by_start <- lapply(sub("\\.arrows$", "-bystart.arrows", unlist(parts)), read)
    firsts <- vapply(by_stop, function(rows) max(rows$stop), double(1))
    lower <- c(firsts[-1L], -Inf)
    upper <- c(Inf, firsts[-1L])
    for (q in seq_along(parts)) {
      expect_true(all(by_stop[[q]]$stop > lower[q]))
      expect_true(all(by_start[[q]]$start > lower[q] & by_start[[q]]$start <= upper[q]))
      expect_false(is.unsorted(rev(by_start[[q]]$start)))
    }
    # Starts equal to a partition's first time are among the rows, and some
    # rows span several partitions.
    expect_true(any(spanning$start %in% firsts[-1L]))
    expect_true(any(findInterval(-spanning$start, -firsts) -
                      findInterval(-spanning$stop, -firsts) > 2))
    key <- function(rows) sort(paste(rows$start, rows$stop, rows$far))
    expect_identical(key(do.call(rbind, by_start)), key(do.call(rbind, by_stop)))
    # Read one after the other, the files and their companions are the file
    # and the companion written without partitions, row for row (so are those
    # of mostly empty partitions).
    in_a_row <- function(paths) {
      rows <- do.call(rbind, lapply(paths, read))
      rownames(rows) <- NULL
      rows
    }
    for (case in list(list(data = spanning, covariates = c("far", "big"), k = 6),
                      list(data = few_times, covariates = c("x1", "x2"), k = 8))) {
      write <- function(name, partitions = NULL) {
        cox_write_arrow(case$data, file.path(dir, name), "stop", "status",
                        covariates = case$covariates, start = "start",
                        partitions = partitions)
      }
      whole <- write("whole.arrows")
      parts <- unlist(write("cut.arrows", partitions = case$k))
      expect_identical(in_a_row(parts), read(whole))
      expect_identical(in_a_row(sub("\\.arrows$", "-bystart.arrows", parts)),
                       read(sub("\\.arrows$", "-bystart.arrows", whole)))
    }
    expect_true(any(vapply(parts, function(path) nrow(read(path)) == 0L, logical(1))))
  })

  test_that("partitions whose companions do not hold the stratum's rows are refused", {
    skip_if(is.null(cl), "cannot start a local cluster")
    write <- function(name, data = heart) {
      cox_write_arrow(data, file.path(dir, name), "stop", "event",
                      covariates = c("age", "year"), start = "start", partitions = 3)
    }
    parts <- write("good.arrows")
    companions <- sub("\\.arrows$", "-bystart.arrows", unlist(parts))
    # A companion of other values (one covariate changed).
    other <- write("other.arrows", transform(heart, age = ifelse(seq_along(age) == 40,
                                                                 age + 1, age)))
    file.copy(sub("\\.arrows$", "-bystart.arrows", unlist(other)), companions, overwrite = TRUE)
    expect_error(cox_fit_stream(parts, cluster = cl, progress = FALSE),
                 "partition 1, partition 2, partition 3 hold 172 rows sorted by stop time and 172 in their companions sorted by start time, but other values",
                 fixed = TRUE)
    # The companions' rows, all there, but one in the wrong partition.
    parts <- write("moved.arrows")
    companions <- sub("\\.arrows$", "-bystart.arrows", unlist(parts))
    read <- function(path) nanoarrow::read_nanoarrow(path)
    first <- as.data.frame(read(companions[1L]))
    second <- as.data.frame(read(companions[2L]))
    rewrite <- function(rows, path) {
      schema <- read(path)$get_schema()
      stream <- nanoarrow::basic_array_stream(
        list(nanoarrow::as_nanoarrow_array(rows, schema = schema)), schema)
      nanoarrow::write_nanoarrow(stream, path)
    }
    # Its start is below every start of the first companion: the order holds.
    rewrite(rbind(first, second[1L, ]), companions[1L])
    rewrite(second[-1L, ], companions[2L])
    expect_error(cox_fit_stream(parts, cluster = cl, progress = FALSE),
                 sprintf("partition 1: its companion holds a row with start time %s, outside the partition's range of times",
                         format(second$start[1L], digits = 15)), fixed = TRUE)
  })

  test_that("robust variances and the methods after the fit read start-stop partitions as one file", {
    skip_if(is.null(cl), "cannot start a local cluster")
    few_ids <- transform(few_times, id = rep(1:6, 4L))
    robust_cases <- list(
      list(data = cgd, start = "tstart", time = "tstop", status = "status",
           covariates = c("rifn", "age", "female", "steroids"), strata = "hos.cat",
           cluster = "id", ties = "efron", partitions = 3L),
      # Fractional weights and an offset; subjects with a transplant have
      # rows in several partitions.
      list(data = heart, start = "start", time = "stop", status = "event",
           covariates = c("age", "year", "surgery"), weights = "w_frac", offset = "off",
           cluster = "id", ties = "breslow", partitions = 3L),
      # Most partitions empty, starts on their boundaries.
      list(data = few_ids, start = "start", time = "stop", status = "status",
           covariates = c("x1", "x2"), cluster = "id", ties = "efron", partitions = 8L)
    )
    read <- function(path) as.data.frame(nanoarrow::read_nanoarrow(path))
    for (i in seq_along(robust_cases)) {
      case <- robust_cases[[i]]
      info <- sprintf("robust case %d", i)
      terms <- c(case$covariates,
                 if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
                 if (!is.null(case$strata)) sprintf("strata(%s)", case$strata),
                 sprintf("cluster(%s)", case$cluster))
      formula <- stats::reformulate(
        terms, sprintf("Surv(%s, %s, %s)", case$start, case$time, case$status))
      pair <- robust_pair(formula, case$data, case$weights, ties = case$ties)
      write <- function(name, partitions = NULL) {
        cox_write_arrow(case$data, file.path(dir, name), case$time, case$status,
                        covariates = case$covariates, start = case$start,
                        strata = case$strata, weights = case$weights,
                        offset = case$offset, cluster = case$cluster, batch_rows = 16,
                        partitions = partitions)
      }
      one <- cox_fit_stream(write(sprintf("robust-one%d.arrows", i)), ties = case$ties,
                            progress = FALSE)
      parts <- write(sprintf("robust-parts%d.arrows", i), partitions = case$partitions)
      spread <- cox_fit_stream(parts, cluster = cl, ties = case$ties, progress = FALSE)
      expect_false(is.null(spread$naive.var), info = info)
      expect_same_robust(spread, one, 1e-9, info = info)
      expect_same_robust(spread, pair$ours, 1e-9, info = info)
      expect_same_robust(spread, pair$theirs, 1e-7, info = info)

      curves <- survival::survfit(spread)
      expected <- survival::survfit(one)
      for (part in c("time", "n.risk", "n.event", "surv", "std.err", "cumhaz")) {
        expect_equal(curves[[part]], expected[[part]], tolerance = 1e-9,
                     info = paste(info, part))
      }
      expect_equal(concordance(spread)$concordance, concordance(one)$concordance,
                   tolerance = 1e-12, info = info)
      residual_file <- function(fit, name) {
        read(cox_residuals_stream(fit, file.path(dir, name), type = "martingale"))
      }
      expect_equal(residual_file(spread, "robust-parts-res.arrows"),
                   residual_file(one, "robust-one-res.arrows"), tolerance = 1e-9, info = info)
    }
  })

  test_that("start-stop partitions changed after the fit are refused when read again", {
    skip_if(is.null(cl), "cannot start a local cluster")
    parts <- cox_write_arrow(heart, file.path(dir, "changed.arrows"), "stop", "event",
                             covariates = c("age", "year"), start = "start", cluster = "id",
                             partitions = 3)
    expect_warning(fit <- cox_fit_stream(parts, cluster = cl, progress = FALSE,
                                         robust = FALSE),
                   "cluster column `id` is ignored", fixed = TRUE)
    other <- cox_write_arrow(heart, file.path(dir, "other.arrows"), "stop", "event",
                             covariates = "age", start = "start", partitions = 3)
    file.copy(other[[2L]], parts[[2L]], overwrite = TRUE)
    expect_error(survival::survfit(fit),
                 sprintf("partition 2: file %s has the columns stop (g), event (i), age (g), start (g), but partition 1: file %s has",
                         normalizePath(parts[[2L]]), normalizePath(parts[[1L]])),
                 fixed = TRUE)
    # In memory the sandwich is taken from the rows on this machine.
    formula <- Surv(start, stop, event) ~ age + year + cluster(id)
    expect_equal(cox_fit(formula, heart, cluster = cl)$var, cox_fit(formula, heart)$var,
                 tolerance = 1e-9)
  })
})
