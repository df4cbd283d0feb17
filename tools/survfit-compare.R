# Randomized comparison of the curves and baseline hazards of cox_fit() and
# cox_fit_stream() with survival's, on small hostile data: heavy ties, -0 and
# +0 times, strata (one empty level, a single row), weights, offsets,
# covariates far from zero, start-stop rows, a missing covariate; every
# 10th seed larger (with "big": 4,096 / 4,097 distinct times, 70,000 rows).
# Each result is also computed on one thread and must have the same bits.
# Not part of the suite (it takes minutes); run against an installed build:
#   Rscript tools/survfit-compare.R "1:400"              # in memory and over files
#   Rscript tools/survfit-compare.R "1:400" nostream
#   Rscript tools/survfit-compare.R "seq(10, 300, by = 10)" stream big
# Cases where coxph() warns or the coefficients differ are skipped (the
# curves then compare fits that differ); so are two known disagreements:
# data with a single stratum for a strata() term (coxph() then drops the
# strata, we keep one), and start-stop rows at 1e-300, where survival's
# n.risk falls below n.event.
suppressMessages({library(survival); library(mirrowfen)})
args <- commandArgs(TRUE)
seeds <- if (length(args)) eval(parse(text = args[1])) else 1:200
big <- length(args) >= 3
do_stream <- length(args) < 2 || args[2] != "nostream"
gen <- function(seed) {
  set.seed(seed)
  n <- if (seed %% 10 == 0) sample(c(200, 4096, 4097, 70000), 1) else sample(1:60, 1)
  if (!big && seed %% 10 == 0) n <- 200
  nt <- sample(c(1, 2, 3, 5, n), 1)
  tm <- sample(c(-0, 0, 1, 2.5, 3, 7, 1e-300, 10, 1e6), nt, replace = TRUE)
  if (nt == n && runif(1) < .5) tm <- round(rexp(n), sample(0:3, 1))
  time <- sample(tm, n, replace = TRUE)
  if (seed %% 10 == 0 && n >= 4096) {
    # exactly n distinct groups
    k <- if (n == 70000) 4096 else n
    time <- rep_len(seq_len(k) / 7, n)
  }
  status <- rbinom(n, 1, sample(c(0.05, .5, .95), 1))
  if (n > 0 && all(status == 0)) status[sample(n, 1)] <- 1
  x1 <- rnorm(n); x2 <- rbinom(n, 1, .5)
  sc <- sample(1:4, 1)
  x1 <- switch(sc, x1, 1e6 + x1, 1e-6 * x1, round(x1))
  ns <- sample(c(1, 1, 2, 3, 6), 1)
  s <- factor(sample(seq_len(ns), n, replace = TRUE), levels = seq_len(ns + (runif(1) < .3)))
  d <- data.frame(time = time, status = status, x1 = x1, x2 = x2, s = s,
                  w = if (runif(1) < .3) runif(n, .2, 3) else 1,
                  off = if (runif(1) < .3) rnorm(n) else 0)
  counting <- runif(1) < .35
  if (counting) {
    d$start <- d$time - sample(c(0.5, 1, 2, 100), n, replace = TRUE)
    d$start <- ifelse(runif(n) < .5, min(d$start) - 1, d$start)
  }
  if (runif(1) < .25 && n > 3) d$x1[sample(n, 1)] <- NA
  if (counting) d$time[d$time == 1e-300] <- 2
  if (length(unique(d$s)) < 2) d$s <- factor(rep_len(1:2, n), levels = 1:3)
  list(d = d, counting = counting, ns = ns,
       strata = runif(1) < .5, weights = any(d$w != 1), offset = any(d$off != 0))
}
form <- function(g) {
  lhs <- if (g$counting) "Surv(start, time, status)" else "Surv(time, status)"
  rhs <- "x1 + x2"
  if (g$offset) rhs <- paste(rhs, "+ offset(off)")
  if (g$strata) rhs <- paste(rhs, "+ strata(s)")
  as.formula(paste(lhs, "~", rhs))
}
cmp <- function(a, b, tol = 1e-7) {
  a$call <- b$call <- NULL
  isTRUE(all.equal(unclass(a), unclass(b), tolerance = tol))
}
bad <- 0; compared <- 0; streamed <- 0
for (seed in seeds) {
  g <- gen(seed)
  d <- g$d
  f <- form(g)
  environment(f) <- environment()
  ref <- tryCatch(if (g$weights) coxph(f, data = d, weights = w, ties = "efron", control = coxph.control(timefix = FALSE)) else
    coxph(f, data = d, ties = "efron", control = coxph.control(timefix = FALSE)), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(ref) || any(is.na(coef(ref)))) next
  ours <- tryCatch({
    if (g$weights) cox_fit(f, data = d, weights = w) else cox_fit(f, data = d)
  }, error = function(e) e)
  if (inherits(ours, "error")) { cat("seed", seed, "fit error:", conditionMessage(ours), "\n"); next }
  if (!isTRUE(all.equal(unname(coef(ours)), unname(coef(ref)), tolerance = 1e-6))) next
  nd <- data.frame(x1 = c(mean(d$x1, na.rm = TRUE), d$x1[1] + 1), x2 = c(0, 1), off = c(0, .5), s = factor(c(1, 1), levels = levels(d$s)))
  if (is.na(nd$x1[2])) nd$x1[2] <- 0
  rs <- survfit(ref)
  compared <- compared + 1
  r <- list(
    mean = function(o) survfit(o),
    new = function(o) survfit(o, newdata = nd),
    bh = function(o) if (inherits(o, "coxph")) basehaz(o, centered = TRUE) else cox_basehaz(o, centered = TRUE),
    bh0 = function(o) if (inherits(o, "coxph")) basehaz(o, centered = FALSE) else cox_basehaz(o, centered = FALSE),
    exp = function(o) predict(o, type = "expected"),
    surv = function(o) predict(o, type = "survival"),
    expn = function(o) predict(o, newdata = d[stats::complete.cases(d), ][1:min(5, sum(stats::complete.cases(d))), ], type = "expected", se.fit = TRUE))
  for (nm in names(r)) {
    a <- tryCatch(r[[nm]](ours), error = function(e) e)
    b <- tryCatch(r[[nm]](ref), error = function(e) e)
    if (inherits(b, "error")) next
    if (inherits(a, "error") && nm == "expn") next
    if (inherits(a, "error")) { cat("seed", seed, nm, "our error:", conditionMessage(a), "\n"); bad <- bad + 1; next }
    if (!cmp(a, b)) { cat("seed", seed, nm, "DIFF", "n", nrow(d), "\n"); bad <- bad + 1 }
    # threads 1 vs default
    op <- options(mirrowfen.threads = 1); a1 <- tryCatch(r[[nm]](ours), error = function(e) e); options(op)
    a$call <- a1$call <- NULL
    if (!identical(a, a1)) { cat("seed", seed, nm, "THREADS differ\n"); bad <- bad + 1 }
  }
  if (do_stream && !anyNA(d$x1)) {
    dir <- tempfile(); dir.create(dir)
    p <- tryCatch(cox_write_arrow(d, file.path(dir, "a.arrows"), "time", "status", covariates = c("x1", "x2"),
                         strata = if (g$strata) "s", weights = if (g$weights) "w", offset = if (g$offset) "off",
                         start = if (g$counting) "start", batch_rows = sample(c(1, 7, 65536), 1)), error = function(e) e)
    if (inherits(p, "error")) { cat("seed", seed, "write error", conditionMessage(p), "\n"); next }
    sf <- tryCatch(suppressMessages(cox_fit_stream(p)), error = function(e) e)
    if (inherits(sf, "error")) { cat("seed", seed, "stream fit error", conditionMessage(sf), "\n"); next }
    sa <- tryCatch(survfit(sf), error = function(e) e)
    if (inherits(sa, "error")) { cat("seed", seed, "stream survfit error", conditionMessage(sa), "\n"); bad <- bad + 1; next }
    streamed <- streamed + 1
    if (!cmp(sa, rs)) { cat("seed", seed, "STREAM DIFF\n"); bad <- bad + 1 }
    op <- options(mirrowfen.threads = 1); sf1 <- suppressMessages(cox_fit_stream(p)); sa1 <- survfit(sf1); options(op)
    if (!identical(coef(sf), coef(sf1)) || !identical(sf$loglik, sf1$loglik) || !identical(sf$var, sf1$var)) { cat("seed", seed, "STREAM FIT THREADS differ\n"); bad <- bad + 1 }
    if (!identical(cox_basehaz(sf), cox_basehaz(sf1))) { cat("seed", seed, "STREAM BASEHAZ THREADS differ\n"); bad <- bad + 1 }
    if (!isTRUE(all.equal(cox_basehaz(sf), basehaz(ref, centered = TRUE), tolerance = 1e-7))) { cat("seed", seed, "STREAM BASEHAZ DIFF\n"); bad <- bad + 1 }
    sa$call <- sa1$call <- NULL
    if (!identical(sa, sa1)) { cat("seed", seed, "STREAM THREADS differ\n"); bad <- bad + 1 }
    unlink(dir, recursive = TRUE)
  }
}
cat("done, bad =", bad, "compared", compared, "streamed", streamed, "\n")
