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

test_that("fits split by a stratum column label their strata as coxph does", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex")])
  rows$site <- c("north", "south")[rows$sex]
  dir <- local_dir()
  path <- file.path(dir, "unsorted.arrows")
  nanoarrow::write_nanoarrow(rows, path)
  Surv <- survival::Surv
  strata <- survival::strata
  refs <- list(sex = survival::coxph(Surv(time, status) ~ age + strata(sex), data = rows),
               site = survival::coxph(Surv(time, status) ~ age + strata(site), data = rows))
  for (column in names(refs)) {
    ref <- refs[[column]]
    for (source in list(rows, path)) {
      fit <- suppressMessages(cox_fit_stream(source, time = "time", status = "status",
                                             covariates = "age", strata = column))
      expect_identical(names(survfit(fit)$strata), names(survfit(ref)$strata),
                       info = paste(column, class(source)))
    }
  }
})

test_that("curves, baseline hazards and concordance of fits over files equal the in-memory ones", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$time <- ceiling(rows$time / 30)  # many ties
  dir <- local_dir()
  cases <- list(
    plain = list(
      memory = cox_fit(Surv(time, status) ~ age + ph.ecog, data = rows),
      stream = cox_fit_stream(cox_write_arrow(rows, file.path(dir, "a.arrows"), "time",
                                              "status", covariates = c("age", "ph.ecog"),
                                              batch_rows = 40))),
    strata = list(
      memory = cox_fit(Surv(time, status) ~ age + ph.ecog + strata(sex), data = rows),
      stream = cox_fit_stream(cox_write_arrow(rows, file.path(dir, "b.arrows"), "time",
                                              "status", covariates = c("age", "ph.ecog"),
                                              strata = "sex", batch_rows = 40)))
  )
  newdata <- data.frame(age = c(50, 70), ph.ecog = c(0, 2))
  for (name in names(cases)) {
    memory <- cases[[name]]$memory
    stream <- cases[[name]]$stream
    for (curves in list(list(survfit(stream), survfit(memory)),
                        list(survfit(stream, newdata = newdata),
                             survfit(memory, newdata = newdata)))) {
      for (part in c("time", "n.risk", "n.event", "n.censor", "surv", "cumhaz",
                     "std.err", "lower", "upper")) {
        expect_equal(curves[[1]][[part]], curves[[2]][[part]], tolerance = 1e-9,
                     ignore_attr = TRUE, info = paste(name, part))
      }
      expect_equal(unname(curves[[1]]$strata), unname(curves[[2]]$strata))
    }
    expect_equal(cox_basehaz(stream, centered = FALSE)$hazard,
                 cox_basehaz(memory, centered = FALSE)$hazard, tolerance = 1e-9)
    found <- concordance(stream)
    expected <- concordance(memory)
    expect_equal(found$concordance, expected$concordance, tolerance = 1e-12, info = name)
    expect_equal(found$var, expected$var, tolerance = 1e-10, info = name)
    expect_equal(unname(found$count), unname(expected$count), info = name)
  }

  # A source that can't be read again is named, not read short.
  path <- cox_write_arrow(rows, file.path(dir, "gone.arrows"), "time", "status",
                          covariates = c("age", "ph.ecog"))
  fit <- cox_fit_stream(path)
  file.remove(path)
  expect_error(survfit(fit), "file not found", fixed = TRUE)
  sorted <- rows[order(rows$time, decreasing = TRUE), c("time", "status", "age")]
  changed <- FALSE
  changing <- function() {
    nanoarrow::as_nanoarrow_array_stream(if (changed) sorted[-1, ] else sorted)
  }
  fit <- cox_fit_stream(changing)
  changed <- TRUE
  expect_error(concordance(fit), "`source` gave other rows than in the first pass",
               fixed = TRUE)
})

test_that("residuals of fits over files are written row for row as residuals() gives them", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$time <- ceiling(rows$time / 30)
  dir <- local_dir()
  for (stratified in c(FALSE, TRUE)) {
    memory <- if (stratified) {
      cox_fit(Surv(time, status) ~ age + ph.ecog + strata(sex), data = rows)
    } else {
      cox_fit(Surv(time, status) ~ age + ph.ecog, data = rows)
    }
    paths <- cox_write_arrow(rows, file.path(dir, "r.arrows"), "time", "status",
                             covariates = c("age", "ph.ecog"),
                             strata = if (stratified) "sex", batch_rows = 30)
    fit <- cox_fit_stream(paths)
    # The files hold the rows by stratum, then by decreasing time (ties in
    # data order).
    key <- if (stratified) rows$sex else rep(1, nrow(rows))
    order_written <- order(key, -rows$time, method = "radix")
    for (type in c("martingale", "deviance")) {
      out <- cox_residuals_stream(fit, file.path(dir, "res.arrows"), type = type,
                                  batch_rows = 50)
      written <- as.data.frame(nanoarrow::read_nanoarrow(out))
      expect_equal(written$time, rows$time[order_written])
      expect_equal(written$residual, unname(residuals(memory, type = type))[order_written],
                   tolerance = 1e-9, info = paste(stratified, type))
    }
  }
  expect_error(cox_residuals_stream(memory, file.path(dir, "s.arrows")),
               "for fits made by cox_fit() use residuals()", fixed = TRUE)
  expect_error(cox_residuals_stream(fit, file.path(dir, "s.arrows"), type = "partial"),
               "`type` = \"partial\" is not supported", fixed = TRUE)
})

test_that("score and Schoenfeld residuals of a data frame fit come in its order, as coxph's", {
  rows <- lung_rows()[c("time", "status", "age", "ph.ecog", "wt.loss")]
  rows$time <- ceiling(rows$time / 30)
  coxph_fit <- survival::coxph(survival::Surv(time, status) ~ age + ph.ecog + wt.loss, data = rows,
                               na.action = na.exclude, ties = "efron",
                               control = survival::coxph.control(timefix = FALSE))
  fit <- suppressMessages(cox_fit_stream(rows, batch_rows = 20))
  dir <- local_dir()
  for (type in c("score", "dfbeta", "dfbetas", "schoenfeld", "scaledsch")) {
    out <- cox_residuals_stream(fit, file.path(dir, "res.arrows"), type = type,
                                batch_rows = 40)
    file <- as.data.frame(nanoarrow::read_nanoarrow(out))
    expected <- residuals(coxph_fit, type = type)
    if (type %in% c("schoenfeld", "scaledsch")) {
      expect_equal(file$time, as.double(rownames(expected)), info = type)
    } else {
      # One row per row of the data, NA where a row was left out.
      expect_equal(file$time, rows$time, info = type)
      expect_equal(file$status, rows$status, info = type)
    }
    expect_equal(as.matrix(file[c("age", "ph.ecog", "wt.loss")]), expected,
                 tolerance = 1e-7, ignore_attr = TRUE, info = type)
  }
})

test_that("a residual file is written whole or not at all", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "ph.ecog")])
  sorted <- rows[order(rows$time, decreasing = TRUE), ]
  calls <- 0
  change_at <- Inf
  # Gives other rows from call `change_at` on.
  changing <- function() {
    calls <<- calls + 1
    nanoarrow::as_nanoarrow_array_stream(if (calls >= change_at) sorted[-1, ] else sorted)
  }
  fit <- cox_fit_stream(changing)
  dir <- local_dir()
  path <- file.path(dir, "res.arrows")
  for (type in c("score", "schoenfeld")) {
    # The recording pass reads the rows as fitted; the pass that writes them
    # does not.
    change_at <- calls + 2
    expect_error(cox_residuals_stream(fit, path, type = type),
                 "not the time of the pass before", fixed = TRUE)
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  }
})
