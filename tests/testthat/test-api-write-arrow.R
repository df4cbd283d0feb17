read_back <- function(path) {
  stream <- nanoarrow::read_nanoarrow(path)
  on.exit(stream$release())
  schema <- stream$get_schema()
  batches <- list()
  while (!is.null(batch <- stream$get_next())) {
    batches[[length(batches) + 1L]] <- nanoarrow::convert_array(batch)
  }
  list(formats = vapply(schema$children, function(child) child$format, ""),
       batch_rows = vapply(batches, nrow, 1L), data = do.call(rbind, batches))
}

test_that("cox_write_arrow() writes sorted, typed, complete batches", {
  lung <- survival::lung
  path <- tempfile(fileext = ".arrows")
  on.exit(unlink(path))
  expect_message(
    written <- cox_write_arrow(lung, path, time = "time", status = lung$status == 2,
                               covariates = c("age", "ph.ecog", "wt.loss"),
                               batch_rows = 50),
    "cox_write_arrow(): dropped 15 row(s) with missing values", fixed = TRUE)
  expect_identical(written, path)
  back <- read_back(path)
  expect_identical(unname(back$formats), c("g", "i", "g", "g", "g"))
  expect_identical(names(back$data), c("time", "status", "age", "ph.ecog", "wt.loss"))
  expect_identical(back$batch_rows, c(50L, 50L, 50L, 50L, 13L))
  kept <- lung[complete.cases(lung[c("age", "ph.ecog", "wt.loss")]), ]
  kept <- kept[order(kept$time, decreasing = TRUE, method = "radix"), ]
  expect_identical(back$data$time, as.double(kept$time))
  expect_identical(back$data$status, as.integer(kept$status == 2))
  expect_identical(back$data$wt.loss, as.double(kept$wt.loss))
})

test_that("cox_write_arrow() writes one file per stratum and takes a model matrix", {
  lung <- na.omit(survival::lung[c("time", "status", "age", "ph.ecog", "sex")])
  x <- model.matrix(~ age + factor(ph.ecog), lung)[, -1]
  path <- tempfile(fileext = ".arrows")
  paths <- cox_write_arrow(lung, path, "time", lung$status - 1, covariates = x,
                           strata = "sex")
  on.exit(unlink(unlist(paths)))
  expect_named(paths, c("1", "2"))
  expect_identical(unlist(paths, use.names = FALSE),
                   paste0(sub("\\.arrows$", "", path), c("-1.arrows", "-2.arrows")))
  women <- read_back(paths[["2"]])$data
  expect_identical(nrow(women), sum(lung$sex == 2))
  expect_identical(names(women), c("time", "status", colnames(x)))
  expect_false(is.unsorted(rev(women$time)))
})

test_that("cox_write_arrow() checks its arguments", {
  lung <- survival::lung
  path <- tempfile(fileext = ".arrows")
  refusals <- list(
    list(quote(cox_write_arrow(as.list(lung), path, "time", "status")),
         "`data` must be a data frame"),
    list(quote(cox_write_arrow(lung, path, "days", "status")),
         "`time`: no column \"days\" in `data`"),
    list(quote(cox_write_arrow(lung, path, "time", "status", "age")),
         "`status` must hold 0 (censored) or 1 (event)"),
    list(quote(cox_write_arrow(lung, path, "time", lung$status[-1] == 2, "age")),
         "`status` must be a column name of `data` or a vector with one element per row (got 227, expected 228)"),
    list(quote(cox_write_arrow(transform(lung, g = factor(sex)), path, "time",
                               lung$status == 2, "g")),
         "`covariates` must be numeric or logical columns; expand factors first (e.g. with model.matrix()): g"),
    list(quote(cox_write_arrow(lung, file.path(path, "x.arrows"), "time", "status")),
         "`path`: folder does not exist: "),
    list(quote(cox_write_arrow(lung, path, "time", lung$status == 2, "age",
                               batch_rows = 1.5)),
         "`batch_rows` must be a single positive whole number")
  )
  for (refusal in refusals) {
    expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
  }
  expect_false(file.exists(path))
})
