# Post-fit methods of fits over streams against coxph and the in-memory fit.

lung_stream_case <- function() {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$sex <- rows$sex - 1
  list(rows = rows,
       ref = coxph_efron(Surv(time, status) ~ age + sex + ph.ecog, rows,
                         model = TRUE, x = TRUE))
}

test_that("predictions of a fit over streams equal coxph's, without reading the source", {
  case <- lung_stream_case()
  dir <- local_dir()
  path <- cox_write_arrow(case$rows, file.path(dir, "lung.arrows"), "time", "status",
                          covariates = c("age", "sex", "ph.ecog"))
  fit <- cox_fit_stream(path)
  unlink(path)
  newdata <- data.frame(age = c(50, 70, 61), sex = c(0, 1, 1), ph.ecog = c(0, 2, 1),
                        row.names = c("a", "b", "c"))
  for (type in c("lp", "risk")) {
    for (reference in c("sample", "zero")) {
      expect_equal(predict(fit, newdata, type = type, se.fit = TRUE, reference = reference),
                   predict(case$ref, newdata, type = type, se.fit = TRUE,
                           reference = reference),
                   tolerance = 1e-9, info = paste(type, reference))
    }
  }
  expect_error(predict(fit), "predict() on a fit over streams needs `newdata`", fixed = TRUE)
  expect_error(predict(fit, newdata["age"]),
               "`newdata` must have the fit's covariate columns; missing: sex, ph.ecog",
               fixed = TRUE)
})
