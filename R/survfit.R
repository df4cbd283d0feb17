#' Survival curves and baseline hazards from a Cox fit
#'
#' `survfit()` gives the survival curves predicted by a fit made by
#' [cox_fit()], equal to those `survfit()` gives for the same
#' [survival::coxph()] fit with its defaults (`stype = 2` and the cumulative
#' hazard of the fit's ties, `ctype`): one curve per stratum at the
#' covariate `means` of the fit, or with `newdata` one curve per row. The
#' result has survival's `"survfit"` class, so its `print()`, `summary()`,
#' `plot()` and `quantile()` methods apply. The standard errors are those of
#' the cumulative hazard, including the part due to the variance of the
#' coefficients.
#'
#' `cox_basehaz()` returns the cumulative baseline hazard as a data frame, as
#' [survival::basehaz()] does for a `coxph()` fit.
#'
#' Fits with case weights, offsets, Breslow's ties, a robust variance or
#' counting-process data get the curves `survfit()` gives for the `coxph()`
#' fit: risk sets and counts weighted by the case weights, offsets centred at
#' their weighted mean (those of the curves read from `newdata`), the rows at
#' risk at a time t of a `Surv(start, stop, event)` fit those with
#' start < t <= stop, and the variance of the coefficients that of the fit
#' (the robust one for robust fits).
#'
#' Both need the fit's data again (found from the call, as `coxph()`'s methods
#' find them); in memory their sums run on the threads [cox_control()] takes
#' by default, with the same result for any number of them. For fits made by [cox_fit_stream()] they read the source once
#' more (start-stop files with their companions), for every kind of model
#' above, and keep 6 + p numbers per distinct time of each stratum; `newdata`
#' then gives the covariates by name, and the offset column by its name in
#' the source for fits with offsets, and every row gets one curve per
#' stratum. Plain Arrow IPC files of models without case weights, offsets,
#' clusters or start times are read natively, each batch's linear predictors
#' and risk weights on those threads, with the same result as one thread.
#'
#' @param formula A `"cox_fit"` object made by [cox_fit()] (the name of the
#'   argument is that of survival's generic).
#' @param newdata A data frame with the covariates of the curves to draw, one
#'   curve per row. When it has the strata variables of the fit, each row gets
#'   the curve of its stratum; otherwise every row gets one curve per stratum.
#' @param se.fit Whether to compute standard errors (and so confidence
#'   intervals).
#' @param conf.int Level of the confidence intervals.
#' @param individual,id,influence,start.time,type Not supported: refused,
#'   except for `individual = FALSE` and `influence = FALSE`, their defaults.
#' @param stype Only 2 (survival as the exponential of the cumulative
#'   hazard), the value `coxph()` fits use, is supported.
#' @param ctype The cumulative hazard: 1 for Breslow's, 2 for Efron's; by
#'   default that of the fit's ties, as for `coxph()`.
#' @param conf.type Transformation of the confidence intervals, as in
#'   [survival::survfit.formula()]: `"log"` (the default), `"log-log"`,
#'   `"plain"`, `"logit"`, `"arcsin"` or `"none"`.
#' @param censor Whether to keep the times at which there are only censored
#'   rows.
#' @param na.action What to do with missing values in `newdata`; rows with
#'   missing values are left out by default, as by `survfit()` for `coxph()`.
#' @param ... Refused.
#' @param fit A `"cox_fit"` object made by [cox_fit()].
#' @param centered Whether the hazard is that of a subject at the covariate
#'   `means` of the fit (`TRUE`, as `basehaz()`) or at zero covariates.
#' @return `survfit()`: an object of class `c("survfitcox", "survfit")` with
#'   the components `survfit()` gives for a `coxph()` fit (`n`, `time`,
#'   `n.risk`, `n.event`, `n.censor`, `strata`, `surv`, `cumhaz`, `std.err`,
#'   `logse`, `std.chaz`, `lower`, `upper`, `conf.type`, `conf.int`, `call`);
#'   `surv`, `cumhaz` and `std.err` are matrices with one column per row of
#'   `newdata` when there are several curves per stratum.
#'   `cox_basehaz()`: a data frame with columns `hazard`, `time` and, for
#'   stratified fits, `strata`.
#' @seealso [cox_fit()], [predict.cox_fit()] for expected numbers of events
#'   and survival probabilities at given times.
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
#'                data = lung)
#' curves <- survfit(fit)
#' summary(curves, times = c(180, 365))
#' plot(curves, col = 1:2)
#' patients <- data.frame(age = c(50, 70), ph.ecog = c(0, 2), sex = c(1, 2))
#' quantile(survfit(fit, newdata = patients))
#' head(cox_basehaz(fit))
#' @name cox_survfit
NULL

# The per-time table every curve, baseline hazard and expected count is built
# from. Rows are the distinct times of each stratum, strata in the order of
# their codes, times increasing within a stratum. Only running sums over the
# rows of a stratum taken by decreasing time enter it, so one pass over rows in
# that order can produce it (tie group by tie group) without holding the data.
# Weights are w = exp(eta), with eta the linear predictor centred at the fit's
# means, and x is centred at the same means. At a time t with d events:
#   s0 = sum of w over rows with time >= t, s1 the same sum of w * x;
#   tie_w, tie_wx the same sums over the d events at t;
#   D_k = s0 - (k / d) tie_w, a_k = s1 - (k / d) tie_wx, k = 0, ..., d - 1.
# Columns (increments at t, not cumulated):
#   stratum    integer code of the stratum
#   time, n.risk (rows with time >= t), n.event, n.censor (rows at t)
#   hazard       sum_k 1 / D_k                (Efron hazard; 0 when d = 0)
#   hazard_death sum_k (1 - k / d) / D_k      (the share of an event row at t)
#   varhaz       sum_k 1 / D_k^2
#   xbar         matrix, p columns: sum_k a_k / D_k^2
cox_hazard_table <- function(time, status, eta, x, stratum = NULL,
                             center = double(length(x)), weights = NULL,
                             start = NULL, breslow = FALSE, step_means = FALSE) {
  # x: a matrix, or a named list of its columns (which spares a copy).
  if (!is.list(x)) {
    x <- as.matrix(x)
    x <- stats::setNames(lapply(seq_len(ncol(x)), function(j) as.double(x[, j])),
                         colnames(x))
  }
  # The rows' order (by stratum, then decreasing time, stably) is made by the
  # native code, on the threads the table's sweeps use.
  start_order <- if (is.null(start)) integer(0) else if (is.null(stratum)) {
    order(start, decreasing = TRUE, method = "radix")
  } else {
    order(stratum, start, decreasing = c(FALSE, TRUE), method = "radix")
  }
  table <- hazard_table_cpp(as.double(time), as.integer(status), as.double(eta),
                            x, as.double(center),
                            if (is.null(stratum)) integer(0) else as.integer(stratum),
                            integer(0),
                            if (is.null(weights)) double(0) else as.double(weights),
                            if (is.null(start)) double(0) else as.double(start),
                            start_order, breslow, step_means, default_threads())
  table$x_missing <- NULL
  colnames(table$xbar) <- names(x)
  table
}

# The table of the fitted rows, with its cumulated columns: Breslow's
# hazard when `breslow`, else Efron's. A fit over streams reads its source
# once more for it.
fit_hazard_table <- function(object, breslow = identical(object$method, "breslow"),
                             eta = fit_table_eta(object), step_means = FALSE) {
  if (is_stream_fit(object)) {
    table <- stream_hazard_table(object, "survfit()", breslow = breslow)
  } else {
    # The data's own columns when the model frame would pass them through
    # (unless a value is missing now), centred as the table is built.
    table <- fit_table_columns(object, data_covariate_columns(object), eta, breslow,
                               step_means)
    if (is.null(table)) {
      table <- fit_table_columns(object, fit_covariate_columns(object), eta, breslow,
                                 step_means, missing_ok = TRUE)
    }
  }
  one <- !length(table$stratum) || all(table$stratum == table$stratum[1L])
  by_stratum <- if (one) cumsum else function(v) stats::ave(v, table$stratum, FUN = cumsum)
  table$cumhaz <- by_stratum(table$hazard)
  table$cumvar <- by_stratum(table$varhaz)
  table$cumxbar <- unname(table$xbar)
  for (j in seq_len(ncol(table$xbar))) table$cumxbar[, j] <- by_stratum(table$xbar[, j])
  table
}

# The table of the fitted rows from covariate columns `x`, the response read
# in place; NULL for no columns, or when `x` has missing values and
# `missing_ok` is FALSE.
fit_table_columns <- function(object, x, eta, breslow, step_means, missing_ok = FALSE) {
  if (is.null(x)) return(NULL)
  y <- object$y
  if (!is.double(y)) storage.mode(y) <- "double"
  counting <- is_counting_fit(object)
  start_order <- integer(0)
  if (counting) {
    start <- y[, "start"]
    start_order <- if (is.null(object$stratum_codes)) {
      order(start, decreasing = TRUE, method = "radix")
    } else {
      order(object$stratum_codes, start, decreasing = c(FALSE, TRUE), method = "radix")
    }
  }
  codes <- object$stratum_codes
  weights <- object$weights
  table <- hazard_table_fit_cpp(y, as.double(eta), x, as.double(object$means),
                                if (is.null(codes)) integer(0) else as.integer(codes),
                                if (is.null(weights)) double(0) else as.double(weights),
                                start_order, breslow, step_means, default_threads())
  if (table$x_missing && !missing_ok) return(NULL)
  table$x_missing <- NULL
  colnames(table$xbar) <- names(x)
  table
}

is_counting_fit <- function(object) identical(attr(object$y, "type"), "counting")

# The covariates straight from the fit's data frame when its model frame
# would only pass them through: every term a plain numeric column of the
# data, every row used (no subset, weights, cluster or offset, no row left
# out for missing values; the table built from them checks that none is
# missing now). Rebuilding the frame would give the same columns after
# evaluating the response and looking for missing values in every row. NULL
# when any of that does not hold.
data_covariate_columns <- function(object) {
  call <- object$call
  if (is.null(call$data) || !is.null(call$subset) || !is.null(call$weights) ||
      !is.null(call$na.action) || !is.null(object$na.action) ||
      !is.null(object$cluster_term) || !is.null(object$offset) ||
      !is.null(attr(object$terms, "offset"))) {
    return(NULL)
  }
  labels <- attr(object$terms_x, "term.labels")
  if (!length(labels) || !all(attr(object$terms_x, "order") == 1L) ||
      !identical(labels, names(object$coefficients))) {
    return(NULL)
  }
  data <- eval(call$data, environment(object$terms))
  if (!is.data.frame(data) || nrow(data) != object$n || !all(labels %in% names(data))) {
    return(NULL)
  }
  columns <- lapply(stats::setNames(nm = labels), function(v) data[[v]])
  # Missing values are looked for as the table is built.
  plain <- vapply(columns, function(column) {
    is.numeric(column) && is.null(dim(column)) && !is.object(column)
  }, logical(1))
  if (!all(plain)) return(NULL)
  check_fit_covariates(object, lapply(columns, as.double))
}

# The linear predictors the table is built on, as survfit() for coxph builds
# it: the offsets enter centred at their weighted mean (fit$offset is
# centred at the unweighted one).
fit_table_eta <- function(object) {
  eta <- object$linear.predictors
  if (!is.null(object$offset) && !is.null(object$weights)) {
    eta <- eta - sum(object$offset * object$weights) / sum(object$weights)
  }
  eta
}

# The offsets of the fitted rows as given (fit$offset is centred).
fit_raw_offset <- function(object) {
  offset <- stats::model.offset(cox_fit_frame(object))
  if (is.null(offset)) 0 else as.double(offset)
}

# The sum of the offset() terms of the model over the rows of `newdata` kept
# in its model frame `mf`; 0 for a fit without offsets.
new_offset <- function(object, newdata, mf) {
  positions <- attr(object$terms, "offset")
  if (is.null(object$offset) || !length(positions)) return(0)
  kept <- seq_len(nrow(newdata))
  dropped <- attr(mf, "na.action")
  if (length(dropped)) kept <- kept[-dropped]
  rows <- newdata[kept, , drop = FALSE]
  env <- environment(object$terms)
  variables <- attr(object$terms, "variables")
  offset <- 0
  for (position in positions) {
    expr <- variables[[position + 1L]]
    value <- tryCatch(eval(expr, rows, env), error = function(e) {
      stop(sprintf("`newdata` must have the variables of the model's %s term: %s",
                   paste(deparse(expr), collapse = ""), conditionMessage(e)),
           call. = FALSE)
    })
    offset <- offset + as.double(value)
  }
  bad <- !is.finite(offset)
  if (any(bad)) {
    stop(sprintf("`newdata` gives missing or infinite offsets (first in row %d)",
                 kept[which(bad)[1L]]), call. = FALSE)
  }
  offset
}

check_curve_fit <- function(object, what) {
  if (is_stream_fit(object)) {
    stream_fit_source(object, what)
    return(invisible())
  }
  if (is.null(object$y) || is.null(object$terms_x)) {
    stop(sprintf("%s needs a fit made by cox_fit() from a formula; for fits over streams see cox_fit_stream()",
                 what), call. = FALSE)
  }
}

# Variance of the cumulative hazard of one curve at centred covariates x2
# (before the risk factor), as survfit() for coxph computes it.
curve_variance <- function(table, rows, x2, var) {
  dt <- outer(table$cumhaz[rows], x2) - table$cumxbar[rows, , drop = FALSE]
  table$cumvar[rows] + rowSums((dt %*% var) * dt)
}

#' @rdname cox_survfit
#' @importFrom survival survfit
#' @export
survfit.cox_fit <- function(formula, newdata, se.fit = TRUE, conf.int = 0.95,
                            individual = FALSE, stype = 2, ctype,
                            conf.type = c("log", "log-log", "plain", "none",
                                          "logit", "arcsin"),
                            censor = TRUE, start.time, id, influence = FALSE,
                            na.action = stats::na.omit, type, ...) {
  call <- match.call()
  call[[1L]] <- as.name("survfit")
  object <- formula
  check_no_dots(list(...), "survfit")
  unsupported <- c(start.time = !missing(start.time), id = !missing(id),
                   type = !missing(type),
                   individual = !isFALSE(individual),
                   influence = !isFALSE(influence))
  if (any(unsupported)) {
    stop(sprintf("survfit() does not support %s for cox_fit fits",
                 paste0("`", names(unsupported)[unsupported], "`", collapse = ", ")),
         call. = FALSE)
  }
  if (!identical(as.numeric(stype), 2)) {
    stop("`stype` must be 2 (survival as exp(-cumulative hazard)), the only one available",
         call. = FALSE)
  }
  # coxph()'s default: the hazard of the ties the model was fitted with.
  if (missing(ctype)) {
    ctype <- if (identical(object$method, "breslow")) 1 else 2
  } else if (!is.numeric(ctype) || length(ctype) != 1L || !(ctype %in% 1:2)) {
    stop("`ctype` must be 1 (the Breslow cumulative hazard) or 2 (the Efron one)",
         call. = FALSE)
  }
  check_flag(se.fit, "se.fit")
  check_flag(censor, "censor")
  if (!is.numeric(conf.int) || length(conf.int) != 1L || is.na(conf.int) ||
      conf.int <= 0 || conf.int >= 1) {
    stop("`conf.int` must be a single number between 0 and 1", call. = FALSE)
  }
  conf.type <- if (se.fit) match.arg(conf.type) else "none"
  check_curve_fit(object, "survfit()")

  table <- fit_hazard_table(object, breslow = ctype == 1)
  beta <- ifelse(is.na(object$coefficients), 0, object$coefficients)
  p <- length(beta)
  stream <- is_stream_fit(object)
  # As survfit() for coxph: data that hold a single stratum give one curve,
  # without strata.
  stratified <- (!is.null(object$stratum_codes) || stream) && length(object$strata) > 1L
  levels <- if (stratified) names(object$strata) else NULL
  n_strata <- if (stratified) length(levels) else 1L
  strata_rows <- split(seq_along(table$time),
                       factor(table$stratum, levels = seq_len(n_strata)))
  n_by_stratum <- if (stratified) as.vector(object$strata) else object$n

  if (missing(newdata)) {
    x2 <- matrix(0, 1L, p)
    risk2 <- 1
    curve_names <- NULL
    new_strata <- NULL
  } else {
    if (!is.data.frame(newdata)) {
      stop("`newdata` must be a data frame", call. = FALSE)
    }
    newdata <- integer64_frame(newdata)
  }
  if (!missing(newdata) && stream) {
    # Covariates by name; every row gets a curve in every stratum.
    x2 <- stream_newdata_matrix(object, newdata, na.action)
    if (nrow(x2) == 0L) stop("`newdata` has no rows to draw curves for", call. = FALSE)
    curve_names <- rownames(x2)
    x2 <- x2 - rep(object$means, each = nrow(x2))
    # As in memory: new offsets relative to the weighted mean of the fit's.
    offset2 <- if (is.null(object$offset)) 0 else
      stream_newdata_offset(object, newdata, x2) - table$offset_mean
    risk2 <- exp(drop(x2 %*% beta) + offset2)
    new_strata <- NULL
  } else if (!missing(newdata)) {
    found <- stratified && strata_in_newdata(object, newdata)
    frame_terms <- if (found) stats::delete.response(object$terms) else
      object$terms_x
    mf <- stats::model.frame(frame_terms, newdata, na.action = na.action,
                             xlev = object$xlevels)
    if (nrow(mf) == 0L) stop("`newdata` has no rows to draw curves for", call. = FALSE)
    x2 <- stats::model.matrix(object$terms_x, mf, contrasts.arg = object$contrasts)
    x2 <- x2[, names(object$coefficients), drop = FALSE]
    x2 <- x2 - rep(object$means, each = nrow(x2))
    # As coxph(): new offsets relative to the (weighted) mean of the fit's.
    offset2 <- new_offset(object, newdata, mf)
    if (!is.null(object$offset)) {
      weights <- if (is.null(object$weights)) rep(1, object$n) else object$weights
      offset2 <- offset2 - sum(fit_raw_offset(object) * weights) / sum(weights)
    }
    risk2 <- exp(drop(x2 %*% beta) + offset2)
    curve_names <- row.names(mf)
    new_strata <- NULL
    if (found) {
      new_strata <- new_stratum_codes(object, mf)
      if (anyNA(new_strata)) {
        stop(sprintf("`newdata` has missing strata values (row %s)",
                     curve_names[which(is.na(new_strata))[1L]]), call. = FALSE)
      }
    }
  }

  one_curve <- function(rows, i) {
    cumhaz <- table$cumhaz[rows] * risk2[i]
    out <- list(surv = exp(-table$cumhaz[rows])^risk2[i], cumhaz = cumhaz)
    if (se.fit) {
      out$std.err <- sqrt(curve_variance(table, rows, x2[i, ], object$var) *
                            risk2[i]^2)
    }
    out
  }
  columns <- c("time", "n.risk", "n.event", "n.censor")
  if (!is.null(new_strata)) {
    # One curve per row of newdata, each over the times of its own stratum.
    rows <- strata_rows[new_strata]
    all_rows <- unlist(rows, use.names = FALSE)
    result <- list(n = n_by_stratum[new_strata])
    for (column in columns) result[[column]] <- table[[column]][all_rows]
    result$strata <- stats::setNames(lengths(rows), curve_names)
    curves <- lapply(seq_along(rows), function(i) one_curve(rows[[i]], i))
    for (part in names(curves[[1L]])) {
      result[[part]] <- unlist(lapply(curves, `[[`, part), use.names = FALSE)
    }
  } else {
    result <- list(n = n_by_stratum)
    for (column in columns) result[[column]] <- table[[column]]
    if (stratified) {
      result$strata <- stats::setNames(lengths(strata_rows), levels)
    }
    m <- nrow(x2)
    curves <- lapply(seq_len(m), function(i) {
      pieces <- lapply(strata_rows, one_curve, i)
      lapply(stats::setNames(nm = names(pieces[[1L]])), function(part)
        unlist(lapply(pieces, `[[`, part), use.names = FALSE))
    })
    for (part in names(curves[[1L]])) {
      values <- lapply(curves, `[[`, part)
      result[[part]] <- if (m > 1L) do.call(cbind, values) else values[[1L]]
    }
    if (m > 1L) dimnames(result$surv) <- list(NULL, curve_names)
  }

  if (!censor) {
    keep <- result$n.event > 0
    if (!is.null(result$strata)) {
      owner <- factor(rep(names(result$strata), result$strata),
                      levels = names(result$strata))
      result$strata <- c(table(owner[keep]))
    }
    for (part in c(columns, "surv", "cumhaz", "std.err")) {
      value <- result[[part]]
      if (is.null(value)) next
      result[[part]] <- if (is.matrix(value)) value[keep, , drop = FALSE] else
        value[keep]
    }
  }
  if (se.fit) {
    result$logse <- TRUE
    result$std.chaz <- result$std.err
  }
  if (se.fit && conf.type != "none") {
    limits <- survival_limits(result$surv, result$std.err, conf.type, conf.int)
    result <- c(result, list(lower = limits$lower, upper = limits$upper,
                             conf.type = conf.type, conf.int = conf.int))
  }
  result$call <- call
  class(result) <- c("survfitcox", "survfit")
  result
}

# Confidence limits of survival from the standard error of the cumulative
# hazard (that of log survival), with survfit()'s transformations.
survival_limits <- function(surv, se, conf.type, conf.int) {
  z <- stats::qnorm(1 - (1 - conf.int) / 2)
  switch(conf.type,
    plain = {
      half <- se * surv * z
      list(lower = pmax(surv - half, 0), upper = pmin(surv + half, 1))
    },
    log = {
      s <- ifelse(surv == 0, NA, surv)
      list(lower = exp(log(s) - z * se), upper = pmin(exp(log(s) + z * se), 1))
    },
    `log-log` = {
      s <- ifelse(surv == 0 | surv == 1, NA, surv)
      half <- z * se / log(s)
      list(lower = exp(-exp(log(-log(s)) - half)),
           upper = exp(-exp(log(-log(s)) + half)))
    },
    logit = {
      s <- ifelse(surv == 0, NA, surv)
      half <- z * se * (1 + s / (1 - s))
      list(lower = 1 - 1 / (1 + exp(log(surv / (1 - surv)) - half)),
           upper = 1 - 1 / (1 + exp(log(surv / (1 - surv)) + half)))
    },
    arcsin = {
      s <- ifelse(surv == 0, NA, surv)
      half <- 0.5 * z * se * sqrt(s / (1 - s))
      list(lower = sin(pmax(0, asin(sqrt(s)) - half))^2,
           upper = sin(pmin(pi / 2, asin(sqrt(s)) + half))^2)
    })
}

# Whether new rows give their strata: as survfit() for coxph decides it, each
# strata() term must evaluate in `newdata` alone (with no other function than
# strata() itself), else every row gets a curve in every stratum.
strata_in_newdata <- function(object, newdata) {
  terms <- object$terms
  labels <- rownames(attr(terms, "factors"))[attr(terms, "specials")$strata]
  lookup <- new.env(parent = emptyenv())
  lookup$strata <- function(..., na.group, shortlabel, sep) list(...)
  lookup$list <- list
  all(vapply(labels, function(label) {
    value <- tryCatch(eval(str2lang(label), newdata, lookup),
                      error = function(e) NULL)
    is.list(value) && !any(vapply(value, is.function, logical(1)))
  }, logical(1)))
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
}

#' @rdname cox_survfit
#' @export
cox_basehaz <- function(fit, centered = TRUE) {
  if (!inherits(fit, "cox_fit")) {
    stop("`fit` must be a fit made by cox_fit()", call. = FALSE)
  }
  check_flag(centered, "centered")
  check_curve_fit(fit, "cox_basehaz()")
  curves <- survfit(fit, se.fit = FALSE)
  hazard <- curves$cumhaz
  if (!centered) {
    beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
    hazard <- hazard * exp(-sum(fit$means * beta))
  }
  out <- data.frame(hazard = hazard, time = curves$time)
  if (!is.null(curves$strata)) {
    out$strata <- factor(rep(names(curves$strata), curves$strata),
                         levels = names(curves$strata))
  }
  out
}

# Expected numbers of events of the fitted rows, with standard errors if
# asked, as predict() for coxph gives them: the Efron share of the hazard at
# an event row's own tied time (the expected count of its martingale
# residual), and the full hazard in the standard error. Counting-process rows
# count the hazard over (start, stop] only. The table is built on the linear
# predictors as coxph's predict() builds it.
expected_fitted <- function(object, se.fit) {
  table <- fit_hazard_table(object, eta = object$linear.predictors)
  codes <- object$stratum_codes
  if (is.null(codes)) codes <- rep.int(1L, object$n)
  counting <- is_counting_fit(object)
  at <- table_position(table, codes, object$y[, if (counting) "stop" else "time"])
  at_start <- if (counting) table_position(table, codes, object$y[, "start"])
  status <- object$y[, "status"]
  risk <- exp(object$linear.predictors)
  hazard <- table$cumhaz[at] -
    ifelse(status == 1, table$hazard[at] - table$hazard_death[at], 0)
  if (counting) hazard <- hazard - c(0, table$cumhaz)[at_start + 1L]
  pred <- risk * hazard
  names(pred) <- as.character(object$row.names)
  se <- NULL
  if (se.fit) {
    x <- fit_covariates(object)
    x <- x - rep(object$means, each = nrow(x))
    variance <- expected_variance(table, at, x, object$var)
    if (counting) variance <- variance - expected_variance(table, at_start, x, object$var)
    se <- unname(sqrt(variance)) * risk
  }
  list(fit = pred, se.fit = se)
}

# Position in the table of the last time <= `time` in each row's stratum, 0
# before the first.
table_position <- function(table, codes, time) {
  at <- integer(length(time))
  for (code in unique(codes[!is.na(codes)])) {
    rows <- which(codes == code)
    block <- which(table$stratum == code)
    found <- findInterval(time[rows], table$time[block])
    at[rows] <- ifelse(found == 0L, 0L, block[1L] - 1L + found)
  }
  at[is.na(codes) | is.na(time)] <- NA
  at
}

# Variance of the expected count (before the risk factor) at table positions
# `at` (0 for none) for centred covariates x, row by row.
expected_variance <- function(table, at, x, var) {
  pad <- function(v) c(0, v)[at + 1L]
  cumhaz <- pad(table$cumhaz)
  dt <- cumhaz * x - rbind(0, table$cumxbar)[at + 1L, , drop = FALSE]
  pad(table$cumvar) + rowSums((dt %*% var) * dt)
}

# Expected numbers of events of new rows over (0, time], or (start, stop] for
# counting-process fits, with standard errors if asked.
expected_new <- function(object, newdata, se.fit, na.action) {
  # coxph's predict() adds new offsets to the risk rather than to the linear
  # predictor, and takes the standard errors of new counting-process rows
  # from the fitted rows: neither is a number to give.
  if (!is.null(object$offset)) {
    stop("predict() of type \"expected\" or \"survival\" with `newdata` is not available for fits with offsets: coxph's predict() adds the offsets to exp(lp) rather than to lp",
         call. = FALSE)
  }
  counting <- is_counting_fit(object)
  if (counting && se.fit) {
    stop("`se.fit` = TRUE is not available for predict() of type \"expected\" or \"survival\" with `newdata` on counting-process fits: coxph's predict() takes these standard errors from the fitted rows' risks",
         call. = FALSE)
  }
  stratified <- !is.null(object$stratum_codes)
  response <- all.vars(object$terms[[2L]])
  if (!all(response %in% names(newdata))) {
    stop(sprintf("`newdata` must have the survival times and status of the model's response (missing: %s)",
                 paste(setdiff(response, names(newdata)), collapse = ", ")),
         call. = FALSE)
  }
  mf <- stats::model.frame(object$terms, newdata, na.action = na.action,
                           xlev = object$xlevels)
  y <- stats::model.response(mf)
  if (!identical(attr(y, "type"), attr(object$y, "type"))) {
    stop(sprintf("`newdata` must have a response of the fit's type (\"%s\"); got \"%s\"",
                 attr(object$y, "type"), attr(y, "type")), call. = FALSE)
  }
  x <- stats::model.matrix(object$terms_x, mf, contrasts.arg = object$contrasts)
  x <- x[, names(object$coefficients), drop = FALSE]
  x <- x - rep(object$means, each = nrow(x))
  # Unnamed, and NA for a fit with singular (NA) coefficients, as predict()
  # for coxph gives them.
  risk <- exp(drop(x %*% object$coefficients))
  names(risk) <- NULL
  codes <- if (stratified) new_stratum_codes(object, mf) else rep.int(1L, nrow(x))
  table <- fit_hazard_table(object, eta = object$linear.predictors)
  at <- table_position(table, codes, y[, if (counting) "stop" else "time"])
  hazard <- c(0, table$cumhaz)[at + 1L]
  if (counting) {
    hazard <- hazard - c(0, table$cumhaz)[table_position(table, codes, y[, "start"]) + 1L]
  }
  pred <- hazard * risk
  se <- if (se.fit) unname(sqrt(expected_variance(table, at, x, object$var))) * risk
  list(fit = pred, se.fit = se, na.action = attr(mf, "na.action"))
}
