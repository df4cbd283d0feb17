# The methods after a fit over files, for weighted, offset, Breslow, robust
# and start-stop models, against the same model fitted in memory (itself
# checked against coxph in test-postmodels.R). Times in months give many
# ties cut by the small batches; some covariates are far from zero.
Surv <- survival::Surv

stream_post_lung <- function() {
  lung <- weighted_lung()
  lung$far_age <- lung$age + 1e5
  lung <- lung[stats::complete.cases(lung[c("ph.ecog", "inst", "karno_offset")]), ]
  lung$status <- lung$status - 1
  lung
}

stream_post_cases <- function() {
  lung <- stream_post_lung()
  heart <- counting_heart()
  heart$transplant <- as.double(heart$transplant == "1")
  heart$far_year <- heart$year + 1e6
  cgd <- counting_cgd()
  cgd$rifn <- as.double(cgd$treat == "rIFN-g")
  cgd$female <- as.double(cgd$sex == "female")
  list(
    weights_int = list(data = lung, time = "month", covariates = c("age", "ph.ecog"),
                       strata = "sex", weights = "w_int", batch_rows = 7),
    weights_frac = list(data = lung, time = "time", covariates = c("age", "ph.ecog"),
                        weights = "w_frac", batch_rows = 11),
    offset = list(data = lung, time = "time", covariates = "age", strata = "sex",
                  offset = "karno_offset", batch_rows = 13),
    offset_weights = list(data = lung, time = "month", covariates = c("far_age", "ph.ecog"),
                          weights = "w_int", offset = "karno_offset", batch_rows = 3,
                          via = "function"),
    breslow = list(data = lung, time = "month", covariates = c("age", "ph.ecog"),
                   strata = "sex", ties = "breslow", batch_rows = 5),
    breslow_weights = list(data = lung, time = "month", covariates = c("far_age", "ph.ecog"),
                           weights = "w_frac", offset = "karno_offset", ties = "breslow",
                           batch_rows = 4, via = "cluster"),
    robust = list(data = lung, time = "month", covariates = c("age", "sex"), robust = TRUE,
                  batch_rows = 9),
    cluster = list(data = lung, time = "month", covariates = c("far_age", "ph.ecog"),
                   cluster = "inst", weights = "w_int", batch_rows = 6),
    heart = list(data = heart, start = "start", time = "stop", status = "event",
                 covariates = c("age", "surgery", "transplant"), batch_rows = 7),
    heart_weights = list(data = heart, start = "start", time = "stop", status = "event",
                         covariates = c("age", "transplant"), weights = "w_int",
                         offset = "off", ties = "breslow", batch_rows = 5),
    heart_far = list(data = heart, start = "start", time = "stop", status = "event",
                     covariates = c("far_year", "surgery"), weights = "w_int",
                     offset = "off", batch_rows = 1),
    cgd_months = list(data = cgd, start = "day_start", time = "day", status = "status",
                      covariates = c("rifn", "age"), strata = "female",
                      weights = "w_int", batch_rows = 3)
  )
}

# The in-memory fit of a case and the fit over the files written from it:
# read as files, by a function that opens them, or as partitions on `cl`.
stream_post_pair <- function(case, dir, cl = NULL) {
  status <- if (is.null(case$status)) "status" else case$status
  ties <- if (is.null(case$ties)) "efron" else case$ties
  response <- if (is.null(case$start)) sprintf("Surv(%s, %s)", case$time, status) else
    sprintf("Surv(%s, %s, %s)", case$start, case$time, status)
  terms <- c(case$covariates,
             if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
             if (!is.null(case$strata)) sprintf("strata(%s)", case$strata),
             if (!is.null(case$cluster)) sprintf("cluster(%s)", case$cluster))
  formula <- stats::reformulate(terms, response)
  data <- case$data
  memory <- eval(bquote(cox_fit(.(formula), data = data, ties = .(ties),
                                weights = .(if (!is.null(case$weights)) as.name(case$weights)),
                                robust = .(if (isTRUE(case$robust)) TRUE))))
  paths <- cox_write_arrow(data, file.path(dir, "case.arrows"), case$time, status,
                           covariates = case$covariates, start = case$start,
                           strata = case$strata, weights = case$weights,
                           offset = case$offset, cluster = case$cluster,
                           batch_rows = case$batch_rows,
                           partitions = if (identical(case$via, "cluster")) 3)
  source <- if (identical(case$via, "function")) function() nanoarrow::read_nanoarrow(paths) else
    paths
  stream <- cox_fit_stream(source, ties = ties, robust = if (isTRUE(case$robust)) TRUE,
                           progress = FALSE,
                           cluster = if (identical(case$via, "cluster")) cl)
  # The rows as the files hold them: by stratum, then by decreasing time.
  key <- if (is.null(case$strata)) rep(1, nrow(data)) else data[[case$strata]]
  list(memory = memory, stream = stream,
       written = order(key, -data[[case$time]], method = "radix"))
}

# The per-row and per-event residual files of `stream` against residuals()
# of the in-memory fit: rows in the files' order (`written`), events as
# residuals() orders them; weighted as residuals() weights them by default,
# and score residuals times the case weights too.
expect_stream_residual_matrices <- function(memory, stream, written, dir, name) {
  kinds <- list(list("score"), list("score", TRUE), list("dfbeta"), list("dfbetas"),
                list("schoenfeld"), list("scaledsch"), list("martingale", TRUE))
  covariates <- names(coef(memory))
  for (kind in kinds) {
    type <- kind[[1L]]
    weighted <- if (length(kind) > 1L) kind[[2L]] else type %in% c("dfbeta", "dfbetas")
    label <- paste(name, type, weighted)
    out <- cox_residuals_stream(stream, file.path(dir, "matrix.arrows"), type = type,
                                batch_rows = 17, weighted = weighted)
    file <- as.data.frame(nanoarrow::read_nanoarrow(out))
    expected <- as.matrix(residuals(memory, type = type, weighted = weighted))
    if (type %in% c("schoenfeld", "scaledsch")) {
      expect_equal(file$time, as.double(rownames(expected)), info = label)
      counts <- attr(expected, "strata")
      if (!is.null(counts)) {
        expect_equal(tabulate(file$stratum, length(counts)), as.vector(counts), info = label)
      }
    } else {
      expected <- expected[written, , drop = FALSE]
    }
    found <- as.matrix(file[if (type == "martingale") "residual" else covariates])
    expect_equal(found, expected, tolerance = 1e-9, ignore_attr = TRUE, info = label)
  }
}

test_that("curves, hazards, concordance and residuals over files equal the in-memory ones", {
  dir <- local_dir()
  cl <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parts <- c("time", "n.risk", "n.event", "n.censor", "surv", "cumhaz", "std.err")
  for (name in names(cases <- stream_post_cases())) {
    case <- cases[[name]]
    pair <- stream_post_pair(case, dir, cl)
    memory <- pair$memory
    stream <- pair$stream
    expect_equal(coef(stream), coef(memory), tolerance = 1e-9, info = name)
    expect_equal(stream$var, memory$var, tolerance = 1e-8, ignore_attr = TRUE, info = name)
    newdata <- case$data[c(2, 5, 9), c(case$covariates, case$offset), drop = FALSE]
    if (!is.null(case$offset)) newdata[[case$offset]] <- c(-0.4, 0, 0.7)
    ctypes <- if (identical(case$ties, "breslow")) 1 else 1:2
    curves <- c(lapply(ctypes, function(ctype) {
      list(survfit(stream, ctype = ctype), survfit(memory, ctype = ctype))
    }), list(list(survfit(stream, newdata = newdata), survfit(memory, newdata = newdata))))
    for (k in seq_along(curves)) {
      for (part in parts) {
        expect_equal(curves[[k]][[1]][[part]], curves[[k]][[2]][[part]], tolerance = 1e-9,
                     ignore_attr = TRUE, info = paste(name, k, part))
      }
      expect_equal(unname(curves[[k]][[1]]$strata), unname(curves[[k]][[2]]$strata),
                   info = name)
    }
    for (centered in c(TRUE, FALSE)) {
      expect_equal(cox_basehaz(stream, centered)$hazard, cox_basehaz(memory, centered)$hazard,
                   tolerance = 1e-9, info = paste(name, centered))
    }
    if (is.null(case$offset)) {
      # Whole rows: the in-memory fit finds its strata there.
      rows <- case$data[c(2, 5, 9), ]
      for (type in c("lp", "risk")) {
        expect_equal(predict(stream, rows, type = type, se.fit = TRUE, reference = "sample"),
                     predict(memory, rows, type = type, se.fit = TRUE, reference = "sample"),
                     tolerance = 1e-9, ignore_attr = TRUE, info = paste(name, type))
      }
      if (is.null(case$strata)) {
        expect_equal(augment(stream, newdata = rows), augment(memory, newdata = rows),
                     tolerance = 1e-9, info = name)
      }
    }
    expect_equal(glance(stream), glance(memory), tolerance = 1e-9, info = name)
    found <- concordance(stream)
    expected <- concordance(memory)
    expect_equal(found$concordance, expected$concordance, tolerance = 1e-12, info = name)
    expect_equal(found$var, expected$var, tolerance = 1e-10, info = name)
    expect_equal(unname(found$count), unname(expected$count), info = name)
    for (type in c("martingale", "deviance")) {
      out <- cox_residuals_stream(stream, file.path(dir, "res.arrows"), type = type,
                                  batch_rows = 50)
      written <- as.data.frame(nanoarrow::read_nanoarrow(out))
      expect_equal(written$time, case$data[[case$time]][pair$written], info = name)
      expect_equal(written$residual, unname(residuals(memory, type = type))[pair$written],
                   tolerance = 1e-9, info = paste(name, type))
    }
    expect_stream_residual_matrices(memory, stream, pair$written, dir, name)
  }
})

test_that("summary() of fits over files shows the concordance unless asked not to read the source", {
  dir <- local_dir()
  cases <- stream_post_cases()
  for (name in c("weights_int", "cluster", "heart_weights")) {
    pair <- stream_post_pair(cases[[name]], dir)
    expect_equal(summary(pair$stream)$concordance, summary(pair$memory)$concordance,
                 tolerance = 1e-10, info = name)
  }
  shown <- utils::capture.output(summary(pair$stream))
  expect_identical(grep("Concordance", shown, value = TRUE),
                   grep("Concordance", utils::capture.output(summary(pair$memory)),
                        value = TRUE))
  unlink(file.path(dir, "case.arrows"))
  expect_null(summary(pair$stream, concordance = FALSE)$concordance)
  expect_error(summary(pair$stream), "use `concordance` = FALSE to leave it out", fixed = TRUE)
})

test_that("curves of fits over files with offsets need new rows' offsets", {
  dir <- local_dir()
  pair <- stream_post_pair(stream_post_cases()$offset, dir)
  expect_error(survfit(pair$stream, newdata = data.frame(age = 60)),
               "`newdata` must have the fit's offset column `karno_offset`", fixed = TRUE)
  expect_error(survfit(pair$stream, newdata = data.frame(age = 60, karno_offset = NA)),
               "`newdata` column `karno_offset` (the offset) must hold finite numbers",
               fixed = TRUE)
})

test_that("anova() of one fit over files refits its covariates in turn as in memory", {
  dir <- local_dir()
  cases <- stream_post_cases()
  for (name in c("offset", "breslow", "heart", "cgd_months")) {
    case <- cases[[name]]
    case$weights <- NULL
    pair <- stream_post_pair(case, dir)
    expect_equal(anova(pair$stream), anova(pair$memory), tolerance = 1e-9, info = name)
  }
  pair <- stream_post_pair(cases$weights_int, dir)
  expect_error(anova(pair$stream), "anova() of a single fit with case weights is not available",
               fixed = TRUE)
  pair <- stream_post_pair(cases$robust, dir)
  expect_error(anova(pair$stream), "anova() is not available for fits with a robust variance",
               fixed = TRUE)
})

# Every piece of two cox.zph results; strata by position (stream fits name
# them by value only).
expect_same_zph <- function(found, expected, label) {
  for (part in c("table", "x", "time", "y", "var", "transform")) {
    expect_equal(found[[part]], expected[[part]], tolerance = 1e-9, info = paste(label, part))
  }
  expect_equal(as.integer(found$strata), as.integer(expected$strata), info = label)
}

test_that("cox_zph() of fits over files equals the in-memory test", {
  dir <- local_dir()
  cl <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  cases <- stream_post_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    pair <- stream_post_pair(case, dir, cl)
    # The rows at risk of a stratum of start-stop rows are known at its own
    # times only, and the Kaplan-Meier transform pools the strata.
    pooled_km <- !is.null(case$start) && !is.null(case$strata)
    transform <- if (pooled_km) "rank" else "km"
    expect_same_zph(cox_zph(pair$stream, transform), cox_zph(pair$memory, transform), name)
    if (pooled_km) {
      expect_error(cox_zph(pair$stream), "`transform` = \"km\" is not available for stratified start-stop fits over streams",
                   fixed = TRUE)
    }
  }
  pair <- stream_post_pair(cases$breslow, dir)
  strata <- survival::strata
  theirs <- survival::coxph(Surv(month, status) ~ age + ph.ecog + strata(sex),
                            data = cases$breslow$data, ties = "breslow",
                            control = survival::coxph.control(timefix = FALSE))
  found <- cox_zph(pair$stream)
  expected <- survival::cox.zph(theirs)
  for (part in c("table", "x", "time", "y", "var")) {
    expect_equal(found[[part]], expected[[part]], tolerance = 1e-7, ignore_attr = TRUE,
                 info = part)
  }
  expect_equal(unclass(anova(pair$stream))[1:4], unclass(anova(theirs))[1:4],
               tolerance = 1e-7)
  for (transform in list("rank", "identity", "log", sqrt)) {
    for (terms in c(TRUE, FALSE)) {
      expect_same_zph(cox_zph(pair$stream, transform, terms = terms, global = terms),
                      cox_zph(pair$memory, transform, terms = terms, global = terms),
                      paste(format(transform), terms))
    }
  }
})
