# Formulas below are also handed to coxph(), which looks these up where the
# formula was written.
Surv <- survival::Surv
strata <- survival::strata

test_that("counting-process fits equal coxph's, with strata, both ties, weights and offsets", {
  heart <- counting_heart()
  cgd <- counting_cgd()
  cases <- list(
    list(Surv(start, stop, event) ~ age + year + surgery + strata(transplant), heart, NULL, "efron"),
    list(Surv(start, stop, event) ~ age + year + surgery + transplant, heart, NULL, "breslow"),
    list(Surv(start, stop, event) ~ age + surgery + offset(off) + strata(transplant), heart,
         "w_int", "efron"),
    list(Surv(tstart, tstop, status) ~ treat + age + sex + steroids + strata(hos.cat), cgd,
         NULL, "efron"),
    list(Surv(tstart, tstop, status) ~ treat + age + inherit + strata(hos.cat), cgd,
         "w_int", "breslow"),
    # Months: many tied stop and start times.
    list(Surv(day_start, day, status) ~ treat + age + propylac, cgd, NULL, "efron"),
    list(Surv(day_start, day, status) ~ treat + height + strata(sex), cgd, "w_int", "breslow")
  )
  for (case in cases) {
    both <- fit_weighted_both(case[[1]], case[[2]], weights = case[[3]], ties = case[[4]])
    expect_same_weighted_fit(both$ours, both$theirs, tolerance = 1e-8)
    expect_identical(attr(both$ours$y, "type"), "counting")
    expect_equal(unname(unclass(both$ours$y)), unname(unclass(both$theirs$y)))
  }
})

test_that("fractional weights fit with the model-based variance when robust = FALSE", {
  heart <- counting_heart()
  for (ties in c("efron", "breslow")) {
    ours <- cox_fit(Surv(start, stop, event) ~ age + surgery + strata(transplant), heart,
                    weights = w_frac, ties = ties, robust = FALSE)
    theirs <- survival::coxph(Surv(start, stop, event) ~ age + surgery + strata(transplant),
                              heart, weights = w_frac, ties = ties, robust = FALSE,
                              control = survival::coxph.control(timefix = FALSE))
    expect_same_weighted_fit(ours, theirs, tolerance = 1e-8)
  }
})

test_that("the same rows split into intervals give the right-censored fit", {
  lung <- survival::lung
  lung$ecog <- factor(lung$ph.ecog)
  split <- survival::survSplit(Surv(time, status) ~ ., data = lung,
                               cut = c(60, 150, 300, 450, 700), start = "tstart")
  for (ties in c("efron", "breslow")) {
    whole <- cox_fit(Surv(time, status) ~ age + sex + ecog, lung, ties = ties)
    pieces <- cox_fit(Surv(tstart, time, status) ~ age + sex + ecog, split, ties = ties)
    expect_equal(coef(pieces), coef(whole), tolerance = 1e-10)
    expect_equal(pieces$var, whole$var, tolerance = 1e-10)
    expect_equal(pieces$loglik, whole$loglik, tolerance = 1e-12)
  }
})

test_that("large linear predictors that leave the risk set keep coxph's accuracy", {
  set.seed(5)
  n <- 600
  data <- data.frame(start = stats::runif(n, 0, 5))
  data$stop <- data$start + stats::rexp(n) + 0.01
  data$status <- stats::rbinom(n, 1, 0.6)
  # Early leavers with a large risk score: their weights dominate the sums
  # and are then subtracted.
  data$x <- ifelse(data$stop < 1.5, stats::rnorm(n, 12, 1), stats::rnorm(n))
  data$z <- stats::rnorm(n)
  ours <- cox_fit(Surv(start, stop, status) ~ x + z, data)
  theirs <- survival::coxph(Surv(start, stop, status) ~ x + z, data,
                            control = survival::coxph.control(timefix = FALSE))
  expect_equal(unname(coef(ours)), unname(coef(theirs)), tolerance = 1e-7)
  expect_equal(unname(ours$var), unname(theirs$var), tolerance = 1e-7)
  expect_equal(ours$loglik, theirs$loglik, tolerance = 1e-7)
})

test_that("intervals that do not end after they start are dropped as coxph drops them, or refused", {
  heart <- counting_heart()
  heart$stop[c(3, 10)] <- heart$start[c(3, 10)]
  expect_warning(ours <- cox_fit(Surv(start, stop, event) ~ age + surgery, heart),
                 "Stop time must be > start time")
  theirs <- suppressWarnings(survival::coxph(Surv(start, stop, event) ~ age + surgery, heart,
                                             control = survival::coxph.control(timefix = FALSE)))
  expect_same_weighted_fit(ours, theirs, tolerance = 1e-8)
  expect_equal(ours$n, nrow(heart) - 2L)

  expect_error(suppressWarnings(cox_fit(Surv(start, stop, event) ~ age, heart,
                                        na.action = stats::na.pass)),
               "the start times must be finite: 2 are infinite or missing (first in row 3)",
               fixed = TRUE)
  y <- unclass(survival::Surv(heart$start, heart$stop + 1, heart$event))
  y[5, "start"] <- y[5, "stop"] + 1
  heart$y <- structure(y, type = "counting", class = "Surv")
  expect_error(cox_fit(y ~ age, heart),
               "every start time must be less than its stop time: 1 are not (first in row 5)",
               fixed = TRUE)
})

test_that("what is not available for counting-process data is refused", {
  heart <- counting_heart()
  f <- Surv(start, stop, event) ~ age + surgery
  expect_error(cox_fit(f, heart, robust = TRUE),
               "`robust` = TRUE with counting-process data Surv(start, stop, event) needs a cluster() term",
               fixed = TRUE)

  fit <- cox_fit(f, heart)
  expect_output(print(fit), "n= 172, number of events= 75")
})

test_that("a risk set that empties starts afresh, however large the weights that left", {
  set.seed(11)
  n <- 200
  late <- rep(c(FALSE, TRUE), each = n / 2)
  # Two periods with no row at risk between them; the later rows' risk
  # scores are exp(40) times the earlier ones'.
  data <- data.frame(start = ifelse(late, 20, 0) + stats::runif(n, 0, 2))
  data$stop <- data$start + stats::runif(n, 0.5, 8)
  data$status <- stats::rbinom(n, 1, 0.7)
  data$x <- ifelse(late, 40, 0) + stats::rnorm(n)
  data$z <- stats::rnorm(n)
  f <- Surv(start, stop, status) ~ x + z
  ours <- cox_fit(f, data, init = c(1, 0.5), control = cox_control(iter.max = 0))
  theirs <- survival::coxph(f, data, init = c(1, 0.5),
                            control = survival::coxph.control(iter.max = 0, timefix = FALSE))
  expect_equal(ours$loglik, theirs$loglik, tolerance = 1e-10)
  expect_equal(unname(ours$var), unname(theirs$var), tolerance = 1e-8)
})

test_that("robust variances of counting-process fits equal coxph's", {
  cgd <- counting_cgd()
  cgd$w_frac <- cgd$enum / 3
  cases <- list(
    list(f = Surv(tstart, tstop, status) ~ treat + age + cluster(id), ties = "efron"),
    list(f = Surv(tstart, tstop, status) ~ treat + age + strata(hos.cat) + cluster(id),
         ties = "breslow", weights = "w_frac"),
    # Fractional weights without a cluster: each row its own cluster.
    list(f = Surv(tstart, tstop, status) ~ treat + steroids + offset(age / 100),
         ties = "efron", weights = "w_frac"))
  for (case in cases) {
    w <- if (is.null(case$weights)) NULL else cgd[[case$weights]]
    ours <- cox_fit(case$f, cgd, weights = w, ties = case$ties)
    cgd$.w <- if (is.null(w)) 1 else w
    theirs <- survival::coxph(case$f, cgd, weights = .w, ties = case$ties,
                              control = survival::coxph.control(timefix = FALSE))
    info <- deparse(case$f)
    expect_equal(unname(ours$var), unname(theirs$var), tolerance = 1e-9, info = info)
    expect_equal(unname(ours$naive.var), unname(theirs$naive.var), tolerance = 1e-9,
                 info = info)
    expect_equal(ours$rscore, theirs$rscore, tolerance = 1e-9, info = info)
    expect_equal(unname(ours$wald.test[1]), unname(theirs$wald.test), tolerance = 1e-9,
                 info = info)
  }
})

test_that("each stratum's rows are gathered by stop and by start time, those in no risk set left out", {
  set.seed(4)
  n <- 60
  # Whole times, so that stops tie with events and some rows start at their
  # stratum's last event time before their stop (not at risk then); the
  # third stratum has no event, so none of its rows is used.
  data <- data.frame(start = sample(0:6, n, replace = TRUE))
  data$stop <- data$start + sample(1:4, n, replace = TRUE)
  data$status <- stats::rbinom(n, 1, 0.25)
  data$group <- factor(sample(c("a", "b", "c"), n, replace = TRUE), levels = c("c", "a", "b"))
  data$status[data$group == "c"] <- 0L
  data$x <- sample(-3:3, n, replace = TRUE)
  data$z <- stats::rnorm(n)
  data$w <- stats::runif(n, 0.5, 2)
  data$off <- stats::rnorm(n, sd = 0.2)
  x <- cbind(1, data$x, data$z)
  means <- c(0.5, -0.25)
  blocks <- mirrowfen:::cox_counting_blocks(data$start, data$stop, data$status, x, 2:3,
                                            means, data$group, data$w, data$off)
  expect_length(blocks, 3L)
  for (k in 1:3) {
    rows <- which(as.integer(data$group) == k)
    events <- data$stop[rows][data$status[rows] == 1L]
    used <- vapply(rows, function(i) any(events > data$start[i] & events <= data$stop[i]),
                   logical(1))
    rows <- rows[used]
    by_stop <- rows[order(-data$stop[rows])]
    by_start <- rows[order(-data$start[rows])]
    centred <- function(r) sweep(x[r, 2:3, drop = FALSE], 2, means)
    expected <- list(time = data$stop[by_stop], status = data$status[by_stop],
                     x = centred(by_stop), weights = data$w[by_stop],
                     offset = data$off[by_stop], start = data$start[by_start],
                     x_start = centred(by_start), weights_start = data$w[by_start],
                     offset_start = data$off[by_start])
    expect_equal(blocks[[k]], expected, tolerance = 0)
  }
  expect_identical(nrow(blocks[[1L]]$x), 0L)

  f <- Surv(start, stop, status) ~ x + z + offset(off) + strata(group)
  both <- fit_weighted_both(f, data, weights = "w", ties = "efron")
  expect_same_weighted_fit(both$ours, both$theirs, tolerance = 1e-8)
})
