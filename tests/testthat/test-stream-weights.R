# Case weights, offsets and Breslow's ties through files, against the
# in-memory fit (itself checked against coxph).

weighted_rows <- function() {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "ph.ecog", "sex", "wt.loss")])
  rows$w <- rep(c(1, 2, 3), length.out = nrow(rows))
  rows$off <- rows$wt.loss / 50
  rows
}

test_that("weights, offsets and Breslow's ties fit over files as in memory", {
  rows <- weighted_rows()
  dir <- local_dir()
  cases <- list(
    list(ties = "efron", weights = "w", offset = NULL, strata = NULL),
    list(ties = "breslow", weights = NULL, offset = NULL, strata = "sex"),
    list(ties = "efron", weights = NULL, offset = "off", strata = "sex"),
    list(ties = "breslow", weights = "w", offset = "off", strata = "sex")
  )
  for (case in cases) {
    info <- paste(case$ties, case$weights, case$offset, case$strata)
    terms <- c("age", "ph.ecog", if (!is.null(case$offset)) "offset(off)",
               if (!is.null(case$strata)) "strata(sex)")
    formula <- stats::reformulate(terms, "Surv(time, status)")
    memory <- if (is.null(case$weights)) {
      cox_fit(formula, data = rows, ties = case$ties)
    } else {
      cox_fit(formula, data = rows, ties = case$ties, weights = w)
    }
    paths <- cox_write_arrow(rows, file.path(dir, "w.arrows"), "time", "status",
                             covariates = c("age", "ph.ecog"), strata = case$strata,
                             weights = case$weights, offset = case$offset,
                             batch_rows = 25)
    stream <- cox_fit_stream(paths, ties = case$ties)
    expect_equal(coef(stream), coef(memory), tolerance = 1e-9, info = info)
    expect_equal(stream$var, memory$var, tolerance = 1e-9, ignore_attr = TRUE, info = info)
    expect_equal(stream$loglik, memory$loglik, tolerance = 1e-10, info = info)
    expect_equal(stream$means, memory$means, tolerance = 1e-10, ignore_attr = TRUE,
                 info = info)
    expect_equal(c(stream$n, stream$nevent), c(memory$n, memory$nevent), info = info)
    expect_identical(stream$method, case$ties)
    one <- cox_eval_stream(paths, coef(memory), ties = case$ties)
    expect_equal(one$loglik, memory$loglik[2], tolerance = 1e-10, info = info)
  }
})

test_that("weighted and offset sources are refused where they would give other numbers", {
  rows <- weighted_rows()
  dir <- local_dir()
  weighted <- cox_write_arrow(rows, file.path(dir, "w.arrows"), "time", "status",
                              covariates = c("age", "ph.ecog"), weights = "w",
                              offset = "off")
  fit <- cox_fit_stream(weighted)
  # A file whose metadata names a weight column that holds a zero.
  zero <- file.path(dir, "zero.arrows")
  typed <- data.frame(time = c(3, 2, 1), status = c(1L, 0L, 1L), x = c(1, 2, 3),
                      w = c(1, 0, 2))
  schema <- nanoarrow::nanoarrow_schema_modify(
    nanoarrow::infer_nanoarrow_schema(typed),
    list(metadata = list(mirrowfen.roles = "time,status,covariate,weights")))
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(
    list(nanoarrow::as_nanoarrow_array(typed, schema = schema)), schema), zero)
  muddled <- file.path(dir, "muddled.arrows")
  schema$metadata <- list(mirrowfen.roles = "time,weights,covariate,status")
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(
    list(nanoarrow::as_nanoarrow_array(typed, schema = schema)), schema), muddled)
  refusals <- list(
    list(quote(cox_fit_stream(zero)),
         "row 2: case weight 0 in column `w`: weights must be positive and finite"),
    list(quote(cox_fit_stream(muddled)),
         "must be time, status, the covariates, then optionally weights, offset and cluster"),
    list(quote(predict(fit, newdata = rows[1:2, ])),
         "predict() is not available for fits over streams with an offset (column `off`)"),
    list(quote(cox_write_arrow(rows, file.path(dir, "n.arrows"), "time", "status",
                               covariates = "age", weights = -rows$w)),
         "`weights` must be positive and finite")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE,
                 info = deparse(refusal[[1]]))
  }
})
