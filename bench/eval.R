# One in-memory evaluation (log-likelihood, score, information) against one
# Newton iteration of survival's fitter, on the same rows sorted by decreasing
# time. Survival's iteration cost is isolated as
#   (time(iter.max = k) - time(iter.max = 0)) / iterations run,
# which removes its sorting, copying and first evaluation at `init`.
source(file.path(local({
  a <- commandArgs(FALSE); f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f) == 1L) dirname(f) else "bench"
}), "common.R"))

bench_header("in-memory evaluation against one Newton iteration of survival::coxph.fit")

n <- 1e6
cases <- data.frame(p = c(2L, 10L, 30L),
                    iter_max = c(5L, 5L, 4L),
                    reps = c(11L, 7L, 3L),
                    target = c(1.0, 0.5, 0.7))

coxph_fit_iter <- function(d, y, k) {
  control <- suppressWarnings(coxph.control(iter.max = k, eps = 1e-30))
  suppressWarnings(survival::coxph.fit(
    d$x, y, strata = NULL, offset = NULL, init = NULL, control = control,
    weights = NULL, method = "efron", rownames = NULL, resid = FALSE))
}

rows <- list()
for (i in seq_len(nrow(cases))) {
  p <- cases$p[i]
  k <- cases$iter_max[i]
  d <- sim_cox_data(n, p, seed = 100L + p)
  cat(describe_data(d), "\n")
  y <- Surv(d$time, d$status)
  beta <- d$beta

  fit0 <- coxph_fit_iter(d, y, 0L)
  fitk <- coxph_fit_iter(d, y, k)
  # survival reports k + 1 when it runs out of iterations, the count itself
  # when it converges earlier.
  iterations <- min(fitk$iter, k)
  # Same loglik as survival's at beta = 0 confirms both see the same model.
  check0 <- mirrowfen:::efron_eval_sorted(d$time, d$status, d$x, double(p))
  ll_diff <- abs(check0$ll - fit0$loglik[1]) / abs(fit0$loglik[1])

  times <- time_alternately(list(
    mirrowfen = function() mirrowfen:::efron_eval_sorted(d$time, d$status, d$x, beta),
    surv_k = function() coxph_fit_iter(d, y, k),
    surv_0 = function() coxph_fit_iter(d, y, 0L)
  ), reps = bench_reps(cases$reps[i]))
  med <- medians(times)
  surv_iter <- (med[["surv_k"]] - med[["surv_0"]]) / iterations
  ratio <- paired_ratio(times[, "mirrowfen"],
                        (times[, "surv_k"] - times[, "surv_0"]) / iterations)
  rows[[i]] <- data.frame(
    n = format(n, scientific = TRUE), p = p, reps = nrow(times),
    mirrowfen_s = fmt_sec(med[["mirrowfen"]]),
    surv_iter0_s = fmt_sec(med[["surv_0"]]),
    surv_iterk_s = fmt_sec(med[["surv_k"]]),
    surv_iters = iterations,
    surv_per_iter_s = fmt_sec(surv_iter),
    ratio = fmt_ratio(ratio),
    target_cells(ratio, cases$target[i]),
    ours_np2_per_s = fmt_rate(n * p^2 / med[["mirrowfen"]]),
    surv_np2_per_s = fmt_rate(n * p^2 / surv_iter),
    ll_at_0_reldiff = sprintf("%.1e", ll_diff))
  rm(d, y, fit0, fitk, check0)
  invisible(gc(verbose = FALSE))
}

print_table(
  "In-memory evaluation vs one survival Newton iteration (medians, seconds)",
  do.call(rbind, rows),
  notes = c("surv_per_iter = (surv_iterk - surv_iter0) / surv_iters",
            "ratio = median over rounds of mirrowfen / surv_per_iter, each round measured back to back",
            "np2_per_s = rows x p^2 per second of one evaluation (ours) or one iteration (survival)",
            "ll_at_0_reldiff: our log-likelihood at beta = 0 against survival's, relative"))
