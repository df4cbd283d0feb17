#' Methods for Cox fits
#'
#' `print()` and `summary()` lay the fit out as [survival::coxph()] users know
#' it; `coef()`, `vcov()`, `confint()`, `logLik()` (and so `AIC()`) and
#' `nobs()` (the number of events) return the usual pieces; `predict()` gives
#' linear predictors, relative risks, expected numbers of events or survival
#' probabilities, with standard errors if asked, for fits made by [cox_fit()],
#' equal to those of `predict()` for a `coxph()` fit;
#' `fitted()` gives the linear predictors of the fitted rows and
#' `model.matrix()` their covariate matrix, rebuilt from the data named in the
#' call, as for `coxph()`; `plot()` draws a forest plot of the hazard ratios.
#' For `residuals()` see [residuals.cox_fit()].
#' With a robust variance (see `robust` in [cox_fit()]), `print()` and
#' `summary()` show the model-based standard errors beside the robust ones
#' and `summary()` the robust score test, as for `coxph()`; z, p, intervals,
#' `vcov()` and `confint()` use the robust variance.
#' `predict()` of fits with case weights, offsets, Breslow's ties or
#' counting-process data gives what it gives for the `coxph()` fit: offsets
#' are added to the linear predictor (new ones centred at the mean of the
#' fit's where `coxph()`'s `predict()` centres them), the stratum means are
#' weighted by the case weights, and expected counts of counting-process rows
#' are those over (start, stop]. Expected counts for `newdata` are refused
#' for fits with offsets (`coxph()`'s `predict()` adds the offsets to the
#' risk rather than to the linear predictor), and so are their standard
#' errors for counting-process fits (`coxph()`'s takes them from the risks of
#' the fitted rows). The concordance of `summary()` takes the case weights,
#' the (start, stop] risk sets and the clusters of a `cluster()` term, as
#' `coxph()`'s does.
#'
#' For fits made by [cox_fit_stream()], `predict()` needs `newdata` and
#' gives `"lp"` and `"risk"` from the coefficients and means alone, for
#' every kind of model but those with offsets; `summary()` shows the
#' concordance as for in-memory fits, from one more pass over the source
#' (the one of [survival::concordance()], three numbers a row): the fit does
#' not compute it, as that pass and its memory are not cheap beside the
#' fit's, and `concordance = FALSE` leaves it out without reading the
#' source.
#'
#' @param x,object A `"cox_fit"` object.
#' @param digits Significant digits to print.
#' @param conf.int,level Confidence level of the intervals; `summary()`
#'   leaves them out with `conf.int = FALSE`, as `summary()` of a `coxph()`
#'   fit does.
#' @param concordance Whether `summary()` computes the concordance, as
#'   `summary()` of a `coxph()` fit shows it; for fits over streams it reads
#'   the source once more.
#' @param scale For `summary()`: the coefficients, their standard errors and
#'   intervals per `scale` units of the covariates, as in `summary()` of a
#'   `coxph()` fit (which leaves the model-based standard error of a robust
#'   fit unscaled); z and p do not change.
#' @param complete For `vcov()`: `FALSE` leaves out the rows and columns of
#'   coefficients that are `NA` (singular columns), as `vcov()` of a
#'   `coxph()` fit does; with `TRUE` they are `NA`.
#' @param signif.stars Whether to flag small p-values with stars.
#' @param parm Coefficients to give intervals for, by name or position.
#' @param newdata A data frame with the covariates of the model; the fitted
#'   rows when left out.
#' @param type `"lp"` for the linear predictor, `"risk"` for its
#'   exponential, `"expected"` for the expected number of events of each row
#'   up to its time (the Efron share at its own tied time for fitted rows, as
#'   `coxph()`'s martingale residuals) or `"survival"` for `exp(-expected)`;
#'   for `"expected"` and `"survival"`, `newdata` must have the response's
#'   time and status. `"terms"` is refused.
#' @param se.fit Whether to return standard errors too, as
#'   `list(fit, se.fit)`; for `"risk"` they are scaled as `coxph()`'s
#'   `predict()` scales them, by the square root of the risk, and for
#'   `"survival"` by the survival probability.
#' @param na.action What to do with missing covariates in `newdata`.
#' @param reference For `"lp"` and `"risk"`, where the linear predictor is zero: at the covariate means
#'   of each row's stratum (`"strata"`, the default, as in `coxph()`; the
#'   overall means for fits without strata), at the means of the fit
#'   (`"sample"`; dummies and other columns whose values all lie in -1, 0, 1
#'   are not centred, as in `coxph()`) or at zero covariates (`"zero"`).
#' @param xlab,main Axis label and title of the plot.
#' @param ... Passed on to the base graphics functions by `plot()`; refused
#'   by `predict()`, `fitted()`, `model.matrix()` and `vcov()`, unused elsewhere.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.cox_fit"`, which for fits made by [cox_fit()] carries
#'   `concordance` (the concordance and its standard error, as
#'   `summary()` of a `coxph()` fit gives them); the others what their
#'   generics promise.
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
#' print(fit)
#' summary(fit)
#' confint(fit)
#' AIC(fit)
#' nobs(fit)
#' predict(fit, newdata = data.frame(age = c(50, 70), sex = 1, ph.ecog = 1),
#'         type = "risk", se.fit = TRUE)
#' head(model.matrix(fit))
#' plot(fit)
#' @name cox_fit_methods
NULL

# With a robust variance, coxph()'s layout: the model-based se beside the
# robust one, which z and p use.
coef_table <- function(x) {
  beta <- x$coefficients
  se <- sqrt(diag(x$var))
  se[is.na(beta)] <- NA
  z <- beta / se
  if (is.null(x$naive.var)) {
    return(cbind(coef = beta, `exp(coef)` = exp(beta), `se(coef)` = se, z = z,
                 p = 2 * stats::pnorm(-abs(z))))
  }
  naive_se <- sqrt(diag(x$naive.var))
  naive_se[is.na(beta)] <- NA
  cbind(coef = beta, `exp(coef)` = exp(beta), `se(coef)` = naive_se,
        `robust se` = se, z = z, p = 2 * stats::pnorm(-abs(z)))
}

format_test <- function(label, test, digits) {
  sprintf("%s= %s  on %d df,   p=%s", label,
          format(round(test[["test"]], 2)), as.integer(test[["df"]]),
          format.pval(test[["pvalue"]], digits = digits))
}

#' @rdname cox_fit_methods
#' @export
print.cox_fit <- function(x, digits = max(1L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) {
    cat("Call:\n")
    dput(x$call)
    cat("\n")
  }
  stats::printCoefmat(coef_table(x), digits = digits, P.values = TRUE,
                      has.Pvalue = TRUE, signif.stars = FALSE, na.print = "NA")
  cat("\n")
  cat(sprintf("Likelihood ratio test=%s  on %d df, p=%s\n",
              format(round(x$lr.test[["test"]], 2)),
              as.integer(x$lr.test[["df"]]),
              format.pval(x$lr.test[["pvalue"]], digits = digits)))
  cat(sprintf("n= %s, number of events= %s \n", format(x$n), format(x$nevent)))
  if (length(x$na.action)) cat(sprintf("   (%s)\n", stats::naprint(x$na.action)))
  if (!isTRUE(x$converged) && x$iter > 0L) {
    cat("The iterations did not converge.\n")
  }
  invisible(x)
}

#' @rdname cox_fit_methods
#' @export
summary.cox_fit <- function(object, conf.int = 0.95, concordance = TRUE, scale = 1,
                            ...) {
  if (!is.logical(concordance) || length(concordance) != 1L || is.na(concordance)) {
    stop("`concordance` must be TRUE or FALSE", call. = FALSE)
  }
  # coxph's summary() takes FALSE (or 0) to leave the intervals out.
  if (!(is.numeric(conf.int) || is.logical(conf.int)) || length(conf.int) != 1L ||
      is.na(conf.int) || conf.int < 0 || conf.int >= 1) {
    stop("`conf.int` must be a level in [0, 1), or FALSE to leave the intervals out",
         call. = FALSE)
  }
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale == 0) {
    stop("`scale` must be a finite non-zero number (the change in the covariates per unit of the coefficients shown)",
         call. = FALSE)
  }
  table <- coef_table(object)
  colnames(table)[ncol(table)] <- "Pr(>|z|)"
  # Coefficients per `scale` units of the covariates, as coxph's summary()
  # shows them; z and p do not change. The model-based se of a robust fit is
  # scaled as well, which coxph's leaves as it is.
  se_columns <- intersect(c("se(coef)", "robust se"), colnames(table))
  table[, c("coef", se_columns)] <- table[, c("coef", se_columns)] * scale
  table[, "exp(coef)"] <- exp(table[, "coef"])
  beta <- table[, "coef"]
  limits <- NULL
  if (conf.int) {
    z <- stats::qnorm((1 + conf.int) / 2)
    se <- if (is.null(object$naive.var)) table[, "se(coef)"] else table[, "robust se"]
    limits <- cbind(exp(beta), exp(-beta), exp(beta - z * se), exp(beta + z * se))
    dimnames(limits) <- list(rownames(table),
                             c("exp(coef)", "exp(-coef)",
                               paste0("lower .", round(100 * conf.int, 2)),
                               paste0("upper .", round(100 * conf.int, 2))))
  }
  out <- list(call = object$call, n = object$n, nevent = object$nevent,
              coefficients = table, conf.int = limits,
              logtest = object$lr.test, waldtest = object$wald.test,
              sctest = object$score.test, loglik = object$loglik,
              iter = object$iter, converged = object$converged,
              na.action = object$na.action, weighted = !is.null(object$weights),
              used.robust = !is.null(object$naive.var))
  if (!is.null(object$rscore)) {
    df <- object$score.test[["df"]]
    out$robscore <- c(test = object$rscore, df = df,
                      pvalue = stats::pchisq(object$rscore, df, lower.tail = FALSE))
  }
  # As coxph() reports it: times compared as stored, strata kept apart; the
  # case weights, (start, stop] risk sets and the clusters of a cluster()
  # term enter as coxph() enters them.
  if (concordance && (is_stream_fit(object) || !is.null(object$y))) {
    # A stream fit does not keep it: it takes a pass over the source that
    # ranks every row, which a fit that only wants its coefficients need not
    # pay for.
    found <- if (!is_stream_fit(object)) fit_concordance(object, merge_times = FALSE) else
      tryCatch(fit_concordance(object, merge_times = FALSE), error = function(e) {
        stop(sprintf("%s; summary() of a fit over streams reads the source for the concordance: use `concordance` = FALSE to leave it out",
                     conditionMessage(e)), call. = FALSE)
      })
    out$concordance <- c(C = found$concordance, `se(C)` = sqrt(found$var))
  }
  structure(out, class = "summary.cox_fit")
}

#' @rdname cox_fit_methods
#' @export
print.summary.cox_fit <- function(x, digits = max(getOption("digits") - 3L, 3L),
                                  signif.stars = getOption("show.signif.stars"),
                                  ...) {
  if (!is.null(x$call)) {
    cat("Call:\n")
    dput(x$call)
    cat("\n")
  }
  cat(sprintf("  n= %s, number of events= %s \n", format(x$n),
              format(x$nevent)))
  if (length(x$na.action)) cat(sprintf("   (%s)\n", stats::naprint(x$na.action)))
  cat("\n")
  stats::printCoefmat(x$coefficients, digits = digits,
                      signif.stars = signif.stars, P.values = TRUE,
                      has.Pvalue = TRUE, na.print = "NA")
  cat("\n")
  if (!is.null(x$conf.int)) {
    print(x$conf.int, digits = digits)
    cat("\n")
  }
  if (!is.null(x$concordance)) {
    cat("Concordance=", format(round(x$concordance[1L], 3)), " (se =",
        format(round(x$concordance[2L], 3)), ")\n")
  }
  cat(format_test("Likelihood ratio test", x$logtest, digits), "\n")
  cat(format_test("Wald test            ", x$waldtest, digits), "\n")
  if (is.null(x$robscore)) {
    cat(format_test("Score (logrank) test ", x$sctest, digits), "\n")
  } else {
    cat(format_test("Score (logrank) test ", x$sctest, digits),
        sprintf(",   Robust = %s  p=%s\n", format(round(x$robscore[["test"]], 2)),
                format.pval(x$robscore[["pvalue"]], digits = digits)), sep = "")
  }
  if (isTRUE(x$used.robust)) {
    cat("\n  (Note: the likelihood ratio and score tests assume independence of\n",
        "     observations within a cluster, the Wald and robust score tests do not).\n",
        sep = "")
  }
  if (!isTRUE(x$converged) && x$iter > 0L) {
    cat("The iterations did not converge.\n")
  }
  invisible(x)
}

#' @rdname cox_fit_methods
#' @export
vcov.cox_fit <- function(object, complete = TRUE, ...) {
  check_no_dots(list(...), "vcov")
  if (!is.logical(complete) || length(complete) != 1L || is.na(complete)) {
    stop("`complete` must be TRUE or FALSE", call. = FALSE)
  }
  v <- object$var
  missing_coef <- is.na(object$coefficients)
  # As vcov() of coxph(): without the rows and columns of coefficients left
  # out as singular when not `complete`.
  if (!complete) return(v[!missing_coef, !missing_coef, drop = FALSE])
  v[missing_coef, ] <- NA
  v[, missing_coef] <- NA
  v
}

#' @rdname cox_fit_methods
#' @export
confint.cox_fit <- function(object, parm, level = 0.95, ...) {
  beta <- object$coefficients
  if (missing(parm)) parm <- names(beta)
  else if (is.numeric(parm)) parm <- names(beta)[parm]
  z <- stats::qnorm((1 + level) / 2)
  se <- sqrt(diag(vcov(object)))[parm]
  limits <- cbind(beta[parm] - z * se, beta[parm] + z * se)
  percent <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                          scientific = FALSE, digits = 3), "%")
  dimnames(limits) <- list(parm, percent)
  limits
}

#' @rdname cox_fit_methods
#' @export
logLik.cox_fit <- function(object, ...) {
  structure(object$loglik[2L], df = sum(!is.na(object$coefficients)),
            nobs = object$nevent, class = "logLik")
}

#' @rdname cox_fit_methods
#' @export
nobs.cox_fit <- function(object, ...) object$nevent

#' @rdname cox_fit_methods
#' @export
predict.cox_fit <- function(object, newdata,
                            type = c("lp", "risk", "expected", "terms", "survival"),
                            se.fit = FALSE, na.action = stats::na.pass,
                            reference = c("strata", "sample", "zero"), ...) {
  check_no_dots(list(...), "predict")
  # From the coefficients and means alone, whatever the model; offsets are
  # refused by predict_stream_fit(), which names their column.
  if (is_stream_fit(object)) {
    check_plain_fit(object, "predict()",
                    allow = c("weights", "robust", "offset", "breslow", "counting"))
  }
  type <- match.arg(type)
  if (type == "terms") {
    stop("`type` = \"terms\" is not supported: use \"lp\", \"risk\", \"expected\" or \"survival\"",
         call. = FALSE)
  }
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit)) {
    stop("`se.fit` must be TRUE or FALSE", call. = FALSE)
  }
  reference <- match.arg(reference)
  if (is.null(object$terms_x) && !is.null(object$source)) {
    return(predict_stream_fit(object, newdata, type, se.fit, reference, na.action))
  }
  check_formula_fit(object, "predict")
  if (type %in% c("expected", "survival")) {
    check_curve_fit(object, "predict()")
    if (missing(newdata)) {
      expected <- expected_fitted(object, se.fit)
      na_used <- object$na.action
    } else {
      if (!is.data.frame(newdata)) {
        stop("`newdata` must be a data frame", call. = FALSE)
      }
      expected <- expected_new(object, integer64_frame(newdata), se.fit, na.action)
      na_used <- expected$na.action
    }
    pred <- expected$fit
    se <- expected$se.fit
    if (type == "survival") {
      pred <- exp(-pred)
      if (se.fit) se <- se * pred
    }
    if (!is.null(na_used)) {
      pred <- stats::napredict(na_used, pred)
      if (se.fit) se <- stats::napredict(na_used, se)
    }
    return(if (se.fit) list(fit = pred, se.fit = se) else pred)
  }
  beta <- ifelse(is.na(object$coefficients), 0, object$coefficients)
  by_stratum <- !is.null(object$strata_means) && reference == "strata"
  # When coxph's predict() works from the covariates; only then does it
  # centre new offsets at the mean of the fit's.
  use_x <- se.fit || by_stratum || (reference == "zero" && any(object$means != 0))
  offset <- 0

  if (missing(newdata)) {
    na_used <- object$na.action
    if (!se.fit && !by_stratum &&
        (reference != "zero" || all(object$means == 0))) {
      # coxph() returns its stored linear predictors here, unnamed.
      pred <- object$linear.predictors
      x <- NULL
    } else if (!se.fit && by_stratum) {
      shift <- sum(object$means * beta) -
        drop(strata_centres(object) %*% beta)[object$stratum_codes]
      pred <- object$linear.predictors + shift
      names(pred) <- as.character(object$row.names)
      x <- NULL
    } else {
      x <- fit_covariates(object, row_names = TRUE)
      attr(x, "assign") <- NULL
      attr(x, "contrasts") <- NULL
      codes <- object$stratum_codes
      if (!is.null(object$offset)) offset <- object$offset
    }
  } else {
    if (!is.data.frame(newdata)) {
      stop("`newdata` must be a data frame", call. = FALSE)
    }
    newdata <- integer64_frame(newdata)
    # coxph's predict() reads the strata of new rows whenever it works from
    # the covariates (not only to centre by stratum), and then gives NA for a
    # row whose stratum is missing.
    with_strata <- !is.null(object$strata_means) &&
      (by_stratum || se.fit || (reference == "zero" && any(object$means != 0)))
    frame_terms <- if (with_strata) stats::delete.response(object$terms) else
      object$terms_x
    mf <- stats::model.frame(frame_terms, newdata, na.action = na.action,
                             xlev = object$xlevels)
    na_used <- attr(mf, "na.action")
    x <- stats::model.matrix(object$terms_x, mf, contrasts.arg = object$contrasts)
    x <- x[, names(object$coefficients), drop = FALSE]
    if (with_strata) {
      codes <- new_stratum_codes(object, mf)
      x[is.na(codes), ] <- NA
    }
    offset <- new_offset(object, newdata, mf)
    if (use_x && !is.null(object$offset)) offset <- offset - mean(fit_raw_offset(object))
  }
  if (!is.null(x)) {
    if (by_stratum) {
      x <- x - strata_centres(object)[codes, , drop = FALSE]
    } else if (reference != "zero") {
      x <- x - rep(object$means, each = nrow(x))
    }
    pred <- drop(x %*% beta) + offset
    names(pred) <- rownames(x)
    if (se.fit) se <- sqrt(rowSums((x %*% object$var) * x))
  }
  if (type == "risk") {
    pred <- exp(pred)
    # coxph's predict() scales by the square root of the risk; kept so that
    # the two agree.
    if (se.fit) se <- se * sqrt(pred)
  }
  if (!is.null(na_used)) {
    pred <- stats::napredict(na_used, pred)
    if (se.fit) se <- stats::napredict(na_used, se)
  }
  if (se.fit) list(fit = pred, se.fit = se) else pred
}

# The covariate means of each stratum that predict() centres at, one row per
# stratum: weighted by the case weights, as coxph's predict() weighs them.
strata_centres <- function(object) {
  if (is.null(object$weights)) return(object$strata_means)
  x <- fit_covariates(object)
  weights <- object$weights
  sums <- rowsum(unclass(x) * weights, object$stratum_codes, reorder = TRUE)
  centres <- sums / as.vector(rowsum(weights, object$stratum_codes, reorder = TRUE))
  dimnames(centres) <- dimnames(object$strata_means)
  centres
}

# The strata of new rows as positions in the fit's strata, matched by label as
# coxph's predict() matches them; NA where a stratum variable is missing.
new_stratum_codes <- function(object, mf) {
  strata_vars <- attr(attr(mf, "terms"), "specials")$strata
  stratum <- if (length(strata_vars) == 1L) mf[[strata_vars]] else
    survival::strata(mf[strata_vars], shortlabel = TRUE)
  stratum <- as.character(stratum)
  codes <- match(stratum, rownames(object$strata_means))
  unknown <- unique(stratum[is.na(codes) & !is.na(stratum)])
  if (length(unknown)) {
    stop(sprintf("`newdata` has strata not found in the fit: %s",
                 paste(unknown, collapse = ", ")), call. = FALSE)
  }
  codes
}

check_formula_fit <- function(object, what) {
  if (is.null(object$terms_x)) {
    stop(sprintf("%s() needs a fit made by cox_fit() from a formula", what),
         call. = FALSE)
  }
}

# Methods refuse the kinds of fit they have not been checked against coxph()
# (or, over streams, against the in-memory fit) for, rather than give
# numbers that coxph() would not; `allow` names the kinds a method handles.
check_plain_fit <- function(object, what, allow = character()) {
  kinds <- c(weights = if (!is.null(object$weights)) "case weights",
             robust = if (!is.null(object$naive.var)) "a robust variance",
             offset = if (!is.null(object$offset)) "offsets",
             breslow = if (identical(object$method, "breslow")) "Breslow's ties",
             counting = if (identical(attr(object$y, "type"), "counting") ||
                            !is.null(object$start))
               "counting-process data")
  kinds <- kinds[setdiff(names(kinds), allow)]
  if (length(kinds)) {
    stop(sprintf("%s is not available for fits with %s", what,
                 paste(kinds, collapse = " and ")), call. = FALSE)
  }
}

check_no_dots <- function(dots, what) {
  if (length(dots)) {
    labels <- names(dots)
    if (is.null(labels)) labels <- character(length(dots))
    labels[labels == ""] <- "(unnamed)"
    stop(sprintf("%s() does not support the argument(s) %s for cox_fit fits",
                 what, paste0("`", labels, "`", collapse = ", ")), call. = FALSE)
  }
}

# The model frame of the fitted rows, rebuilt from the call as coxph() rebuilds
# its own: the data are looked up again where the formula was written.
cox_fit_frame <- function(object) {
  call <- object$call
  env <- environment(object$terms)
  data <- if (is.null(call$data)) NULL else integer64_frame(eval(call$data, env))
  na_action <- if (is.null(call$na.action)) cox_na_omit else
    check_na_action(eval(call$na.action, env), env)
  # Weights and cluster enter the frame as in the fit, so that rows missing
  # them are left out again.
  mf <- cox_frame(object$terms, data, call$subset, na_action, call$weights,
                  object$cluster_term)
  if (nrow(mf) != object$n) {
    stop_changed_data(object, sprintf("got %d rows, expected %d", nrow(mf), object$n))
  }
  # Same rows but other values would give the methods' numbers for data the
  # fit never saw.
  changed <- if (!identical_values(frame_response(mf), object$y)) "the times or statuses differ" else
    if (!identical_values(stats::model.weights(mf), object$weights,
                          unset = 1)) "the case weights differ"
  if (!is.null(changed)) {
    stop_changed_data(object, changed)
  }
  mf
}

# The methods look the data up again by the name in the call, where the
# formula was written: a fit made in a function from a formula written
# outside finds whatever that name means there.
stop_changed_data <- function(object, what) {
  data <- object$call$data
  where <- if (is.null(data)) "the variables of the formula name" else
    sprintf("`%s` names", paste(deparse(data), collapse = ""))
  stop(sprintf("the data of the fit have changed since it was made (%s), or %s other data where the formula was written",
               what, where), call. = FALSE)
}

# Whether two vectors (or Surv matrices) hold the same numbers; `unset`
# stands for a NULL, as the fit keeps no weights that are all 1.
identical_values <- function(new, old, unset = NULL) {
  if (is.null(old) && !is.null(unset)) old <- rep(unset, length(new))
  if (is.null(new) && !is.null(unset)) new <- rep(unset, length(old))
  new <- as.double(unclass(new))
  old <- as.double(unclass(old))
  length(new) == length(old) && !anyNA(new != old) && all(new == old)
}

# The covariates rebuilt from the data give the fit's linear predictors again
# unless the data changed since the fit; the bound (1e-8 of the size of each
# row's terms) is far above rounding. `x` is a matrix or a list of columns;
# one native sweep on the threads, no full-length temporaries.
check_fit_covariates <- function(object, x) {
  if (!length(object$coefficients)) return(invisible(x))
  beta <- ifelse(is.na(object$coefficients), 0, object$coefficients)
  centre <- sum(object$means * beta)
  fitted <- object$linear.predictors
  if (!is.null(object$offset)) fitted <- fitted - object$offset
  columns <- x
  if (is.list(columns)) {
    columns <- lapply(unname(columns), as.double)
  } else if (!is.double(columns)) {
    storage.mode(columns) <- "double"
  }
  rows <- if (is.list(columns)) length(columns[[1L]]) else nrow(columns)
  if (rows != length(fitted) ||
      fit_lp_mismatch_cpp(columns, as.double(beta), centre, sum(abs(object$means * beta)),
                          as.double(fitted), default_threads()) != 0) {
    stop_changed_data(object, "the covariates differ")
  }
  invisible(x)
}

#' @rdname cox_fit_methods
#' @export
model.matrix.cox_fit <- function(object, ...) {
  check_no_dots(list(...), "model.matrix")
  check_formula_fit(object, "model.matrix")
  fit_covariates(object, row_names = TRUE)
}

# The covariate matrix of the fitted rows as model.matrix() gives it for
# coxph. Row names only when asked: no computation reads them, and a million
# of them cost as much as the rest of the matrix.
fit_covariates <- function(object, row_names = FALSE, mf = cox_fit_frame(object)) {
  columns <- plain_columns(object$terms_x, mf)
  if (!is.null(columns)) {
    # One allocation: every attribute goes on before the matrix is shared.
    x <- do.call(cbind, unname(columns))
    dimnames(x) <- list(if (row_names) row.names(mf), names(columns))
    attr(x, "assign") <- strata_shifted_assign(object, seq_along(columns))
    return(check_fit_covariates(object, x))
  }
  x <- stats::model.matrix(object$terms_x, mf, contrasts.arg = object$contrasts)
  assign <- attr(x, "assign")
  contrasts <- attr(x, "contrasts")
  x <- x[, assign != 0L, drop = FALSE]
  if (!row_names) rownames(x) <- NULL
  attr(x, "assign") <- strata_shifted_assign(object, assign[assign != 0L])
  attr(x, "contrasts") <- contrasts
  check_fit_covariates(object, x)
}

# Term numbers count the strata() terms, as in coxph's model matrix.
strata_shifted_assign <- function(object, assign) {
  for (dropped in sort(object$strata_terms)) {
    assign <- assign + (dropped <= assign)
  }
  assign
}

# The covariates of the fitted rows as a named list of columns, taken from
# the data without a copy when every term is a plain numeric column.
fit_covariate_columns <- function(object) {
  mf <- cox_fit_frame(object)
  columns <- plain_columns(object$terms_x, mf)
  if (!is.null(columns)) return(check_fit_covariates(object, columns))
  x <- fit_covariates(object, mf = mf)
  stats::setNames(lapply(seq_len(ncol(x)), function(j) x[, j]), colnames(x))
}

#' @rdname cox_fit_methods
#' @export
fitted.cox_fit <- function(object, ...) {
  check_no_dots(list(...), "fitted")
  if (is.null(object$linear.predictors)) {
    stop("fitted() needs a fit made by cox_fit(); stream fits keep no per-row values",
         call. = FALSE)
  }
  object$linear.predictors
}

#' @rdname cox_fit_methods
#' @export
plot.cox_fit <- function(x, level = 0.95, xlab = "Hazard ratio",
                         main = "", ...) {
  limits <- confint(x, level = level)
  estimated <- !is.na(x$coefficients)
  if (!any(estimated)) stop("the fit has no estimated coefficient", call. = FALSE)
  ratio <- exp(x$coefficients[estimated])
  lower <- exp(limits[estimated, 1L])
  upper <- exp(limits[estimated, 2L])
  k <- length(ratio)
  rows <- rev(seq_len(k))
  old <- graphics::par(mar = c(4.5, max(4, max(nchar(names(ratio))) * 0.6), 2, 1))
  on.exit(graphics::par(old))
  graphics::plot(ratio, rows, log = "x", xlim = range(lower, upper, 1),
                 ylim = c(0.5, k + 0.5), yaxt = "n", pch = 15, xlab = xlab,
                 ylab = "", main = main, ...)
  graphics::abline(v = 1, lty = 2, col = "grey50")
  graphics::segments(lower, rows, upper, rows)
  graphics::axis(2, at = rows, labels = names(ratio), las = 1, tick = FALSE)
  invisible(x)
}
