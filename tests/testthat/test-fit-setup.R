test_that("the model frame's Surv() gives survival's object bit for bit, on every path", {
  set.seed(2)
  t <- rexp(20)
  s <- rbinom(20, 1, 0.5)
  cases <- list(
    list(t, s), list(t, as.double(s)), list(as.integer(ceiling(t * 10)), s),
    list(c(-0, -t[-1]), s), list(c(Inf, t[-1]), s), list(c(NA, t[-1]), s),
    list(t, s + 1L), list(t, c(NA, s[-1])), list(t, s == 1), list(t, c(3, s[-1])),
    list(structure(t, class = "difftime", units = "days"), s), list(t, factor(s)),
    list(t), list(t, t + 1, s), list(numeric(0), integer(0)), list(t, s[-1]),
    list(time = t, event = s), list(t, s, type = "left"), list(t, s, origin = 1),
    list(stats::setNames(t, letters[1:20]), s))
  for (args in cases) {
    expected <- tryCatch(do.call(survival::Surv, args), warning = conditionMessage,
                         error = conditionMessage)
    ours <- tryCatch(do.call(mirrowfen:::frame_surv, args), warning = conditionMessage,
                     error = conditionMessage)
    info <- paste(deparse(args), collapse = "")
    expect_identical(ours, expected, info = info)
    # In the same order too.
    expect_identical(attributes(ours), attributes(expected), info = info)
  }
})

test_that("the fit's sorted, centred rows are R's stable order of the data, on any number of threads", {
  # Enough rows for several ranges of the threaded sort and for vectors on
  # huge pages.
  set.seed(11)
  n <- 300000
  x <- cbind(rnorm(n), sample(c(-1, 0, 1), n, TRUE))
  status <- rbinom(n, 1, 0.5)
  weights <- runif(n) + 0.5
  offset <- rnorm(n)
  stratum <- factor(sample(c("u", "v", "w"), n, TRUE), levels = c("u", "v", "w", "empty"))
  means <- colMeans(x)
  times <- list(binned = as.double(sample(50, n, TRUE)),
                continuous = c(-0, 0, rnorm(n - 2)),
                sorted = sort(rexp(n), decreasing = TRUE))
  for (name in names(times)) {
    time <- times[[name]]
    for (by_stratum in c(FALSE, TRUE)) {
      codes <- if (by_stratum) as.integer(stratum) else rep(1L, n)
      rows <- order(codes, time, decreasing = c(FALSE, TRUE), method = "radix")
      expected <- lapply(unname(split(rows, codes[rows])), function(r) {
        list(time = time[r], status = status[r], x = x[r, ] - rep(means, each = length(r)),
             weights = weights[r], offset = offset[r])
      })
      for (threads in c(1, 3, 8)) {
        blocks <- mirrowfen:::cox_blocks(time, status, x, 1:2, means,
                                         if (by_stratum) stratum, weights, offset,
                                         threads = threads)
        expect_identical(blocks, expected,
                         info = sprintf("%s, strata %s, %d threads", name, by_stratum, threads))
      }
    }
  }
  # The response matrix read in place, covariates given as columns.
  y <- survival::Surv(times$continuous, status)
  blocks <- mirrowfen:::cox_blocks(y, NULL, list(x[, 1], x[, 2]), 1:2, means, NULL,
                                   threads = 2)
  rows <- order(times$continuous, decreasing = TRUE, method = "radix")
  expect_identical(blocks[[1]]$time, times$continuous[rows])
  expect_identical(blocks[[1]]$status, status[rows])
  expect_identical(blocks[[1]]$x, x[rows, ] - rep(means, each = n))
  rm(blocks)
  invisible(gc())
})

test_that("the fit's linear predictors and strata means are the model matrix's products and sums", {
  lung <- survival::lung
  fit <- cox_fit(Surv(time, status) ~ age + factor(ph.ecog) + wt.loss + offset(log(meal.cal)) +
                   strata(sex), data = lung)
  x <- model.matrix(fit)
  beta <- coef(fit)
  expect_equal(fit$linear.predictors,
               unname(drop(x %*% beta)) - sum(fit$means * beta) + fit$offset,
               tolerance = 1e-14)
  expect_identical(unname(fit$strata_means),
                   unname(rowsum(unname(x), fit$stratum_codes) / as.vector(fit$strata)))
})

test_that("strata() in a formula gives survival's factor, each argument evaluated once", {
  strata_of <- function(formula, data) {
    f <- mirrowfen:::cox_formula(formula)
    stats::model.frame(f, data = data, na.action = stats::na.pass)[[2L]]
  }
  g <- c(3L, 1L, NA, 3L, 7L, 1L, 1L, 7L)
  d <- data.frame(time = seq_along(g), status = 1, g = g,
                  w = c(2, -0, 0, NA, 2, 1e14, 2, -5), v = c(0.1, 0.2, 0.30000000000000004, 0.3, NA, 1, 1, 2),
                  nan = c(1, NaN, 2, NA, 1, 2, 1, 1), b = c(TRUE, FALSE, NA, TRUE, TRUE, FALSE, TRUE, TRUE),
                  s = c("b", "a", NA, "b", "c", "a", "a", "c"),
                  f = factor(c("x", "y", NA, "x", "x", "y", "y", "x"), levels = c("z", "y", "x")))
  d$o <- factor(d$s, levels = c("c", "b", "a", "unused"), ordered = TRUE)
  d$date <- as.Date("2020-01-01") + c(1, 2, NA, 1, 3, 3, 2, 1)
  terms <- c("g", "g * 100000L", "w", "v", "nan", "b", "s", "f", "o", "date", "g + 0", "cut(v, 2)",
             "ph.karno > 80", "g, f", "g, w, sep = \"/\"", "g, na.group = TRUE",
             "g, shortlabel = TRUE", "level = g", "d[c(\"g\", \"s\")]")
  d$ph.karno <- c(70, 90, NA, 100, 80, 90, 60, 85)
  for (term in terms) {
    ours <- strata_of(stats::as.formula(sprintf("Surv(time, status) ~ strata(%s)", term)), d)
    theirs <- eval(parse(text = sprintf("with(d, survival::strata(%s))", term)))
    expect_identical(ours, theirs, info = term)
  }
  # Names of the values do not follow them into the factor.
  named <- c(a = "x", b = "y", c = "x")
  expect_identical(mirrowfen:::formula_strata(named), survival::strata(named))
  # A stratum that loses all its rows to missing covariates is dropped, as
  # coxph drops it.
  lung <- survival::lung
  lung$age[lung$ph.ecog %in% 3] <- NA
  fit <- cox_fit(Surv(time, status) ~ age + strata(ph.ecog), data = lung)
  ref <- local({
    Surv <- survival::Surv
    strata <- survival::strata
    survival::coxph(Surv(time, status) ~ age + strata(ph.ecog), data = lung)
  })
  used <- droplevels(with(lung, survival::strata(ph.ecog))[-ref$na.action])
  expect_identical(fit$strata, table(used, dnn = NULL))
  expect_identical(fit$stratum_codes, as.integer(used))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
  # The slow path evaluates its arguments once.
  calls <- 0
  once <- function(x) {
    calls <<- calls + 1
    x
  }
  for (term in c("once(s)", "once(s), g", "once(g), shortlabel = TRUE")) {
    calls <- 0
    strata_of(stats::as.formula(sprintf("Surv(time, status) ~ strata(%s)", term)), d)
    expect_identical(calls, 1, info = term)
  }
})
