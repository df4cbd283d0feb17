test_that("large tie groups closed at once equal the steps and coxph on hostile data", {
  # Rows whose risk weights spread over e^30 (the weighted case) lose about
  # 1e-13 in any order of summation; groups of 1e5 deaths lost almost 1e-12
  # taken step by step from the risk-set sums, and keep 1e-13 closed at once.
  normal <- function(n, mean = 0, sd = 1) stats::rnorm(n, mean, sd)
  cases <- list(
    list(name = "covariates 1e6 + x", n = 3000, times = 25, beta = c(0.4, -0.3),
         x = function(n) cbind(normal(n, 1e6), normal(n, 1e6, 2))),
    list(name = "covariates 1e-6 x", n = 3000, times = 25, beta = c(4e5, -3e5),
         x = function(n) cbind(normal(n, 0, 1e-6), normal(n, 1e-6, 1e-6))),
    list(name = "mixed scales", n = 3000, times = 40, beta = c(0.2, 5e5, -0.6),
         x = function(n) cbind(normal(n, 1e6), normal(n, 0, 1e-6), stats::rbinom(n, 1, 0.4))),
    list(name = "weights and strata", n = 4000, times = 30, beta = c(0.5, -0.2),
         x = function(n) cbind(normal(n, 50, 10), stats::rbinom(n, 1, 0.5)),
         weights = TRUE, tolerance = 1e-12),
    list(name = "groups of 1e5 deaths, the last one the whole risk set", n = 2e5,
         times = 2, beta = c(0.3, -0.5), x = function(n) cbind(normal(n), normal(n, 3)),
         last_all = TRUE)
  )
  for (case in cases) {
    rows <- tie_heavy_rows(case$n, case$times, case$x, isTRUE(case$last_all))
    weights <- if (isTRUE(case$weights)) stats::runif(case$n, 0.2, 3)
    stratum <- if (!is.null(weights)) stats::rbinom(case$n, 1, 0.5)
    ref <- efron_steps_reference(rows$time, rows$status, rows$x, case$beta, weights, stratum)
    if (is.null(weights)) {
      ours <- cox_eval(rows$time, rows$status, rows$x, case$beta, threads = 2)
    } else {
      # The weighted pass, stratum by stratum over rows sorted by decreasing time.
      pieces <- lapply(split(seq_len(case$n), stratum), function(i) {
        i <- i[order(rows$time[i], decreasing = TRUE)]
        x <- rows$x[i, , drop = FALSE]
        mirrowfen:::cox_weighted_eval_sorted(rows$time[i], as.integer(rows$status[i]), x,
                                             case$beta, colMeans(x), weights = weights[i],
                                             threads = 2)
      })
      ours <- Reduce(function(a, b) Map(`+`, a, b), pieces)
      names(ours) <- c("loglik", "score", "information")
    }
    tolerance <- if (is.null(case$tolerance)) 1e-13 else case$tolerance
    expect_equal(unname(ours$loglik), ref$loglik, tolerance = tolerance, info = case$name)
    expect_equal(unname(ours$score), ref$score, tolerance = tolerance, info = case$name)
    expect_equal(unname(ours$information), ref$information, tolerance = tolerance,
                 info = case$name)

    formula <- if (is.null(stratum)) {
      Surv(rows$time, rows$status) ~ rows$x
    } else {
      Surv(rows$time, rows$status) ~ rows$x + strata(stratum)
    }
    environment(formula) <- list2env(list(Surv = survival::Surv, strata = survival::strata),
                                     parent = environment())
    coxph_fit <- survival::coxph(formula, weights = weights, robust = FALSE,
                                 init = case$beta, ties = "efron",
                                 control = survival::coxph.control(iter.max = 0,
                                                                   timefix = FALSE))
    expect_equal(unname(ours$loglik), coxph_fit$loglik[1], tolerance = 1e-10, info = case$name)
    expect_equal(unname(ours$information), unname(solve(coxph_fit$var)), tolerance = 1e-8,
                 info = case$name)
  }
})

test_that("large tie groups closed at once take tiny case weights as the steps do", {
  # Constant case weights c scale the score and information by c; with
  # c = 1e-160 the squared reciprocals of the steps' denominators overflow
  # where the products they multiply underflow. (Groups of fewer events take
  # steps, which lose up to 1e-6 to such weights, as survival does.)
  dir <- local_dir()
  beta <- 0.3
  for (events in 4:5) {
    rows <- data.frame(time = rep(30:1, each = events + 2) + 0,
                       status = rep(c(rep(1L, events), 0L, 0L), 30))
    rows$x <- stats::rnorm(nrow(rows))
    evaluations <- lapply(c(1, 1e-160), function(c) {
      rows$w <- c
      path <- cox_write_arrow(rows, file.path(dir, sprintf("w-%d-%g.arrows", events, c)),
                              "time", "status", covariates = "x", weights = "w")
      x <- as.matrix(rows["x"])
      memory <- mirrowfen:::cox_weighted_eval_sorted(rows$time, rows$status, x, beta,
                                                     mean(rows$x), weights = rows$w)
      list(memory = list(score = memory$score, information = memory$neg_hessian),
           file = cox_eval_stream(path, beta))
    })
    for (where in c("memory", "file")) {
      one <- evaluations[[1]][[where]]
      tiny <- evaluations[[2]][[where]]
      info <- paste(events, "events,", where)
      expect_equal(unname(tiny$score) / 1e-160, unname(one$score), tolerance = 1e-12,
                   info = info)
      expect_equal(unname(tiny$information) / 1e-160, unname(one$information),
                   tolerance = 1e-12, info = info)
    }
  }
})
