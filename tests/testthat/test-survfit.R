library(survival)

lung_coarse <- local({
  data <- survival::lung
  # Times rounded up to 30 days: few distinct times, many ties.
  data$time <- ceiling(data$time / 30) * 30
  data$ph.ecog[c(3, 9)] <- NA
  data
})

# Each case: a model, its data, and new rows (with the strata variables when
# the model has strata).
curve_cases <- list(
  lung_strata = list(
    formula = Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
    data = survival::lung,
    newdata = data.frame(age = c(50, 70, 61), ph.ecog = c(1, 2, 0),
                         sex = c(1, 2, 2), row.names = c("a", "b", "c"))),
  veteran = list(
    formula = Surv(time, status) ~ karno + celltype + trt,
    data = survival::veteran,
    newdata = data.frame(karno = c(30, 80), trt = c(1, 2),
                         celltype = c("squamous", "adeno"))),
  coarse_two_strata = list(
    formula = Surv(time, status) ~ age + ph.ecog + strata(sex, ph.karno > 80),
    data = lung_coarse,
    newdata = data.frame(age = c(60, 45, 70), ph.ecog = c(1, NA, 2),
                         sex = c(2, 1, 1), ph.karno = c(90, 60, 70)))
)

# Both fits find their data again from the call, as the methods need.
fit_pair <- function(case, na.action = na.omit) {
  data <- case$data
  formula <- case$formula
  environment(formula) <- environment()
  list(fit = cox_fit(formula, data = data, na.action = na.action),
       ref = coxph(formula, data = data, ties = "efron",
                   na.action = na.action,
                   control = coxph.control(timefix = FALSE)))
}

expect_same_curves <- function(ours, theirs) {
  expect_s3_class(ours, class(theirs), exact = TRUE)
  ours$call <- theirs$call <- NULL
  expect_equal(unclass(ours), unclass(theirs), tolerance = 1e-9)
}

test_that("survfit() gives survfit()'s curves for coxph at the means and for new rows", {
  for (case in curve_cases) {
    pair <- fit_pair(case)
    expect_same_curves(survfit(pair$fit), survfit(pair$ref))
    newdata <- case$newdata
    expect_same_curves(survfit(pair$fit, newdata = newdata),
                       survfit(pair$ref, newdata = newdata))
    expect_same_curves(survfit(pair$fit, newdata = newdata[nrow(newdata), ]),
                       survfit(pair$ref, newdata = newdata[nrow(newdata), ]))
    # Without the strata variables each row gets a curve in every stratum.
    covariates <- newdata[, setdiff(names(newdata), c("sex", "ph.karno")),
                          drop = FALSE]
    expect_same_curves(survfit(pair$fit, newdata = covariates),
                       survfit(pair$ref, newdata = covariates))
  }
})

test_that("survfit() options give survfit()'s results for coxph", {
  pair <- fit_pair(curve_cases$coarse_two_strata, na.action = na.exclude)
  newdata <- curve_cases$coarse_two_strata$newdata
  options <- list(
    list(conf.type = "log-log", conf.int = 0.8),
    list(conf.type = "plain", censor = FALSE),
    list(conf.type = "logit"),
    list(conf.type = "arcsin", conf.int = 0.9),
    list(conf.type = "none"),
    list(se.fit = FALSE, censor = FALSE),
    list(na.action = na.pass)
  )
  for (option in options) {
    for (nd in list(NULL, newdata, newdata[, c("age", "ph.ecog")])) {
      args <- if (is.null(nd)) option else c(list(newdata = nd), option)
      expect_same_curves(do.call(survfit, c(list(pair$fit), args)),
                         do.call(survfit, c(list(pair$ref), args)))
    }
  }
})

test_that("survival's print, summary and quantile read the curves as coxph's", {
  pair <- fit_pair(curve_cases$lung_strata)
  newdata <- curve_cases$lung_strata$newdata
  for (nd in list(NULL, newdata, newdata[, c("age", "ph.ecog")])) {
    ours <- if (is.null(nd)) survfit(pair$fit) else survfit(pair$fit, newdata = nd)
    theirs <- if (is.null(nd)) survfit(pair$ref) else survfit(pair$ref, newdata = nd)
    ours$call <- theirs$call <- NULL
    expect_identical(capture.output(print(ours)), capture.output(print(theirs)))
    expect_equal(quantile(ours), quantile(theirs), tolerance = 1e-9)
    expect_equal(summary(ours, times = c(90, 365))[c("surv", "std.err", "lower")],
                 summary(theirs, times = c(90, 365))[c("surv", "std.err", "lower")],
                 tolerance = 1e-9)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(survfit(pair$fit), conf.int = TRUE))
})

test_that("cox_basehaz() equals basehaz() for coxph", {
  for (case in curve_cases) {
    pair <- fit_pair(case)
    for (centered in c(TRUE, FALSE)) {
      expect_equal(cox_basehaz(pair$fit, centered = centered),
                   basehaz(pair$ref, centered = centered), tolerance = 1e-9)
    }
  }
})

test_that("data holding a single stratum give one curve without strata, as for coxph", {
  data <- survival::lung
  data$one <- 1
  data$level <- factor("a", levels = c("a", "b"))  # an empty level besides
  for (term in c("one", "level")) {
    case <- list(formula = stats::as.formula(
      sprintf("Surv(time, status) ~ age + ph.ecog + strata(%s)", term)), data = data)
    pair <- fit_pair(case)
    expect_same_curves(survfit(pair$fit), survfit(pair$ref))
    expect_equal(cox_basehaz(pair$fit), basehaz(pair$ref), tolerance = 1e-9)
  }
})

test_that("predict() gives coxph's expected counts and survival probabilities", {
  for (case in curve_cases) {
    pair <- fit_pair(case, na.action = na.exclude)
    # Rows of the data, one with a time before the first event.
    newdata <- case$data[c(1, 3, 20, 41, 77), ]
    newdata$time[4] <- 1
    for (type in c("expected", "survival")) {
      for (se in c(FALSE, TRUE)) {
        expect_equal(predict(pair$fit, type = type, se.fit = se),
                     predict(pair$ref, type = type, se.fit = se), tolerance = 1e-9)
        expect_equal(predict(pair$fit, newdata, type = type, se.fit = se),
                     predict(pair$ref, newdata, type = type, se.fit = se),
                     tolerance = 1e-9)
      }
      expect_equal(predict(pair$fit, newdata, type = type, na.action = na.omit),
                   predict(pair$ref, newdata, type = type, na.action = na.omit),
                   tolerance = 1e-9)
    }
  }
})

test_that("the hazard table follows Efron's denominators within a tie group", {
  # One stratum: three tied events at time 2 with two rows at risk after them.
  time <- c(2, 2, 2, 3, 5, 2)
  status <- c(1, 1, 1, 0, 1, 0)
  eta <- c(0.2, -0.1, 0.4, 0, 0.3, -0.5)
  x <- cbind(z = c(1, -2, 0.5, 3, -1, 2))
  table <- cox_hazard_table(time, status, eta, x)
  w <- exp(eta)
  s0 <- sum(w)
  tie <- c(1, 2, 3)
  denom <- s0 - (0:2) / 3 * sum(w[tie])
  numer <- sum(w * x) - (0:2) / 3 * sum(w[tie] * x[tie])
  expect_equal(table$time, c(2, 3, 5))
  expect_equal(table$n.risk, c(6, 2, 1))
  expect_equal(table$n.event, c(3, 0, 1))
  expect_equal(table$n.censor, c(1, 1, 0))
  expect_equal(table$hazard, c(sum(1 / denom), 0, 1 / w[5]), tolerance = 1e-14)
  expect_equal(table$hazard_death, c(sum((1 - (0:2) / 3) / denom), 0, 1 / w[5]),
               tolerance = 1e-14)
  expect_equal(table$varhaz, c(sum(1 / denom^2), 0, 1 / w[5]^2), tolerance = 1e-14)
  expect_equal(table$xbar[, "z"], c(sum(numer / denom^2), 0, x[5] / w[5]),
               tolerance = 1e-14)
  # Strata are independent and the order of the input rows does not matter.
  shuffled <- c(4, 1, 6, 3, 5, 2)
  both <- cox_hazard_table(c(time, time)[c(shuffled, shuffled + 6)],
                           c(status, status)[c(shuffled, shuffled + 6)],
                           c(eta, eta)[c(shuffled, shuffled + 6)],
                           rbind(x, x)[c(shuffled, shuffled + 6), , drop = FALSE],
                           rep(c(2L, 1L), each = 6))
  expect_equal(both$stratum, rep(1:2, each = 3))
  for (column in c("time", "n.risk", "hazard", "hazard_death", "varhaz")) {
    expect_equal(both[[column]], rep(table[[column]], 2), tolerance = 1e-14)
  }
})

test_that("survfit() and cox_basehaz() refuse what they cannot do", {
  fit <- cox_fit(Surv(time, status) ~ age + strata(sex), data = survival::lung)
  refusals <- list(
    list(list(start.time = 100), "survfit() does not support `start.time` for cox_fit fits"),
    list(list(id = 1), "survfit() does not support `id` for cox_fit fits"),
    list(list(individual = TRUE), "survfit() does not support `individual` for cox_fit fits"),
    list(list(influence = TRUE), "survfit() does not support `influence` for cox_fit fits"),
    list(list(type = "aalen"), "survfit() does not support `type` for cox_fit fits"),
    list(list(stype = 1), "`stype` must be 2"),
    list(list(ctype = 3), "`ctype` must be 1 (the Breslow cumulative hazard) or 2 (the Efron one)"),
    list(list(weights = 1), "survfit() does not support the argument(s) `weights`"),
    list(list(conf.int = 95), "`conf.int` must be a single number between 0 and 1"),
    list(list(censor = NA), "`censor` must be TRUE or FALSE"),
    list(list(newdata = list(age = 50)), "`newdata` must be a data frame"),
    list(list(newdata = data.frame(age = 50, sex = 3)),
         "`newdata` has strata not found in the fit: sex=3"),
    list(list(newdata = data.frame(age = 50, sex = NA), na.action = na.pass),
         "`newdata` has missing strata values (row 1)")
  )
  for (refusal in refusals) {
    expect_error(do.call(survfit, c(list(fit), refusal[[1]])), refusal[[2]],
                 fixed = TRUE)
  }
  expect_error(cox_basehaz(fit, centered = "yes"), "`centered` must be TRUE or FALSE",
               fixed = TRUE)
  expect_error(cox_basehaz(lm(1 ~ 1)), "`fit` must be a fit made by cox_fit()",
               fixed = TRUE)
  expect_error(predict(fit, data.frame(age = 50, sex = 1), type = "expected"),
               "`newdata` must have the survival times and status", fixed = TRUE)

  stream_fit <- cox_fit_stream(na.omit(lung_rows()), progress = FALSE)
  stream_fit$source <- NULL  # a fit that can't read its rows again
  expect_error(survfit(stream_fit), "survfit() needs a fit made by cox_fit() from a formula",
               fixed = TRUE)
  expect_error(cox_basehaz(stream_fit), "cox_basehaz() needs a fit made by cox_fit() from a formula",
               fixed = TRUE)
})
