#' Concordance of a Cox fit
#'
#' Harrell's concordance between the linear predictor of a fit made by
#' [cox_fit()] and the observed survival, with its standard error, equal to
#' [survival::concordance()] for the same model fitted by
#' [survival::coxph()]. A pair of rows is comparable when the one with the
#' shorter time had an event (within a stratum for stratified fits); it is
#' concordant when that row has the larger linear predictor. The counts are
#' made over time-sorted rows with a tree over the ranks of the scores, so the
#' cost grows as n log n. The sorts and the sweep run on the threads
#' [cox_control()] takes by default, with the same result for any number of
#' them. Besides its inputs the computation takes about 50 bytes a row; its
#' scratch blocks of a megabyte or more are kept for the next call (at most
#' 64 MB in all, about 50 MB after a call on a million rows), since
#' touching fresh memory costs as much as the counting itself.
#'
#' Only the default settings of survival's method are available: `newdata`,
#' `cluster`, `ymin`, `ymax`, other time weights, influence values, ranks and
#' further fits are refused.
#'
#' Fits with case weights count each pair by the weight of its event row
#' times that of the other row; in counting-process fits a row is compared
#' with an event at time t when start < t <= stop; the influence of rows in
#' one group of a `cluster()` term is summed before the variance is taken.
#' All as `concordance()` does for the `coxph()` fit.
#'
#' For fits made by [cox_fit_stream()] the source is read once more and
#' every row's time, status and linear predictor (with its start time, case
#' weight and cluster id where the source has them) are kept in memory: three
#' to six numbers a row. The cluster ids count only for fits whose robust
#' variance was summed within them. Plain Arrow IPC files of models without
#' case weights, offsets, clusters or start times are read natively, each
#' batch's linear predictors on the threads, into vectors of the fit's row
#' count.
#'
#' @param object A `"cox_fit"` made by [cox_fit()] from a formula.
#' @param ... Not used; further fits to compare are refused.
#' @param newdata,cluster,ymin,ymax,influence,ranks Not supported; must be
#'   left out (or, for `influence` and `ranks`, at 0 and `FALSE`).
#' @param timewt Time weights; only `"n"`, the default, is available.
#' @param timefix Must be `TRUE`: near-equal times are treated as ties by
#'   [survival::aeqSurv()] first, as `concordance()` of a `coxph()` fit
#'   always treats the fitted rows.
#' @param keepstrata Whether to keep the counts of each stratum as rows of a
#'   matrix; a number keeps them when there are at most that many strata.
#' @return An object of class `"concordance"` (printed by survival's method)
#'   with `concordance`, `count` (concordant, discordant, tied.x, tied.y,
#'   tied.xy pairs, one row per stratum when kept), `n`, `var` (the
#'   infinitesimal-jackknife variance of the concordance), `cvar` (its
#'   variance under the Cox model) and `call`.
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
#'                data = lung)
#' concordance(fit)
#' @name concordance.cox_fit
#' @export
concordance.cox_fit <- function(object, ..., newdata, cluster, ymin, ymax,
                                timewt = "n", influence = 0, ranks = FALSE,
                                timefix = TRUE, keepstrata = 10) {
  call <- match.call()
  if (...length()) {
    stop("concordance() of a cox_fit takes one fit: comparing several fits is not supported",
         call. = FALSE)
  }
  for (arg in c("newdata", "cluster", "ymin", "ymax")) {
    if (!eval(call("missing", as.name(arg)))) {
      stop(sprintf("`%s` is not supported by concordance() for cox_fit fits: leave it out",
                   arg), call. = FALSE)
    }
  }
  if (!identical(timewt, "n")) {
    stop("`timewt` must be \"n\": other time weights are not supported for cox_fit fits",
         call. = FALSE)
  }
  if (!identical(influence, 0) && !identical(influence, 0L)) {
    stop("`influence` must be 0: influence values are not supported for cox_fit fits",
         call. = FALSE)
  }
  if (!identical(ranks, FALSE)) {
    stop("`ranks` must be FALSE: ranks are not supported for cox_fit fits",
         call. = FALSE)
  }
  # survival's method merges near-equal times of the fitted rows whatever
  # `timefix` says; FALSE would promise a different answer than it gives.
  if (!isTRUE(timefix)) {
    stop("`timefix` must be TRUE: near-equal times of the fitted rows are always merged by survival::aeqSurv(), as concordance() of a coxph fit merges them",
         call. = FALSE)
  }
  if (!(is.logical(keepstrata) || is.numeric(keepstrata)) ||
      length(keepstrata) != 1L || is.na(keepstrata)) {
    stop("`keepstrata` must be TRUE, FALSE or a number of strata", call. = FALSE)
  }
  out <- fit_concordance(object, merge_times = TRUE)
  n_strata <- nrow(out$count)
  if (is.numeric(keepstrata)) keepstrata <- n_strata <= keepstrata
  if (n_strata == 1L || !keepstrata) out$count <- colSums(out$count)
  out$call <- call
  class(out) <- "concordance"
  out
}

#' @importFrom survival concordance
NULL

# The concordance of a fit's rows and linear predictors, with their case
# weights, strata and the clusters its robust variance used; near-equal times
# merged as survival::aeqSurv() merges them when `merge_times`, as stored
# otherwise (coxph() computes its summary's concordance so).
fit_concordance <- function(object, merge_times) {
  stream_rows <- is.null(object$y) && !is.null(object$source)
  stream <- is_stream_fit(object)
  weighted <- needs_weighted_concordance(object)
  if (stream_rows && !weighted && is.null(object$cluster_term)) {
    # Bare columns: the rows need no Surv response.
    rows <- stream_fit_rows(object, "concordance()", surv = FALSE)
    surv <- function() {
      structure(cbind(time = rows$time, status = rows$status), type = "right",
                class = "Surv")
    }
    return(concordance_plain(rows$time, rows$status, rows$score, rows$stratum,
                             merge_times, surv))
  }
  rows <- if (stream_rows) {
    stream_fit_rows(object, "concordance()")
  } else {
    check_response_fit(object, "concordance")
    list(y = object$y, score = object$linear.predictors,
         stratum = object$stratum_codes)
  }
  # A stream fit's cluster column counts only when its robust variance used it.
  clusters <- if (!stream) concordance_clusters(object) else
    if (!is.null(object$cluster_term)) rows$cluster
  weights <- if (stream) rows$weights else object$weights
  if (weighted || !is.null(clusters)) {
    y <- if (merge_times) aeq_surv(rows$y) else rows$y
    concordance_weighted(y, rows$score, rows$stratum, weights, clusters)
  } else {
    # The response's own matrix, its columns read in place when it holds
    # doubles: unclass() would copy them.
    y <- rows$y
    if (is.double(y)) {
      concordance_plain(y, NULL, rows$score, rows$stratum, merge_times, function() rows$y)
    } else {
      y <- unclass(y)
      concordance_plain(y[, 1L], y[, 2L], rows$score, rows$stratum, merge_times,
                        function() rows$y)
    }
  }
}

# The unweighted concordance of right-censored rows given as columns (or
# as the two-column matrix `time` of times and statuses, `status` NULL; a
# Surv response is read as its matrix), with
# near-equal times merged when `merge_times`: over one stratum by the pass
# itself, natively for finite times, else by survival::aeqSurv() on the
# response `surv()` returns.
concordance_plain <- function(time, status, score, stratum, merge_times, surv) {
  if (merge_times && (is.null(stratum) || max(stratum) == 1L)) {
    # One stratum: the pass checks the rows and merges near-equal times in
    # its own passes over them, unless a time is not finite.
    out <- concordance_core(time, status, score, stratum, sqrt(.Machine$double.eps),
                            checked_in_pass = TRUE)
    if (!is.null(out)) return(out)
  }
  tolerance <- -1
  split_columns <- function() {
    if (is.null(status)) {
      y <- unclass(time)
      status <<- y[, 2L]
      time <<- y[, 1L]
    }
  }
  if (merge_times && all_finite_head(time, length(score), default_threads())) {
    if (is.null(stratum) || max(stratum) == 1L) {
      tolerance <- sqrt(.Machine$double.eps)
    } else {
      split_columns()
      merged <- aeq_times_cpp(time, sqrt(.Machine$double.eps), default_threads())
      if (length(merged)) time <- merged
    }
  } else if (merge_times) {
    split_columns()
    time <- unclass(aeq_surv(surv()))[, 1L]
  }
  concordance_core(time, status, score, stratum, tolerance)
}

# survival::aeqSurv() of a response, natively for right-censored times (one
# sort at most, none for rows in time order, and no copy when nothing is
# merged); survival's own for counting-process responses.
aeq_surv <- function(y, tolerance = sqrt(.Machine$double.eps)) {
  if (ncol(y) != 2L || !all(is.finite(y[, 1L]))) return(survival::aeqSurv(y, tolerance))
  merged <- aeq_times_cpp(as.double(y[, 1L]), tolerance, default_threads())
  if (!length(merged)) return(y)
  z <- cbind(merged, as.integer(y[, 2L]))
  attributes(z) <- attributes(y)
  z
}

# Concordance of `score` (higher means earlier death) with right-censored
# `time`/`status`, within the strata given by integer codes `stratum` (NULL
# for none). Only per-row vectors are needed, so fits over streams can collect
# them in one pass and call this too. `count` has one row per stratum code.
# A `merge_tolerance` of 0 or more merges near-equal times as
# survival::aeqSurv() does (for one stratum only). With `checked_in_pass`,
# the rows of one stratum are checked by the pass itself, and NULL is
# returned when a time is not finite, or the codes are not all 1, for the
# caller to take the steps that handle them.
concordance_core <- function(time, status, score, stratum = NULL, merge_tolerance = -1,
                             checked_in_pass = FALSE) {
  # No `status`: `time` is the matrix of times and statuses, read in place.
  columns <- is.null(status)
  n <- if (columns) length(score) else length(time)
  if (columns && (!is.matrix(time) || !is.double(time) || ncol(time) != 2L || nrow(time) != n)) {
    stop(sprintf("`time` must be a matrix of times and statuses with a row per score (got %d values for %d scores)",
                 length(time), length(score)), call. = FALSE)
  }
  if (!columns && (length(status) != n || length(score) != n)) {
    stop(sprintf("`time`, `status` and `score` must have the same length (got %d, %d and %d)",
                 n, length(status), length(score)), call. = FALSE)
  }
  if (!is.null(stratum) && length(stratum) != n) {
    stop(sprintf("`stratum` must have one code per row (got %d, expected %d)",
                 length(stratum), n), call. = FALSE)
  }
  if (checked_in_pass) {
    if (merge_tolerance < 0 || !(is.null(stratum) || (!anyNA(stratum) && all(stratum == 1L)))) {
      return(NULL)
    }
    fit <- concordance_pass(if (columns) time else as.double(time),
                            if (columns) double(0) else as.double(status), as.double(score),
                            integer(0), 1L, default_threads(),
                            merge_tolerance = merge_tolerance, check = TRUE)
    if (identical(fit$fault, 3L)) return(NULL)
    return(concordance_result(fit, n, 1L, integer(0)))
  }
  # One native pass over the rows for what R would check in several.
  fault <- concordance_input_fault(if (columns) time else as.double(time),
                                   if (columns) double(0) else as.double(status),
                                   as.double(score), default_threads())
  concordance_fault(if (anyNA(stratum)) 1L else fault)
  # No codes: one stratum.
  stratum <- if (is.null(stratum)) integer(0) else as.integer(stratum)
  n_strata <- if (n && length(stratum)) max(stratum) else 1L
  if (length(stratum) && min(stratum) < 1L) {
    stop("`stratum` codes must be positive integers", call. = FALSE)
  }
  if (merge_tolerance >= 0 && n_strata > 1L) {
    stop("near-equal times are merged here for one stratum only", call. = FALSE)
  }
  fit <- concordance_pass(if (columns) time else as.double(time),
                          if (columns) double(0) else as.double(status), as.double(score),
                          stratum, n_strata, default_threads(),
                          merge_tolerance = merge_tolerance)
  concordance_result(fit, n, n_strata, stratum)
}

# Stops for concordance_input_fault()'s codes: 1, a value missing; 2, a
# status not 0 or 1.
concordance_fault <- function(fault) {
  if (fault == 1L) {
    stop("`time`, `status`, `score` and `stratum` must not have missing values",
         call. = FALSE)
  }
  if (fault == 2L) {
    stop("`status` must be 0 (censored) or 1 (event)", call. = FALSE)
  }
}

# concordance_core()'s value from the pass's.
concordance_result <- function(fit, n, n_strata, stratum) {
  if (!is.null(fit$fault)) concordance_fault(fit$fault)
  # Strata with no rows have no pairs; survival lists only the strata present.
  present <- if (n_strata == 1L) n > 0L else tabulate(stratum, n_strata) > 0L
  count <- fit$count[present, , drop = FALSE]
  colnames(count) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  list(concordance = fit$concordance, count = count, n = n, var = fit$var,
       cvar = fit$cvar)
}

# Fits whose concordance takes case weights or (start, stop] risk sets.
needs_weighted_concordance <- function(object) {
  !is.null(object$weights) || is_counting_fit(object) ||
    (is_stream_fit(object) && !is.null(object$start))
}

# The clusters coxph() sums the concordance's influence within: those of a
# cluster() term, also when `robust` = FALSE left them out of the variance of
# the coefficients.
concordance_clusters <- function(object) {
  if (is.null(object$cluster_term)) return(NULL)
  cox_fit_frame(object)[["(cluster)"]]
}

# Concordance of `score` with the Surv response `y` within strata, with case
# weights (NULL for none) and clusters of rows (NULL for none), as survival's
# concordancefit() computes it for a Cox model's linear predictor: the counts
# of each stratum from one sweep over its rows, and the infinitesimal
# jackknife variance from each row's influence, summed within clusters.
concordance_weighted <- function(y, score, stratum, weights, cluster = NULL) {
  n <- nrow(y)
  counting <- ncol(y) == 3L
  stop_time <- as.double(y[, if (counting) "stop" else "time"])
  start_time <- if (counting) as.double(y[, "start"]) else double(0)
  status <- as.integer(y[, "status"])
  if (is.null(weights)) weights <- rep(1, n)
  if (is.null(stratum)) stratum <- rep(1L, n)
  codes <- sort(unique(stratum))
  count <- matrix(0, length(codes), 6L)
  influence <- matrix(0, n, 5L)
  for (k in seq_along(codes)) {
    rows <- which(stratum == codes[k])
    if (!any(status[rows] == 1L)) next
    ranks <- match(score[rows], sort(unique(score[rows])))
    by_stop <- order(-stop_time[rows], status[rows], score[rows])
    by_start <- if (counting) order(-start_time[rows]) else integer(0)
    piece <- concordance_weighted_cpp(if (counting) start_time[rows] else double(0),
                                      stop_time[rows], status[rows], ranks,
                                      as.double(weights[rows]), by_stop - 1L,
                                      by_start - 1L, max(ranks))
    count[k, ] <- piece$count
    influence[rows, ] <- piece$influence
  }
  total <- colSums(count)
  pairs <- sum(total[1:3])
  somers <- (total[1L] - total[2L]) / pairs
  dfbeta <- weights * ((influence[, 1L] - influence[, 2L]) / pairs -
                         (somers / pairs) * rowSums(influence[, 1:3, drop = FALSE]))
  if (!is.null(cluster)) dfbeta <- rowsum(dfbeta, cluster, reorder = FALSE)
  # Reversed, as for a Cox model: a larger score means an earlier event.
  count <- count[, c(2L, 1L, 3L, 4L, 5L), drop = FALSE]
  colnames(count) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  list(concordance = 1 - (somers + 1) / 2, count = count, n = n,
       var = sum(dfbeta^2) / 4, cvar = total[6L] / (4 * pairs^2))
}

check_response_fit <- function(object, what) {
  if (is.null(object$y) || is.null(object$terms_x)) {
    stop(sprintf("%s() needs a fit made by cox_fit() from a formula; fits over streams keep no per-row times or covariates",
                 what), call. = FALSE)
  }
}
