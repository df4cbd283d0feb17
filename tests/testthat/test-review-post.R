# Inputs found to break the methods after the fit while coxph's methods, or
# the in-memory fit, give the right answer.

test_that("anova() of a fit with a singular column warns only as the fit does, by the column's name", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex", "ph.ecog")])
  rows$age2 <- 2 * rows$age
  expect_warning(
    fit <- cox_fit(Surv(time, status) ~ age + age2 + sex + ph.ecog, data = rows),
    "variable age2 gets an NA coefficient", fixed = TRUE)
  ref <- coxph_efron(Surv(time, status) ~ age + age2 + sex + ph.ecog, rows,
                     model = TRUE, x = TRUE)
  # The nested refits would name the column after their own matrix ("x2").
  expect_no_warning(table <- anova(fit))
  expect_equal(as.matrix(table), as.matrix(anova(ref)), tolerance = 1e-8)
})

test_that("predict() and survfit() of a fit over streams apply `na.action` to newdata as the in-memory fit does", {
  rows <- na.omit(lung_rows()[c("time", "status", "age", "sex")])
  memory <- cox_fit(Surv(time, status) ~ age + sex, data = rows)
  stream <- cox_fit_stream(rows, progress = FALSE)
  newdata <- data.frame(age = c(50, NA, 70), sex = c(1, 2, 2),
                        row.names = c("a", "b", "c"))
  cases <- list(
    list(na.action = stats::na.omit, se.fit = TRUE),
    list(na.action = stats::na.exclude, se.fit = TRUE),
    list(na.action = stats::na.exclude, se.fit = FALSE),
    list(na.action = stats::na.pass, se.fit = TRUE)
  )
  for (case in cases) {
    info <- paste(deparse(case), collapse = "")
    expect_equal(
      predict(stream, newdata, type = "risk", se.fit = case$se.fit,
              reference = "sample", na.action = case$na.action),
      predict(memory, newdata, type = "risk", se.fit = case$se.fit,
              reference = "sample", na.action = case$na.action),
      tolerance = 1e-9, info = info)
  }
  expect_error(predict(stream, newdata, reference = "sample", na.action = stats::na.fail),
               "missing values in object", fixed = TRUE)
  # survfit() leaves out incomplete rows by default, as for in-memory fits.
  for (na_action in list(stats::na.omit, stats::na.exclude)) {
    found <- survfit(stream, newdata = newdata, na.action = na_action)
    expected <- survfit(memory, newdata = newdata, na.action = na_action)
    for (part in c("surv", "cumhaz", "std.err", "lower", "upper")) {
      expect_equal(found[[part]], expected[[part]], tolerance = 1e-9, info = part)
    }
    expect_identical(colnames(found$surv), c("a", "c"))
  }
  expect_equal(survfit(stream, newdata = newdata)$surv,
               survfit(memory, newdata = newdata)$surv, tolerance = 1e-9)
})

test_that("cox_residuals_stream() gives a data frame source's residuals row for row in its order", {
  rows <- lung_rows()[c("time", "status", "age", "sex", "ph.ecog")]
  rows <- rows[1:120, ]
  rows$sex <- rows$sex - 1
  # Incomplete rows are left out of the fit, as na.exclude leaves them.
  memory <- cox_fit(Surv(time, status) ~ age + sex + ph.ecog, data = rows,
                    na.action = na.exclude)
  groups <- split(rows, rows$sex)
  names(groups) <- c("male", "female")
  memory_strata <- cox_fit(Surv(time, status) ~ age + ph.ecog + strata(sex),
                           data = rows, na.action = na.exclude)
  dir <- local_dir()
  cases <- list(
    plain = list(source = rows, memory = memory,
                 order = seq_len(nrow(rows))),
    strata = list(source = lapply(groups, `[`, c("time", "status", "age", "ph.ecog")),
                  memory = memory_strata,
                  order = unlist(lapply(split(seq_len(nrow(rows)), rows$sex), identity)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- suppressMessages(cox_fit_stream(case$source, progress = FALSE))
    for (type in c("martingale", "deviance", "score", "dfbeta")) {
      out <- cox_residuals_stream(fit, file.path(dir, "res.arrows"), type = type)
      written <- as.data.frame(nanoarrow::read_nanoarrow(out))
      expect_identical(nrow(written), nrow(rows))
      expect_equal(written$time, as.double(rows$time[case$order]), info = name)
      values <- if (type %in% c("martingale", "deviance")) "residual" else
        names(coef(case$memory))
      expect_equal(as.matrix(written[values]),
                   as.matrix(residuals(case$memory, type = type))[case$order, ],
                   tolerance = 1e-9, ignore_attr = TRUE, info = paste(name, type))
    }
  }
})

test_that("score and dfbeta residuals equal coxph's when the linear predictors spread widely", {
  set.seed(1)
  rows <- data.frame(time = 1:40, status = rbinom(40, 1, 0.8))
  rows$x <- -rows$time / 2 + rnorm(40)
  fit <- cox_fit(Surv(time, status) ~ x, data = rows)
  ref <- coxph_efron(Surv(time, status) ~ x, rows, model = TRUE, x = TRUE)
  expect_gt(diff(range(ref$linear.predictors)), 30)
  for (type in c("score", "dfbeta", "dfbetas")) {
    expect_equal(residuals(fit, type = type), residuals(ref, type = type),
                 tolerance = 1e-8, info = type)
  }
})
