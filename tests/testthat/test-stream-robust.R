# Robust variances, case weights, offsets and Breslow's ties over files and
# on a cluster of two workers (from files and from memory), against cox_fit()
# in memory and coxph().

local({
  cl <- tryCatch(parallel::makeCluster(2L), error = function(e) NULL)
  on.exit(if (!is.null(cl)) parallel::stopCluster(cl))
  dir <- tempfile("mirrowfen-robust-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  rows <- clustered_lung()

  # One model each: ties, weight and offset columns, strata, cluster ids
  # and `robust`.
  cases <- list(
    list(ties = "efron", weights = NULL, offset = NULL, strata = NULL, cluster = NULL,
         robust = TRUE, time = "time"),
    list(ties = "efron", weights = "w_frac", offset = NULL, strata = NULL, cluster = NULL,
         robust = NULL, time = "time"),
    list(ties = "efron", weights = NULL, offset = NULL, strata = NULL, cluster = "id",
         robust = NULL, time = "month"),
    list(ties = "breslow", weights = "w_frac", offset = "karno_offset", strata = "sex",
         cluster = "id", robust = NULL, time = "month"),
    list(ties = "efron", weights = "w_int", offset = "karno_offset", strata = "sex",
         cluster = NULL, robust = FALSE, time = "month"),
    list(ties = "breslow", weights = "w_int", offset = NULL, strata = NULL, cluster = "id",
         robust = NULL, time = "time")
  )

  test_that("models over files and on a cluster equal cox_fit() and coxph()", {
    for (case in cases) {
      info <- paste(case$ties, case$weights, case$offset, case$strata, case$cluster,
                    format(case$robust), case$time)
      terms <- c("age", "ph.ecog",
                 if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
                 if (!is.null(case$strata)) sprintf("strata(%s)", case$strata),
                 if (!is.null(case$cluster)) sprintf("cluster(%s)", case$cluster))
      formula <- stats::reformulate(terms, sprintf("Surv(%s, status)", case$time))
      pair <- robust_pair(formula, rows, case$weights, ties = case$ties,
                          robust = case$robust)
      expect_same_robust(pair$ours, pair$theirs, 1e-7, info = info)

      write <- function(name, partitions = NULL) {
        cox_write_arrow(rows, file.path(dir, name), case$time, "status",
                        covariates = c("age", "ph.ecog"), strata = case$strata,
                        weights = case$weights, offset = case$offset,
                        cluster = case$cluster, partitions = partitions,
                        batch_rows = 37)
      }
      stream <- cox_fit_stream(write("all.arrows"), ties = case$ties, robust = case$robust)
      expect_same_robust(stream, pair$ours, 1e-9, info = info)
      expect_same_robust(stream, pair$theirs, 1e-7, info = info)
      # The same print as in memory, robust se column included.
      printed <- function(fit) utils::tail(utils::capture.output(print(fit)), -3L)
      expect_identical(printed(stream), printed(pair$ours), info = info)

      if (!is.null(cl)) {
        parts <- write("part.arrows", partitions = 3)
        spread <- cox_fit_stream(parts, cluster = cl, ties = case$ties, robust = case$robust)
        expect_same_robust(spread, stream, 1e-9, info = paste(info, "cluster"))
        expect_equal(spread$score.test, stream$score.test, tolerance = 1e-9, info = info)
        w <- if (!is.null(case$weights)) as.name(case$weights)
        shipped <- eval(bquote(cox_fit(formula, data = rows, weights = .(w), ties = case$ties,
                                       robust = case$robust, cluster = cl, partitions = 3)))
        expect_same_robust(shipped, pair$ours, 1e-9, info = paste(info, "in memory"))
      }
    }
  })
})

test_that("cluster ids of any type give the clusters their values make", {
  rows <- clustered_lung()
  dir <- local_dir()
  ids <- list(as.double(rows$id), paste0("c", rows$id), factor(rows$id * 7),
              rows$id + 0.5)
  fits <- lapply(seq_along(ids), function(k) {
    path <- cox_write_arrow(rows, file.path(dir, sprintf("ids%d.arrows", k)), "time",
                            "status", covariates = c("age", "sex"), cluster = ids[[k]])
    cox_fit_stream(path)
  })
  ref <- robust_pair(Surv(time, status) ~ age + sex + cluster(id), rows)$theirs
  for (fit in fits) expect_same_robust(fit, ref, 1e-7)
})

test_that("score residuals stay exact for covariates far from zero over long follow-ups", {
  # Later entry years carry much higher risks: the last rows at risk have
  # risks near exp(-36) of the first, so the hazard of the late, small risk
  # sets dwarfs that of the early times, which sums taken from the end would
  # lose.
  set.seed(5)
  n <- 400
  rows <- data.frame(time = 1e9 + cumsum(stats::rexp(n, 1e-3)),
                     status = stats::rbinom(n, 1, 0.9),
                     year = 2000 + 10 * (n:1) / n + stats::rnorm(n, sd = 0.3),
                     dose = 1e6 + stats::rnorm(n, sd = 50),
                     id = sample(rep(seq_len(n / 4), 4)))
  ref <- robust_pair(Surv(time, status) ~ year + dose + cluster(id), rows)$theirs
  path <- cox_write_arrow(rows, file.path(local_dir(), "far.arrows"), "time", "status",
                          covariates = c("year", "dose"), cluster = "id", batch_rows = 150)
  expect_same_robust(cox_fit_stream(path), ref, 1e-7)
})

test_that("robust fits over files refuse what they cannot read, naming it", {
  rows <- clustered_lung()
  dir <- local_dir()
  typed <- data.frame(time = c(4, 3, 2, 1), status = c(1L, 0L, 1L, 1L),
                      x = c(1, 2, 3, 5), id = c(1, NaN, 2, 2))
  write_roles <- function(name, roles) {
    schema <- nanoarrow::nanoarrow_schema_modify(
      nanoarrow::infer_nanoarrow_schema(typed),
      list(metadata = list(mirrowfen.roles = roles)))
    path <- file.path(dir, name)
    nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(
      list(nanoarrow::as_nanoarrow_array(typed, schema = schema)), schema), path)
    path
  }
  missing_id <- write_roles("nan.arrows", "time,status,covariate,cluster")
  misplaced <- write_roles("misplaced.arrows", "time,status,cluster,covariate")
  plain <- cox_write_arrow(rows, file.path(dir, "plain.arrows"), "time", "status",
                           covariates = "age", partitions = 2)
  with_ids <- cox_write_arrow(rows, file.path(dir, "ids.arrows"), "time", "status",
                              covariates = "age", cluster = "id", partitions = 2)
  refusals <- list(
    list(quote(cox_fit_stream(missing_id)),
         "nan.arrows: column `id` holds null values; drop or impute missing values first"),
    list(quote(cox_fit_stream(misplaced)),
         "must be time, status, the covariates, then optionally weights, offset and cluster and, for start-stop data, start, one per column"),
    list(quote(cox_fit_stream(plain[[1]], robust = "yes")),
         "`robust` must be TRUE, FALSE or NULL"),
    list(quote(cox_write_arrow(rows, file.path(dir, "x.arrows"), "time", "status",
                               covariates = "age", cluster = list(1))),
         "`cluster` must be a column name of `data` or a vector with one element per row (got 1, expected"),
    list(quote(cox_write_arrow(rows, file.path(dir, "x.arrows"), "time", "status",
                               covariates = "age", cluster = rep(Inf, nrow(rows)))),
         "`cluster` ids must be finite; found Inf in row 1"),
    list(quote(cox_write_arrow(rows, file.path(dir, "x.arrows"), "time", "status",
                               covariates = "age", cluster = "nope")),
         "`cluster`: no column \"nope\" in `data`")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE,
                 info = deparse(refusal[[1]]))
  }
  cl <- tryCatch(parallel::makeCluster(1L), error = function(e) NULL)
  skip_if(is.null(cl), "cannot start a local cluster")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_error(cox_fit_stream(list(plain[[1]], with_ids[[2]]), cluster = cl),
               "every partition must have the same weight, offset and cluster columns; partition 1 has none, partition 2 has cluster",
               fixed = TRUE)
})

test_that("a cluster column with robust = FALSE is ignored with a warning, as coxph() does", {
  rows <- clustered_lung()
  path <- cox_write_arrow(rows, file.path(local_dir(), "ids.arrows"), "time", "status",
                          covariates = c("age", "sex"), cluster = "id")
  expect_warning(fit <- cox_fit_stream(path, robust = FALSE),
                 "the source's cluster column `id` is ignored with `robust` = FALSE",
                 fixed = TRUE)
  expect_null(fit$naive.var)
  ref <- robust_pair(Surv(time, status) ~ age + sex, rows)$theirs
  expect_equal(unname(fit$var), unname(ref$var), tolerance = 1e-7)
})

test_that("methods after the fit read sources with cluster and offset columns as in memory", {
  rows <- clustered_lung()
  dir <- local_dir()
  with_ids <- cox_write_arrow(rows, file.path(dir, "ids.arrows"), "time", "status",
                              covariates = c("age", "ph.ecog"), cluster = "id")
  with_offset <- cox_write_arrow(rows, file.path(dir, "off.arrows"), "time", "status",
                                 covariates = c("age", "ph.ecog"), offset = "karno_offset")
  plain <- cox_fit(Surv(time, status) ~ age + ph.ecog, data = rows)
  offset_fit <- cox_fit(Surv(time, status) ~ age + ph.ecog + offset(karno_offset), data = rows)
  ignored <- suppressWarnings(cox_fit_stream(with_ids, robust = FALSE))
  robust <- cox_fit_stream(with_ids)
  expect_equal(summary(survfit(ignored))$surv, summary(survfit(plain))$surv, tolerance = 1e-9)
  expect_equal(concordance(ignored)$concordance, concordance(plain)$concordance)
  expect_equal(concordance(cox_fit_stream(with_offset))$concordance,
               concordance(offset_fit)$concordance)
  # Martingale residuals do not depend on the variance.
  written <- cox_residuals_stream(robust, file.path(dir, "res.arrows"))
  residual <- nanoarrow::convert_array_stream(nanoarrow::read_nanoarrow(written))$residual
  ord <- order(rows$time, decreasing = TRUE, method = "radix")
  expect_equal(residual, unname(residuals(plain))[ord], tolerance = 1e-9)
  written <- cox_residuals_stream(cox_fit_stream(with_offset), file.path(dir, "off-res.arrows"))
  residual <- nanoarrow::convert_array_stream(nanoarrow::read_nanoarrow(written))$residual
  expect_equal(residual, unname(residuals(offset_fit))[ord], tolerance = 1e-9)
  # Without cluster ids, there is no cluster to name.
  expect_false(any(grepl("cluster() terms",
                         utils::capture.output(summary(cox_fit_stream(with_offset, robust = TRUE))),
                         fixed = TRUE)))
})

test_that("start-stop files give the robust variance of cox_fit() and coxph()", {
  heart <- counting_heart()
  heart$transplant <- as.double(heart$transplant == "1")
  cgd <- counting_cgd()
  cgd$rifn <- as.double(cgd$treat == "rIFN-g")
  cgd$female <- as.double(cgd$sex == "female")
  # Covariates far from zero, large linear predictors for the early leavers,
  # many tied stop and start times.
  set.seed(17)
  far <- data.frame(start = sample(0:6, 300, replace = TRUE))
  far$stop <- far$start + sample(1:4, 300, replace = TRUE)
  far$status <- stats::rbinom(300, 1, 0.5)
  far$far <- stats::rnorm(300) + 1e6
  far$big <- ifelse(far$stop < 4, stats::rnorm(300, 10, 1), stats::rnorm(300))
  far$w <- round(stats::runif(300, 0.2, 3), 2)
  far$id <- sample(rep(1:100, 3))
  # Long follow-up with later entries at much higher risk, split into
  # intervals: the pieces of a row add up to the row's own residual, so the
  # unsplit rows are an oracle too.
  set.seed(5)
  long <- data.frame(time = 1e9 + cumsum(stats::rexp(400, 1e-3)),
                     status = stats::rbinom(400, 1, 0.9),
                     year = 2000 + 10 * (400:1) / 400 + stats::rnorm(400, sd = 0.3),
                     dose = 1e6 + stats::rnorm(400, sd = 50),
                     id = sample(rep(1:100, 4)))
  calendar <- calendar_rows()
  Surv <- survival::Surv
  pieces <- survival::survSplit(Surv(time, status) ~ ., data = long,
                                cut = 1e9 + c(5e4, 1e5, 2e5, 3e5), start = "tstart")

  cases <- list(
    list(data = cgd, start = "tstart", time = "tstop", status = "status",
         covariates = c("rifn", "age", "female", "steroids"), strata = "hos.cat",
         cluster = "id", ties = "efron", batch_rows = 16),
    # Months: many tied times, batches cut inside tie groups.
    list(data = cgd, start = "day_start", time = "day", status = "status",
         covariates = c("rifn", "age", "propylac"), weights = "w_int", cluster = "id",
         ties = "breslow", batch_rows = 3),
    # Subjects with a transplant have rows in both strata: their clusters
    # span them.
    list(data = heart, start = "start", time = "stop", status = "event",
         covariates = c("age", "year", "surgery"), strata = "transplant",
         weights = "w_frac", offset = "off", cluster = "id", ties = "efron",
         batch_rows = 5),
    list(data = heart, start = "start", time = "stop", status = "event",
         covariates = c("age", "surgery", "transplant"), cluster = "id", offset = "off",
         ties = "breslow", robust = TRUE, batch_rows = 7),
    list(data = far, start = "start", time = "stop", status = "status",
         covariates = c("far", "big"), weights = "w", cluster = "id", ties = "efron",
         batch_rows = 1),
    # Fractional weights ask for the robust variance, each row its own cluster.
    list(data = far, start = "start", time = "stop", status = "status",
         covariates = c("far", "big"), weights = "w", ties = "breslow", batch_rows = 2),
    list(data = calendar, start = "start", time = "stop", status = "status",
         covariates = c("year", "dose"), cluster = "id", ties = "efron", batch_rows = 100),
    list(data = pieces, start = "tstart", time = "time", status = "status",
         covariates = c("year", "dose"), cluster = "id", ties = "efron", batch_rows = 150)
  )
  dir <- local_dir()
  for (case in cases) {
    info <- paste(case$start, case$ties, case$strata, case$weights, case$cluster,
                  case$batch_rows)
    terms <- c(case$covariates,
               if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
               if (!is.null(case$strata)) sprintf("strata(%s)", case$strata),
               if (!is.null(case$cluster)) sprintf("cluster(%s)", case$cluster))
    formula <- stats::reformulate(
      terms, sprintf("Surv(%s, %s, %s)", case$start, case$time, case$status))
    pair <- robust_pair(formula, case$data, case$weights, ties = case$ties,
                        robust = case$robust)
    path <- cox_write_arrow(case$data, file.path(dir, "ss.arrows"), case$time, case$status,
                            covariates = case$covariates, start = case$start,
                            strata = case$strata, weights = case$weights,
                            offset = case$offset, cluster = case$cluster,
                            batch_rows = case$batch_rows)
    stream <- cox_fit_stream(path, ties = case$ties, robust = case$robust, progress = FALSE)
    expect_false(is.null(stream$naive.var), info = info)
    expect_same_robust(stream, pair$ours, 1e-9, info = info)
    expect_same_robust(stream, pair$theirs, 1e-7, info = info)
    expect_equal(summary(stream)$robscore, summary(pair$theirs)$robscore,
                 tolerance = 1e-7, info = info)
    # Times compared as stored, as coxph's own summary compares them.
    expect_equal(summary(stream)$concordance, summary(pair$theirs)$concordance,
                 tolerance = 1e-7, info = info)
    expect_equal(unname(summary(stream)$coefficients),
                 unname(summary(pair$theirs)$coefficients), tolerance = 1e-7, info = info)
  }
  whole <- robust_pair(Surv(time, status) ~ year + dose + cluster(id), long)$theirs
  expect_same_robust(stream, whole, 1e-7)
  # As in memory: without cluster ids, a row is not a subject.
  path <- cox_write_arrow(heart, file.path(dir, "rows.arrows"), "stop", "event",
                          covariates = "age", start = "start")
  expect_error(cox_fit_stream(path, robust = TRUE, progress = FALSE),
               "`robust` = TRUE with start-stop data needs a cluster id column naming each subject's rows",
               fixed = TRUE)
})
