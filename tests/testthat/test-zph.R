test_that("cox_zph() equals cox.zph() for every transform and both term settings", {
  transforms <- list("km", "rank", "identity", "log", function(t) sqrt(t))
  parts <- c("table", "x", "time", "strata", "y", "var", "transform")
  for (name in names(pairs <- survival_pairs())) {
    pair <- pairs[[name]]
    for (transform in transforms) {
      # Times rounded to 30 days include 0, whose log is not finite.
      if (identical(transform, "log") && grepl("ties|many", name)) next
      for (terms in c(TRUE, FALSE)) {
        ours <- cox_zph(pair$ours, transform = transform, terms = terms)
        theirs <- survival::cox.zph(pair$theirs, transform = transform, terms = terms)
        expect_s3_class(ours, "cox.zph")
        expect_equal(unclass(ours)[parts], unclass(theirs)[parts], tolerance = 1e-7,
                     info = paste(name, terms))
      }
    }
    expect_equal(cox_zph(pair$ours, global = FALSE)$table,
                 survival::cox.zph(pair$theirs, global = FALSE)$table, tolerance = 1e-7)
  }
})

test_that("survival's print, plot and subset methods work on cox_zph()", {
  pair <- survival_pairs()$lung_strata
  ours <- cox_zph(pair$ours)
  expect_identical(capture.output(print(ours)),
                   capture.output(print(survival::cox.zph(pair$theirs))))
  expect_equal(ours[2]$y, survival::cox.zph(pair$theirs)[2]$y, tolerance = 1e-7)
  path <- tempfile(fileext = ".pdf")
  on.exit(unlink(path), add = TRUE)
  grDevices::pdf(path)
  expect_no_error(plot(ours[1]))
  grDevices::dev.off()
})

test_that("cox_zph() refuses bad arguments", {
  fit <- cox_fit(Surv(time, status) ~ age + sex, data = survival::lung)
  cases <- list(
    list(quote(cox_zph(fit, transform = "sqrt")), "`transform` must be \"km\""),
    list(quote(cox_zph(fit, transform = 2)), "`transform` must be \"km\""),
    list(quote(cox_zph(fit, transform = function(t) t[-1])),
         "`transform` must return one number per time (got 227 values, expected 228)"),
    list(quote(cox_zph(fit, transform = function(t) log(t - 5))),
         "`transform` gave missing or infinite values at event times"),
    list(quote(cox_zph(fit, terms = NA)), "`terms` must be TRUE or FALSE"),
    list(quote(cox_zph(fit, global = "yes")), "`global` must be TRUE or FALSE"),
    list(quote(cox_zph(list())), "`fit` must be a cox_fit object")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE)
  path <- cox_write_arrow(survival::lung, file.path(local_dir(), "zph.arrows"), "time",
                          status = survival::lung$status == 2, covariates = "age")
  stream_fit <- cox_fit_stream(path, progress = FALSE)
  unlink(path)
  expect_error(cox_zph(stream_fit), "file not found", fixed = TRUE)
})
