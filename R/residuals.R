#' Residuals of a Cox fit
#'
#' The residuals that `residuals()` gives for a [survival::coxph()] fit with
#' Efron ties, for fits made by [cox_fit()]: the same values, names, order and
#' handling of strata and missing values.
#'
#' Martingale and deviance residuals come from the fitted response and linear
#' predictors; score, Schoenfeld, dfbeta, dfbetas and scaled Schoenfeld
#' residuals also need the covariates, rebuilt from the data named in the call
#' as `model.matrix()` rebuilds them; data that no longer give the fit's
#' response, weights and linear predictors (changed since the fit, or a name
#' that now finds other data where the formula was written) are refused.
#' Within a group of tied event times the
#' cumulative hazard and the covariate means are averaged over the Efron steps,
#' as survival does. Every type takes one pass over the rows sorted by time.
#'
#' Fits with case weights, `offset()` terms, Breslow's ties or
#' counting-process data `Surv(start, stop, event)` have the residuals
#' `coxph()` gives for them (a counting-process row's over its own
#' (start, stop], named and ordered by its stop time); dfbeta, dfbetas and
#' scaled Schoenfeld residuals use the model-based variance (`naive.var`) of
#' fits with a robust variance, as `coxph()`'s do, and are not summed within
#' the clusters of a `cluster()` term unless `collapse` says so, as for
#' `coxph()`.
#'
#' @param object A `"cox_fit"` object made by [cox_fit()] from a formula.
#' @param type `"martingale"` (the default), `"deviance"`, `"score"`,
#'   `"schoenfeld"`, `"dfbeta"` (score residuals times the variance of the
#'   coefficients: the approximate change in each coefficient when the row is
#'   left out), `"dfbetas"` (dfbeta divided by the standard errors) or
#'   `"scaledsch"` (Schoenfeld residuals times the variance and the number of
#'   events, plus the coefficients). `"partial"` is refused.
#' @param collapse A vector with one value per row of the residuals (padded
#'   rows included with `na.exclude`): the residuals are summed within its
#'   values, as for `coxph()`. Refused for `"schoenfeld"` and `"scaledsch"`.
#' @param weighted `TRUE` or `FALSE`: whether the residuals of a fit with case
#'   weights are multiplied by the weights (Schoenfeld residuals by those of
#'   their events), as `coxph()`'s are. By default only `"dfbeta"` and
#'   `"dfbetas"` are. Fits without weights give the same residuals either way.
#' @param ... Refused.
#' @return For `"martingale"` and `"deviance"`, a vector with one value per
#'   row of the data, named by row; with `na.action = na.exclude`, rows left
#'   out of the fit are `NA`. For `"score"`, `"dfbeta"` and `"dfbetas"`, a
#'   matrix with one row per row of the data and one column per coefficient
#'   (a vector for a single coefficient). For `"schoenfeld"` and
#'   `"scaledsch"`, one row per event, in order of time within strata, named
#'   by event time; Schoenfeld residuals of a stratified fit carry the number
#'   of events per stratum in the attribute `"strata"`.
#' @seealso [cox_fit()], [survival::residuals.coxph()].
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
#'                data = lung, na.action = na.exclude)
#' head(residuals(fit))
#' head(residuals(fit, type = "dfbeta"))
#' head(residuals(fit, type = "schoenfeld"))
#' @name residuals.cox_fit
#' @export
residuals.cox_fit <- function(object,
                              type = c("martingale", "deviance", "score",
                                       "schoenfeld", "dfbeta", "dfbetas",
                                       "scaledsch"),
                              collapse = FALSE,
                              weighted = (type %in% c("dfbeta", "dfbetas")),
                              ...) {
  check_no_dots(list(...), "residuals")
  type <- residual_type(type)
  if (!is.logical(weighted) || length(weighted) != 1L || is.na(weighted)) {
    stop("`weighted` must be TRUE or FALSE", call. = FALSE)
  }
  if (!missing(collapse) && type %in% c("schoenfeld", "scaledsch")) {
    stop(sprintf("`collapse` is not available for type = \"%s\": these residuals have one row per event",
                 type), call. = FALSE)
  }
  if (is.null(object$y) || is.null(object$terms_x)) {
    stop("residuals() needs a fit made by cox_fit() from a formula; for fits over streams, cox_residuals_stream() writes them to a file",
         call. = FALSE)
  }

  counting <- is_counting_fit(object)

  rows <- residual_rows(object, object$linear.predictors)
  n <- length(rows$time)
  status <- rows$status
  weights <- if (is.null(object$weights)) rep(1, n) else object$weights
  row_names <- as.character(object$row.names)

  if (type %in% c("martingale", "deviance") && counting) {
    # Each row's expected count over its own (start, stop].
    rr <- status - expected_fitted(object, se.fit = FALSE)$fit
    names(rr) <- row_names
  } else if (type %in% c("martingale", "deviance")) {
    rr <- numeric(n)
    ord <- rows$ord
    rr[ord] <- cox_martingale_sorted(rows$time[ord], status[ord], rows$stratum[ord],
                                     rows$risk[ord], weights[ord], rows$efron)
    names(rr) <- row_names
  } else {
    x <- if (counting) NULL else residual_covariates(object)
    parts <- if (counting) counting_residuals(object)
    p <- length(object$coefficients)
    # As coxph(): the model-based variance, also when `var` is the robust one.
    var <- unname(if (is.null(object$naive.var)) object$var else object$naive.var)
    if (type %in% c("schoenfeld", "scaledsch")) {
      ord <- rows$ord
      sorted <- if (counting) parts$schoenfeld[ord[status[ord] == 1L], , drop = FALSE] else
        cox_schoenfeld_sorted(rows$time[ord], status[ord], rows$stratum[ord],
                              rows$risk[ord], weights[ord], rows$efron,
                              x[ord, , drop = FALSE])
      if (weighted && !is.null(object$weights)) {
        sorted <- sorted * weights[ord][status[ord] == 1L]
      }
      return(schoenfeld_result(object, sorted, rows$time[ord], status[ord],
                               rows$stratum[ord], var, type))
    }
    rr <- if (counting) parts$score else score_residual_matrix(rows, weights, x)
    if (type == "dfbeta") {
      rr <- rr %*% var
    } else if (type == "dfbetas") {
      rr <- (rr %*% var) %*% diag(sqrt(1 / diag(var)), p)
    }
    if (p == 1L) {
      rr <- drop(rr)
      names(rr) <- row_names
    } else {
      # As coxph(): only score residuals name their columns.
      dimnames(rr) <- list(row_names,
                           if (type == "score") names(object$coefficients))
    }
  }
  if (weighted && !is.null(object$weights)) rr <- rr * weights

  if (!is.null(object$na.action)) {
    rr <- stats::naresid(object$na.action, rr)
    if (type == "deviance") status <- stats::naresid(object$na.action, status)
  }
  if (!missing(collapse)) {
    n_rows <- NROW(rr)
    if (length(collapse) != n_rows) {
      stop(sprintf("`collapse` must have one element per row of the residuals (got %d, expected %d)",
                   length(collapse), n_rows), call. = FALSE)
    }
    rr <- drop(rowsum(rr, collapse))
    if (type == "deviance") status <- drop(rowsum(status, collapse))
  }
  if (type == "deviance") {
    sign(rr) * sqrt(-2 * (rr + ifelse(status == 0, 0, status * log(status - rr))))
  } else {
    rr
  }
}

# The fitted rows as the residual kernels take them: risks from the linear
# predictors `lp` (offsets included) and survival's order, by stratum and
# time with events before censored rows at the same time.
residual_rows <- function(object, lp) {
  time <- as.double(object$y[, if (is_counting_fit(object)) "stop" else "time"])
  status <- as.integer(object$y[, "status"])
  n <- length(time)
  stratum <- if (is.null(object$stratum_codes)) integer(n) else object$stratum_codes
  # Residuals depend on the risks only through their ratios; coxph() shifts
  # the linear predictors too, so that exp() cannot overflow.
  if (any(lp > log(.Machine$double.xmax))) {
    lp <- lp + log(.Machine$double.xmax) - (1 + max(lp))
  }
  list(time = time, status = status, stratum = stratum, risk = exp(lp),
       ord = order(stratum, time, -status, method = "radix"),
       efron = !identical(object$method, "breslow"))
}

# Unweighted score residuals in data order, one column per column of x.
score_residual_matrix <- function(rows, weights, x) {
  ord <- rows$ord
  sorted <- cox_score_sorted(rows$time[ord], rows$status[ord], rows$stratum[ord],
                             rows$risk[ord], weights[ord], rows$efron,
                             x[ord, , drop = FALSE])
  rr <- matrix(0, nrow(x), ncol(x))
  rr[ord, ] <- sorted
  rr
}

# Score residuals (one row per row) and Schoenfeld residuals (one row per
# row, meaningful for events) of a counting-process fit, in data order, from
# the hazard table of the fitted rows: a row's score residual gathers the
# table's increments over its own (start, stop], its event (if any) taking
# the Efron share of the hazard at its own tied time, as for right-censored
# rows. `lp` gives the linear predictors (the fitted ones by default).
counting_residuals <- function(object, lp = object$linear.predictors) {
  table <- fit_hazard_table(object, eta = lp, step_means = TRUE)
  x <- fit_covariates(object)
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  dimnames(x) <- NULL
  x <- x - rep(object$means, each = nrow(x))
  codes <- object$stratum_codes
  if (is.null(codes)) codes <- rep.int(1L, nrow(x))
  at <- table_position(table, codes, object$y[, "stop"])
  at_start <- table_position(table, codes, object$y[, "start"])
  event <- object$y[, "status"] == 1
  risk <- exp(lp)
  # The sums over a row's interval are differences of running sums, which
  # cancel when the sums before its start dwarf those of the interval (the
  # hazard falling steeply over calendar time, with a covariate that rises
  # with it): such a row takes them from the latest time down instead, when
  # the sums after its start are the smaller.
  cumhaz <- c(0, table$cumhaz)
  cumxbar <- rbind(0, table$cumxbar)
  after <- function(v) {
    stats::ave(v, table$stratum, FUN = function(u) c(rev(cumsum(rev(u[-1L]))), 0))
  }
  later_haz <- c(0, after(table$hazard))
  later_xbar <- apply(table$xbar, 2L, after)
  dim(later_xbar) <- dim(table$xbar)
  later_xbar <- rbind(0, later_xbar)
  hazard <- cumhaz[at + 1L] - cumhaz[at_start + 1L]
  xhazard <- cumxbar[at + 1L, , drop = FALSE] - cumxbar[at_start + 1L, , drop = FALSE]
  late <- at_start > 0L & later_haz[at_start + 1L] < cumhaz[at + 1L]
  hazard[late] <- later_haz[at_start[late] + 1L] - later_haz[at[late] + 1L]
  xhazard[late, ] <- later_xbar[at_start[late] + 1L, , drop = FALSE] -
    later_xbar[at[late] + 1L, , drop = FALSE]
  over_interval <- xhazard - x * hazard
  schoenfeld <- x - table$xbar_mean[at, , drop = FALSE]
  share <- table$hazard[at] - table$hazard_death[at]
  own <- schoenfeld + risk * (x * share - table$xbar_share[at, , drop = FALSE])
  list(score = risk * over_interval + own * event, schoenfeld = schoenfeld)
}

residual_types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
                    "dfbetas", "scaledsch")

# match.arg() with a message that names the argument; "partial" residuals need
# predict(type = "terms"), which cox_fit fits do not have.
residual_type <- function(type) {
  if (identical(type, residual_types)) return(type[1L])
  if (!is.character(type) || length(type) != 1L || is.na(type)) {
    stop("`type` must be one string", call. = FALSE)
  }
  if (identical(type, "partial")) {
    stop("`type` = \"partial\" is not supported: it needs term predictions, which cox_fit fits do not give",
         call. = FALSE)
  }
  matched <- pmatch(type, residual_types)
  if (is.na(matched)) {
    stop(sprintf("`type` must be one of %s; got \"%s\"",
                 paste0("\"", residual_types, "\"", collapse = ", "), type),
         call. = FALSE)
  }
  residual_types[matched]
}

# The covariate matrix of the fitted rows, centred for accuracy (the residuals
# do not change when a column is shifted).
residual_covariates <- function(object) {
  x <- fit_covariates(object)
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  dimnames(x) <- NULL
  x - rep(colMeans(x), each = nrow(x))
}

schoenfeld_result <- function(object, rr, time, status, stratum, var, type) {
  events <- status == 1L
  event_times <- time[events]
  if (type == "scaledsch" && ncol(rr) > 1L) {
    beta <- ifelse(is.na(object$coefficients), 0, object$coefficients)
    rr <- rr %*% var * sum(events) + rep(beta, each = nrow(rr))
    dimnames(rr) <- list(event_times, names(object$coefficients))
    return(rr)
  }
  if (ncol(rr) == 1L) {
    rr <- drop(rr)
    names(rr) <- event_times
  } else {
    dimnames(rr) <- list(event_times, names(object$coefficients))
  }
  if (!is.null(object$stratum_codes)) {
    labels <- names(object$strata)
    attr(rr, "strata") <- table(factor(labels[stratum[events]], levels = labels))
  }
  if (type == "scaledsch") {
    # One coefficient: scaled as a vector, so that names and strata stay, as
    # in coxph().
    beta <- if (is.na(object$coefficients)) 0 else object$coefficients
    rr <- rr * drop(var) * sum(events) + unname(beta)
  }
  rr
}
