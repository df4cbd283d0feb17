#' Test the proportional-hazards assumption of a Cox fit
#'
#' The score tests of [survival::cox.zph()] for a fit made by [cox_fit()]
#' or [cox_fit_stream()]:
#' for each term (or each column), and globally, whether its coefficient
#' changes with a transform of time, together with the scaled Schoenfeld
#' residuals that `plot()` smooths. The result equals `cox.zph()` of the same
#' model fitted by [survival::coxph()] and has its class, so survival's
#' `print()`, `plot()` and `[` methods work on it. One pass over the rows at
#' the fitted coefficients gives every piece.
#'
#' As `cox.zph()`, the test takes the case weights and the ties (Efron's or
#' Breslow's) of the fit, and for counting-process fits the risk sets of
#' (start, stop] and the stop times (the `"km"` transform then takes the
#' Kaplan-Meier estimate over those risk sets); a robust variance does not
#' enter it.
#'
#' For fits made by [cox_fit_stream()], the source is read twice per
#' stratum, as for score residuals (see [cox_residuals_stream()]): a pass
#' records each distinct time's rows, events, rows at risk, hazard and
#' covariate means, and each event time's share of the information matrix;
#' a second pass gives every event's Schoenfeld residual. Memory is
#' O(events x p) for those residuals (the result holds them) and
#' O(event times x p^2) for the information. Each covariate is a term. A
#' `transform` function is given every row's time (one number a row). The
#' `"km"` transform of a stratified start-stop fit is refused: the rows at
#' risk of a stratum are known at its own times only.
#'
#' @param fit A `"cox_fit"` made by [cox_fit()] from a formula, or by
#'   [cox_fit_stream()].
#' @param transform The transform of time: `"km"` (one minus the
#'   Kaplan-Meier estimate just before each time, over all rows), `"rank"`,
#'   `"identity"`, `"log"`, or a function of the vector of times.
#' @param terms Whether to test each term as a whole (`TRUE`: a factor gives
#'   one test with as many degrees of freedom as it has columns) or each
#'   column on its own.
#' @param global Whether to add the global test of all columns.
#' @return An object of class `"cox.zph"`: a list with `table` (chi-square,
#'   degrees of freedom and p-value per term, and `GLOBAL`), `x` (the
#'   transformed event times), `time` (the event times), `strata` (for
#'   stratified fits), `y` (the scaled Schoenfeld residuals plus the
#'   coefficients, one row per event), `var`, `transform` and `call`.
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + sex + factor(ph.ecog),
#'                data = lung)
#' zph <- cox_zph(fit)
#' zph
#' plot(zph[1])
#' @export
cox_zph <- function(fit, transform = "km", terms = TRUE, global = TRUE) {
  call <- match.call()
  if (!inherits(fit, "cox_fit")) {
    stop("`fit` must be a cox_fit object made by cox_fit()", call. = FALSE)
  }
  if (!is.logical(terms) || length(terms) != 1L || is.na(terms)) {
    stop("`terms` must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.logical(global) || length(global) != 1L || is.na(global)) {
    stop("`global` must be TRUE or FALSE", call. = FALSE)
  }
  if (is.character(transform)) {
    if (length(transform) != 1L ||
        !transform %in% c("km", "rank", "identity", "log")) {
      stop("`transform` must be \"km\", \"rank\", \"identity\", \"log\" or a function of time",
           call. = FALSE)
    }
    tname <- transform
  } else if (is.function(transform)) {
    tname <- deparse(substitute(transform))
    if (length(tname) > 1L) tname <- "user"
  } else {
    stop("`transform` must be \"km\", \"rank\", \"identity\", \"log\" or a function of time",
         call. = FALSE)
  }
  if (is_stream_fit(fit)) {
    return(cox_zph_stream(fit, transform, tname, terms, global, call))
  }
  check_response_fit(fit, "cox_zph")

  y <- fit$y
  counting <- is_counting_fit(fit)
  times <- as.double(y[, if (counting) "stop" else "time"])
  starts <- if (counting) as.double(y[, "start"])
  status <- as.integer(y[, "status"])
  event <- status == 1L
  if (!any(event)) stop("`fit` has no events to test", call. = FALSE)
  n <- length(times)
  stratum <- if (is.null(fit$stratum_codes)) integer(n) else fit$stratum_codes - 1L

  x <- stats::model.matrix(fit)
  assign <- attr(x, "assign")
  labels <- attr(fit$terms, "term.labels")
  if (terms) {
    asgn <- split(seq_along(assign), factor(labels[assign],
                                            levels = unique(labels[assign])))
  } else {
    asgn <- as.list(seq_along(assign))
    names(asgn) <- colnames(x)
  }
  fcoef <- fit$coefficients
  estimated <- !is.na(fcoef)
  if (!all(estimated)) {
    x <- x[, estimated, drop = FALSE]
    fcoef <- fcoef[estimated]
    kept <- which(estimated)
    asgn <- lapply(asgn, function(cols) {
      at <- match(cols, kept, nomatch = 0L)
      at[at > 0L]
    })
    asgn <- asgn[lengths(asgn) > 0L]
  }
  nvar <- length(fcoef)
  nterm <- length(asgn)
  termname <- names(asgn)

  ttimes <- switch(
    if (is.function(transform)) "user" else transform,
    identity = times,
    rank = rank(times),
    log = log(times),
    km = km_before(times, status, starts),
    user = transform(times)
  )
  if (!is.numeric(ttimes) || length(ttimes) != n) {
    stop(sprintf("`transform` must return one number per time (got %d values, expected %d)",
                 length(ttimes), n), call. = FALSE)
  }
  if (anyNA(ttimes[event]) || any(!is.finite(ttimes[event]))) {
    stop("`transform` gave missing or infinite values at event times", call. = FALSE)
  }
  gtime <- ttimes - mean(ttimes[event])

  x_used <- x
  attr(x_used, "assign") <- NULL
  attr(x_used, "contrasts") <- NULL
  dimnames(x_used) <- NULL
  weights <- if (is.null(fit$weights)) double(0) else as.double(fit$weights)
  efron <- !identical(fit$method, "breslow")
  if (counting) {
    # Survival's orders, so that tied events come in its order too.
    by_stop <- order(-stratum, -times)
    by_start <- order(-stratum, -starts)
    resid <- zph_counting_pass(as.double(gtime), starts, times, status, x_used,
                               as.double(fit$linear.predictors), as.integer(stratum),
                               as.integer(by_stop - 1L), as.integer(by_start - 1L),
                               max(stratum) + 1L, weights, efron)
    ord <- rev(by_stop)
  } else {
    ord <- order(stratum, times)
    resid <- zph_pass(as.double(gtime), times, status, x_used,
                      as.double(fit$linear.predictors), as.integer(stratum),
                      as.integer(ord - 1L), max(stratum) + 1L, weights, efron)
  }

  indx <- ord[event[ord]]
  out <- list(x = unname(ttimes[indx]), time = unname(times[indx]))
  if (!is.null(fit$stratum_codes)) {
    out$strata <- factor(names(fit$strata)[fit$stratum_codes[indx]],
                         levels = names(fit$strata))
  }
  zph_result(resid, asgn, fcoef, terms, global, out, tname, call)
}

# The tests and scaled residuals of cox.zph() from the pieces of its pass:
# `resid` holds the 2p score `u` (its first half unused), the 2p x 2p
# information `imat`, the Schoenfeld residuals `schoen` of the events in the
# order of `out` (which has their transformed times `x`, `time` and
# `strata`) and per stratum and column the events where the column varies
# (`used`); `asgn` gives the columns of each term.
zph_result <- function(resid, asgn, fcoef, terms, global, out, tname, call) {
  nvar <- length(fcoef)
  nterm <- length(asgn)
  termname <- names(asgn)
  imatr <- resid$imat
  test <- double(nterm + 1L)
  df <- rep(1L, nterm + 1L)
  u0 <- rep(0, nvar)
  for (ii in seq_len(nterm)) {
    jj <- asgn[[ii]]
    kk <- c(seq_len(nvar), jj + nvar)
    u <- c(u0, resid$u[jj + nvar])
    test[ii] <- drop(scaled_solve(imatr[kk, kk], u) %*% u)
    df[ii] <- length(jj)
  }
  tbl <- cbind(test, df, stats::pchisq(test, df, lower.tail = FALSE))
  if (global) {
    u <- c(u0, resid$u[-seq_len(nvar)])
    tbl[nterm + 1L, 1L] <- drop(scaled_solve(imatr, u) %*% u)
    tbl[nterm + 1L, 2L] <- nvar
    tbl[nterm + 1L, 3L] <- stats::pchisq(tbl[nterm + 1L, 1L], nvar,
                                         lower.tail = FALSE)
    dimnames(tbl) <- list(c(termname, "GLOBAL"), c("chisq", "df", "p"))
  } else {
    tbl <- tbl[seq_len(nterm), , drop = FALSE]
    dimnames(tbl) <- list(termname, c("chisq", "df", "p"))
  }

  out <- c(list(table = tbl), out)

  used <- resid$used
  for (cols in asgn) {
    if (length(cols) > 1L && any(used[, cols] == 0L)) {
      used[, cols] <- apply(used[, cols, drop = FALSE], 1L, max)
    }
  }
  # Events shared by each pair of columns: pmin over strata, summed.
  wtmat <- matrix(0, nvar, nvar)
  for (s in seq_len(nrow(used))) wtmat <- wtmat + outer(used[s, ], used[s, ], pmin)
  vmean <- imatr[seq_len(nvar), seq_len(nvar), drop = FALSE] /
    ifelse(wtmat == 0, 1, wtmat)
  sresid <- resid$schoen
  if (terms && any(lengths(asgn) > 1L)) {
    # A term of several columns is scaled as one: its Schoenfeld residual is
    # their sum weighted by the coefficients.
    combine <- matrix(0, ncol(sresid), nterm)
    for (i in seq_len(nterm)) {
      j <- asgn[[i]]
      combine[j, i] <- if (length(j) == 1L) 1 else fcoef[j]
    }
    sresid <- sresid %*% combine
    vmean <- t(combine) %*% vmean %*% combine
    used <- used[, vapply(asgn, function(cols) cols[1L], integer(1)), drop = FALSE]
  }
  dimnames(sresid) <- list(signif(out$time, 4), termname)
  # Rows of sresid run by stratum, so each stratum's events form one block.
  sgrp <- rep(seq_len(nrow(used)), apply(used, 1L, max))
  rows_of <- split(seq_along(sgrp), factor(sgrp, levels = seq_len(nrow(used))))
  for (i in seq_len(nrow(used))) {
    k <- which(used[i, ] > 0)
    if (length(k) > 0L) {
      j <- rows_of[[i]]
      if (length(k) == 1L) {
        sresid[j, k] <- sresid[j, k] / vmean[k, k]
      } else {
        sresid[j, k] <- t(scaled_solve(vmean[k, k], t(sresid[j, k, drop = FALSE])))
      }
      sresid[j, -k] <- NA
    }
  }
  for (i in seq_len(nterm)) {
    j <- asgn[[i]]
    sresid[, i] <- sresid[, i] + if (length(j) == 1L) fcoef[j] else 1
  }
  out$y <- sresid
  out$var <- scaled_solve(vmean, diag(nrow(vmean)))
  dimnames(out$var) <- rev(dimnames(vmean))
  out$transform <- tname
  out$call <- call
  class(out) <- "cox.zph"
  out
}

# solve(a, b) on a with a unit diagonal, D a D y = D b and x = D y: the same
# solution, but covariates in very different units (ages in seconds beside
# indicators) no longer make a well-posed system look singular to solve().
scaled_solve <- function(a, b) {
  d <- sqrt(abs(diag(a)))
  s <- ifelse(is.finite(d) & d > 0, 1 / d, 1)
  solve(a * outer(s, s), b * s) * s
}

# One minus the Kaplan-Meier estimate over all rows just before each time;
# with start times, a row is at risk on (start, time].
km_before <- function(times, status, starts = NULL) {
  unique_times <- sort(unique(times))
  at <- match(times, unique_times)
  deaths <- tabulate(at[status == 1L], length(unique_times))
  at_risk <- rev(cumsum(rev(tabulate(at, length(unique_times)))))
  if (!is.null(starts)) {
    # Less the rows that start at or after each time.
    at_risk <- at_risk - (length(starts) -
                            findInterval(unique_times, sort(starts), left.open = TRUE))
  }
  surv <- cumprod(1 - deaths / at_risk)
  before <- findInterval(times, unique_times, left.open = TRUE)
  1 - c(1, surv)[before + 1L]
}
