#' Tidy summaries of Cox fits
#'
#' Methods for the generics package's `tidy()`, `glance()` and `augment()`,
#' with the columns that broom's methods give for a [survival::coxph()] fit,
#' so that code written for coxph fits reads a `"cox_fit"` unchanged. They
#' return data frames (broom returns tibbles, which are data frames too).
#'
#' `tidy()` gives one row per coefficient: `term`, `estimate`, `std.error`,
#' for fits with a robust variance `robust.se` (`std.error` is then the
#' model-based one, as broom shows them), `statistic` (the Wald z, with the
#' robust se when there is one) and `p.value`, with `conf.low` and `conf.high`
#' (Wald intervals, as [confint()]) when `conf.int = TRUE`; `exponentiate =
#' TRUE` turns the estimates and limits into hazard ratios.
#'
#' `glance()` gives one row: `n`, `nevent`, the likelihood-ratio, score and
#' Wald tests (`statistic.log`, `p.value.log`, `statistic.sc`, `p.value.sc`,
#' `statistic.wald` rounded to two decimals as `summary()` of a coxph fit
#' rounds it, `p.value.wald`), `statistic.robust` and `p.value.robust` (the
#' robust score test; NA without a robust variance), `r.squared` and
#' `r.squared.max` (Nagelkerke's, as
#' coxph's summary gives them), `concordance` and `std.error.concordance`,
#' `logLik`, `AIC`, `BIC` and `nobs` (the number of events). For fits made
#' by [cox_fit_stream()] it reads the source once more for the concordance,
#' and `augment()` takes `newdata` only (see [predict.cox_fit()]).
#'
#' `augment()` binds to `data` (the model frame of the fit by default) or to
#' `newdata` the predictions `.fitted` of [predict()] of type `type.predict`,
#' their standard errors `.se.fit` when `se_fit = TRUE`, and for the fitted
#' rows the residuals `.resid` of type `type.residuals`.
#'
#' @param x A `"cox_fit"` object.
#' @param exponentiate Whether to exponentiate the estimates and limits.
#' @param conf.int Whether to add confidence limits.
#' @param conf.level Confidence level of the limits.
#' @param data A data frame with the rows of the fit: either the rows used or
#'   all rows given to [cox_fit()] (those left out for missing values are then
#'   dropped, or kept with NA predictions for `na.exclude` fits). The model
#'   frame of the fit, rebuilt from its call, when `NULL`.
#' @param newdata A data frame of new rows to predict for, instead of `data`.
#' @param type.predict The `type` of [predict()]: `"lp"` or `"risk"`.
#' @param type.residuals The residual type: `"martingale"` or `"deviance"`.
#' @param se_fit Whether to add the standard errors `.se.fit`.
#' @param ... Not used; any argument given here is refused.
#' @return A data frame.
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + sex, data = lung)
#' tidy(fit, conf.int = TRUE, exponentiate = TRUE)
#' glance(fit)
#' head(augment(fit, data = lung, type.predict = "risk"))
#' @name cox_fit_tidiers
NULL

#' @rdname cox_fit_tidiers
#' @export
tidy.cox_fit <- function(x, exponentiate = FALSE, conf.int = FALSE,
                         conf.level = 0.95, ...) {
  check_no_dots(list(...), "tidy")
  check_true_false(exponentiate, "exponentiate")
  check_true_false(conf.int, "conf.int")
  check_probability(conf.level, "conf.level")
  table <- coef_table(x)
  out <- data.frame(term = rownames(table), estimate = table[, "coef"],
                    std.error = table[, "se(coef)"], row.names = NULL,
                    stringsAsFactors = FALSE)
  # broom's layout for a robust coxph fit: the model-based se, then the
  # robust one, which the statistic uses.
  if (!is.null(x$naive.var)) out$robust.se <- unname(table[, "robust se"])
  out$statistic <- unname(table[, "z"])
  out$p.value <- unname(table[, "p"])
  if (conf.int) {
    limits <- confint(x, level = conf.level)
    out$conf.low <- unname(limits[, 1L])
    out$conf.high <- unname(limits[, 2L])
  }
  if (exponentiate) {
    columns <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[columns] <- lapply(out[columns], exp)
  }
  out
}

#' @rdname cox_fit_tidiers
#' @export
glance.cox_fit <- function(x, ...) {
  check_no_dots(list(...), "glance")
  if (is_stream_fit(x)) {
    check_plain_fit(x, "glance()",
                    allow = c("weights", "robust", "offset", "breslow", "counting"))
  }
  ll <- logLik(x)
  n <- x$n
  # As summary() reports it; a fit over streams reads its source once more.
  concordance <- summary(x)$concordance
  if (is.null(concordance)) {
    found <- concordance(x)
    concordance <- c(found$concordance, sqrt(found$var))
  }
  data.frame(
    n = n,
    nevent = x$nevent,
    statistic.log = x$lr.test[["test"]],
    p.value.log = x$lr.test[["pvalue"]],
    statistic.sc = x$score.test[["test"]],
    p.value.sc = x$score.test[["pvalue"]],
    # coxph's summary rounds the Wald statistic (not its p-value), and broom
    # reports it from there.
    statistic.wald = round(x$wald.test[["test"]], 2),
    p.value.wald = x$wald.test[["pvalue"]],
    statistic.robust = if (is.null(x$rscore)) NA_real_ else x$rscore,
    p.value.robust = if (is.null(x$rscore)) NA_real_ else
      stats::pchisq(x$rscore, x$score.test[["df"]], lower.tail = FALSE),
    r.squared = 1 - exp(-x$lr.test[["test"]] / n),
    r.squared.max = 1 - exp(2 * x$loglik[1L] / n),
    concordance = unname(concordance[1L]),
    std.error.concordance = unname(concordance[2L]),
    logLik = as.numeric(ll),
    AIC = stats::AIC(ll),
    BIC = stats::BIC(ll),
    nobs = nobs(x)
  )
}

#' @rdname cox_fit_tidiers
#' @export
augment.cox_fit <- function(x, data = NULL, newdata = NULL,
                            type.predict = "lp",
                            type.residuals = "martingale", se_fit = TRUE,
                            ...) {
  check_no_dots(list(...), "augment")
  # Over streams only `newdata` can be augmented, by predict(), which
  # refuses what it cannot give.
  if (is_stream_fit(x)) {
    check_plain_fit(x, "augment()",
                    allow = c("weights", "robust", "offset", "breslow", "counting"))
  }
  if (!is.character(type.predict) || length(type.predict) != 1L ||
      is.na(type.predict)) {
    stop("`type.predict` must be one string, such as \"lp\" or \"risk\"",
         call. = FALSE)
  }
  if (!is.character(type.residuals) || length(type.residuals) != 1L ||
      !type.residuals %in% c("martingale", "deviance")) {
    stop("`type.residuals` must be \"martingale\" or \"deviance\" (the residuals with one value per row)",
         call. = FALSE)
  }
  check_true_false(se_fit, "se_fit")
  if (!is.null(data) && !is.null(newdata)) {
    stop("give `data` or `newdata` to augment(), not both", call. = FALSE)
  }
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) {
      stop("`newdata` must be a data frame", call. = FALSE)
    }
    pred <- predict(x, newdata = newdata, type = type.predict, se.fit = se_fit)
    return(cbind(newdata, augment_prediction_columns(pred, se_fit)))
  }
  if (is.null(x$terms_x)) {
    stop("augment() needs a fit made by cox_fit() from a formula, or `newdata`; fits over streams keep no rows",
         call. = FALSE)
  }
  if (is.null(data)) {
    data <- cox_fit_frame(x)
  } else if (!is.data.frame(data)) {
    stop("`data` must be a data frame", call. = FALSE)
  }
  pred <- predict(x, type = type.predict, se.fit = se_fit)
  columns <- augment_prediction_columns(pred, se_fit)
  # Padded for na.exclude fits as the predictions are.
  columns$.resid <- unname(as.vector(stats::residuals(x, type = type.residuals)))
  dropped <- x$na.action
  n_all <- x$n + length(dropped)
  if (nrow(data) == nrow(columns)) {
    return(cbind(data, columns))
  }
  if (length(dropped) && nrow(data) == x$n) {
    # na.exclude pads the predictions to all rows; `data` has the used ones.
    return(cbind(data, columns[-dropped, , drop = FALSE]))
  }
  if (length(dropped) && nrow(data) == n_all) {
    return(cbind(data[-dropped, , drop = FALSE], columns))
  }
  stop(sprintf("`data` must have the rows of the fit (got %d rows, expected %s)",
               nrow(data),
               if (length(dropped)) sprintf("%d, the rows used, or %d, all rows", x$n, n_all)
               else x$n),
       call. = FALSE)
}

augment_prediction_columns <- function(pred, se_fit) {
  if (se_fit) {
    data.frame(.fitted = as.vector(pred$fit), .se.fit = as.vector(pred$se.fit))
  } else {
    data.frame(.fitted = as.vector(pred))
  }
}

check_true_false <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
}

check_probability <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value <= 0 || value >= 1) {
    stop(sprintf("`%s` must be a number between 0 and 1", name), call. = FALSE)
  }
}

#' @importFrom generics tidy glance augment
#' @export
generics::tidy

#' @export
generics::glance

#' @export
generics::augment
