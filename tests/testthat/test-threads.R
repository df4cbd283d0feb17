# Rows with many ties, covariates far from zero, case weights, offsets and two
# strata. With parts of 16 rows a few hundred rows make many parts.
thread_rows <- function(n = 700, seed = 11) {
  set.seed(seed)
  extra <- matrix(rnorm(n * 11), n, 11, dimnames = list(NULL, paste0("z", 1:11)))
  data.frame(time = sample.int(40, n, TRUE) + 0, status = rbinom(n, 1, 0.6),
             a = rnorm(n, 1e4, 3), b = rbinom(n, 1, 0.4), c = runif(n, -50, 50),
             w = runif(n, 0.2, 3), off = rnorm(n, 0, 0.5),
             s = sample(c("u", "v"), n, TRUE), extra)
}

test_that("threaded evaluations give the same bits for every number of threads, and coxph's values", {
  rows <- thread_rows()
  cases <- list(
    list(name = "efron", covariates = c("a", "b", "c")),
    list(name = "one covariate", covariates = "a"),
    list(name = "thirteen covariates", covariates = c("a", "c", paste0("z", 1:11))),
    list(name = "weights and offsets", covariates = c("a", "b", "c"), weights = "w",
         offset = "off"),
    list(name = "breslow, weights", covariates = c("a", "b", "c"), weights = "w",
         ties = "breslow"),
    list(name = "strata", covariates = c("a", "b", "c"), strata = "s"),
    list(name = "strata, weights, offsets, breslow", covariates = c("a", "c"),
         weights = "w", offset = "off", strata = "s", ties = "breslow")
  )
  for (case in cases) {
    ties <- if (is.null(case$ties)) "efron" else case$ties
    x <- as.matrix(rows[case$covariates])
    p <- ncol(x)
    beta <- rep_len(c(0.3, -0.5, 0.02), p)
    weights <- if (!is.null(case$weights)) rows[[case$weights]]
    offset <- if (!is.null(case$offset)) rows[[case$offset]]
    stratum <- if (!is.null(case$strata)) factor(rows[[case$strata]])
    blocks <- mirrowfen:::cox_blocks(rows$time, rows$status, x, seq_len(p), colMeans(x),
                                     stratum, weights, offset)
    evaluate <- function(threads, part_rows) {
      mirrowfen:::cox_memory_eval(blocks, breslow = ties == "breslow", threads = threads,
                                  part_rows = part_rows)(beta)
    }
    by_threads <- lapply(c(1, 2, 3, 8), evaluate, part_rows = 16)
    for (other in by_threads[-1]) expect_identical(other, by_threads[[1]], info = case$name)
    expect_identical(evaluate(3, 16), by_threads[[1]], info = case$name)
    # The same rows in one pass: equal up to rounding.
    expect_equal(by_threads[[1]], evaluate(1, 0), tolerance = 1e-12, info = case$name)

    formula <- stats::reformulate(c(case$covariates,
                                    if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
                                    if (!is.null(case$strata)) sprintf("strata(%s)", case$strata)),
                                  response = quote(survival::Surv(time, status)))
    environment(formula) <- list2env(list(strata = survival::strata), parent = environment())
    ref <- survival::coxph(formula, data = rows, weights = weights, init = beta, ties = ties,
                           robust = FALSE,
                           control = survival::coxph.control(iter.max = 0, timefix = FALSE))
    score_weights <- if (is.null(weights)) 1 else weights
    expect_equal(by_threads[[1]]$loglik, ref$loglik[1], tolerance = 1e-10, info = case$name)
    expect_equal(by_threads[[1]]$score,
                 unname(colSums(score_weights * as.matrix(residuals(ref, type = "score")))),
                 tolerance = 1e-8, info = case$name)
    expect_equal(by_threads[[1]]$information, unname(solve(ref$var)), tolerance = 1e-8,
                 info = case$name)
  }
})

test_that("cox_fit() and cox_eval() with the package's part size: the same bits for 1, 2, 3 and 8 threads, and coxph's fit", {
  # Above the one-pass cut-off of four parts of 16384 rows.
  set.seed(5)
  n <- 70000
  rows <- data.frame(time = sample.int(300, n, TRUE) + 0, status = rbinom(n, 1, 0.5),
                     a = rnorm(n, 50, 5), b = rbinom(n, 1, 0.3), w = runif(n, 0.5, 2))
  fits <- lapply(c(1, 2, 3, 8), function(threads) {
    cox_fit(survival::Surv(time, status) ~ a + b, rows, weights = w, robust = FALSE,
            control = cox_control(threads = threads))
  })
  for (fit in fits[-1]) {
    expect_identical(fit$coefficients, fits[[1]]$coefficients)
    expect_identical(fit$var, fits[[1]]$var)
    expect_identical(fit$loglik, fits[[1]]$loglik)
  }
  ref <- survival::coxph(survival::Surv(time, status) ~ a + b, rows, weights = w,
                         robust = FALSE, ties = "efron",
                         control = survival::coxph.control(timefix = FALSE))
  expect_equal(fits[[1]]$coefficients, coef(ref), tolerance = 1e-8)
  expect_equal(fits[[1]]$var, ref$var, tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(fits[[1]]$loglik, ref$loglik, tolerance = 1e-10)

  x <- as.matrix(rows[c("a", "b")])
  evals <- lapply(c(1, 2, 3, 8), function(threads) {
    cox_eval(rows$time, rows$status, x, c(0.02, -0.4), threads = threads)
  })
  for (ev in evals[-1]) expect_identical(ev, evals[[1]])
  # Rows given sorted are evaluated in place; centred at means summed in
  # another order, they agree up to rounding.
  sorted <- order(rows$time, decreasing = TRUE)
  expect_equal(cox_eval(rows$time[sorted], rows$status[sorted], x[sorted, ],
                        c(0.02, -0.4), threads = 2), evals[[1]], tolerance = 1e-12)
})

test_that("`threads` is refused unless a whole number of at least 1, and its default respects the caps", {
  x <- matrix(c(1, 2, 3), 3)
  refusals <- list(quote(cox_control(threads = 0)), quote(cox_control(threads = 1.5)),
                   quote(cox_control(threads = "2")), quote(cox_control(threads = NA)),
                   quote(cox_control(threads = c(1, 2))),
                   quote(cox_eval(c(3, 2, 1), c(1, 1, 0), x, 0.1, threads = -1)))
  for (refusal in refusals) {
    expect_error(eval(refusal), "`threads` must be a single whole number of at least 1",
                 fixed = TRUE)
  }
  old <- options(mirrowfen.threads = 1)
  on.exit(options(old), add = TRUE)
  expect_identical(cox_control()$threads, 1L)
  options(mirrowfen.threads = "many")
  expect_error(cox_control(), "`mirrowfen.threads` must be a whole number of at least 1",
               fixed = TRUE)
  options(mirrowfen.threads = NULL)
  limit <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  on.exit(if (is.na(limit)) Sys.unsetenv("OMP_THREAD_LIMIT") else
    Sys.setenv(OMP_THREAD_LIMIT = limit), add = TRUE)
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(cox_control()$threads, 1L)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  check_limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit(if (is.na(check_limit)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
    Sys.setenv("_R_CHECK_LIMIT_CORES_" = check_limit), add = TRUE)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_lte(cox_control()$threads, 2L)
  expect_identical(cox_control(threads = 5)$threads, 5L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "false")
  expect_gte(cox_control()$threads, 1L)
})
