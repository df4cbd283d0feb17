#' Likelihood-ratio tests for Cox fits
#'
#' `anova(fit)` adds the terms of a fit made by [cox_fit()] one at a time,
#' refitting each nested model on the rows of the fit (the same response,
#' strata and rows left out by `na.action`), and tests each addition by its
#' likelihood ratio: the table and heading of `anova()` for a
#' [survival::coxph()] fit. `anova(fit1, fit2, ...)` compares nested fits of
#' the same response on the same rows, as `anova()` does for several `coxph()`
#' fits; it works for fits from [cox_fit_stream()] too, which must agree on
#' the number of rows and events. A single stream fit is refitted over its
#' source with its first one, two, ... covariates (columns of the source, each
#' its own term), with the other coefficients held at zero, which gives the
#' smaller models' log-likelihoods: one pass over the source per iteration
#' of each smaller model.
#'
#' The nested models keep the fit's ties, offsets and counting-process
#' response. As `anova()` for `coxph()` fits, fits with a robust variance are
#' refused, and so are fits with different ties in one call. A single fit
#' with case weights is refused too: `coxph()`'s `anova()` refits its nested
#' models without the weights, which sets unweighted log-likelihoods against
#' a weighted one; nested weighted fits compare with `anova(fit1, fit2)`.
#'
#' @param object A `"cox_fit"` object.
#' @param ... Further `"cox_fit"` objects, to compare with `object`.
#' @param test `"Chisq"` for a column of p-values, or `NULL` for none.
#' @return A data frame of class `c("anova", "data.frame")` with columns
#'   `loglik`, `Chisq`, `Df` and, with `test = "Chisq"`, `Pr(>|Chi|)`, and a
#'   `heading` attribute.
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
#'                data = lung)
#' anova(fit)
#' small <- cox_fit(Surv(time, status) ~ age + strata(sex),
#'                  data = lung, subset = !is.na(ph.ecog))
#' anova(small, fit)
#' @name anova.cox_fit
#' @export
anova.cox_fit <- function(object, ..., test = "Chisq") {
  dots <- list(...)
  labels <- names(dots)
  if (!is.null(labels) && any(labels != "")) {
    stop(sprintf("anova() takes only cox_fit fits and `test`; got the argument(s) %s",
                 paste0("`", labels[labels != ""], "`", collapse = ", ")),
         call. = FALSE)
  }
  if (!is.null(test) && !identical(test, "Chisq")) {
    stop("`test` must be \"Chisq\" or NULL", call. = FALSE)
  }
  for (fit in c(list(object), dots)) {
    if (!inherits(fit, "cox_fit")) next
    if (is_stream_fit(fit) && length(dots)) check_plain_fit(fit, "anova()")
    # As coxph's anova(): the likelihood-ratio tests assume independent rows.
    if (!is.null(fit$naive.var)) {
      stop("anova() is not available for fits with a robust variance (`robust`, cluster() terms, weights that are not whole numbers), as coxph's anova() refuses them",
           call. = FALSE)
    }
  }
  if (length(dots)) {
    return(cox_anova_list(c(list(object), dots), test))
  }
  if (is_stream_fit(object)) return(cox_anova_stream(object, test))
  cox_anova_terms(object, test)
}

# Sequential tests: the model with the first k terms, for k = 0, 1, ..., each
# refitted from zero coefficients as coxph's anova() refits them.
cox_anova_terms <- function(object, test) {
  if (is.null(object$terms_x) || is.null(object$y)) {
    stop("anova() needs a fit made by cox_fit() from a formula, or by cox_fit_stream(), to refit it term by term",
         call. = FALSE)
  }
  # coxph's anova() refits the smaller models without the weights: its table
  # would set weighted against unweighted log-likelihoods.
  if (!is.null(object$weights)) {
    stop("anova() of a single fit with case weights is not available: coxph's anova() refits the smaller models without the weights; compare weighted fits with anova(fit1, fit2)",
         call. = FALSE)
  }
  x <- stats::model.matrix(object)
  assign <- attr(x, "assign")
  y <- object$y
  levels <- sort(unique(assign))
  nmodel <- length(levels)
  loglik <- double(nmodel + 1L)
  df <- integer(nmodel + 1L)
  loglik[1L] <- object$loglik[1L]
  loglik[nmodel + 1L] <- object$loglik[2L]
  df[nmodel + 1L] <- sum(!is.na(object$coefficients))
  # The smaller models keep the fit's response, strata, offsets and ties.
  counting <- is_counting_fit(object)
  rows <- data.frame(time = as.double(y[, if (counting) "stop" else "time"]),
                     status = as.integer(y[, "status"]))
  formula <- if (counting) Surv(start, time, status) ~ x else Surv(time, status) ~ x
  if (counting) rows$start <- as.double(y[, "start"])
  if (!is.null(object$stratum_codes)) {
    rows$stratum <- object$stratum_codes
    formula <- stats::update(formula, . ~ . + strata(stratum))
  }
  if (!is.null(object$offset)) {
    rows$offset <- object$offset
    formula <- stats::update(formula, . ~ . + offset(offset))
  }
  for (i in seq_len(nmodel - 1L)) {
    rows$x <- unname(x[, assign <= levels[i], drop = FALSE])
    nested <- without_singular_warning(cox_fit(formula, data = rows, ties = object$method))
    df[i + 1L] <- sum(!is.na(nested$coefficients))
    loglik[i + 1L] <- nested$loglik[2L]
  }
  labels <- attr(object$terms, "term.labels")
  if (length(object$strata_terms)) labels <- labels[-object$strata_terms]
  sequential_table(loglik, df, labels, cox_response_label(object), test)
}

# A nested refit's warning of a singular column: the full fit has already
# warned about it by its own name, while the refit knows it only as a column.
without_singular_warning <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (startsWith(conditionMessage(w), "X matrix deemed to be singular")) {
      invokeRestart("muffleWarning")
    }
  })
}

# anova.coxph's table of terms added in turn, from the log-likelihoods and
# degrees of freedom of the null model and each nested model.
sequential_table <- function(loglik, df, labels, response, test) {
  table <- data.frame(loglik = loglik, Chisq = c(NA, 2 * diff(loglik)),
                      Df = c(NA, diff(df)))
  if (!is.null(test)) {
    table[["Pr(>|Chi|)"]] <- stats::pchisq(table$Chisq, table$Df, lower.tail = FALSE)
  }
  row.names(table) <- c("NULL", labels)
  heading <- paste0("Analysis of Deviance Table\n Cox model: response is ", response,
                    "\nTerms added sequentially (first to last)\n")
  structure(table, heading = heading, class = c("anova", "data.frame"))
}

cox_response_label <- function(object) {
  paste(deparse(object$terms[[2L]]), collapse = " ")
}

# Tests between fits, in the order given. In-memory fits must share the
# response and its rows; stream fits keep neither, so their counts of rows and
# events are what can be checked.
cox_anova_list <- function(fits, test) {
  not_fit <- which(!vapply(fits, inherits, logical(1), what = "cox_fit"))
  if (length(not_fit)) {
    stop(sprintf("all arguments to anova() must be cox_fit fits; argument %d is of class %s",
                 not_fit[1L], paste(class(fits[[not_fit[1L]]]), collapse = "/")),
         call. = FALSE)
  }
  in_memory <- vapply(fits, function(fit) !is.null(fit$terms_x) && !is.null(fit$y),
                      logical(1))
  if (any(in_memory) && !all(in_memory)) {
    stop(sprintf("anova() cannot compare fits made by cox_fit() with fits over streams (arguments %s are stream fits)",
                 paste(which(!in_memory), collapse = ", ")), call. = FALSE)
  }
  ns <- vapply(fits, function(fit) as.double(fit$n), double(1))
  if (any(ns != ns[1L])) {
    stop(sprintf("the fits passed to anova() must use the same rows; they have %s rows",
                 paste(format(ns), collapse = ", ")), call. = FALSE)
  }
  nevents <- vapply(fits, function(fit) as.double(fit$nevent), double(1))
  if (any(nevents != nevents[1L])) {
    stop(sprintf("the fits passed to anova() must use the same rows; they have %s events",
                 paste(format(nevents), collapse = ", ")), call. = FALSE)
  }
  ties <- vapply(fits, function(fit) if (is.null(fit$method)) "efron" else fit$method,
                 character(1))
  if (any(ties != ties[1L])) {
    stop(sprintf("the fits passed to anova() must have the same ties, as coxph's anova() requires; argument %d has \"%s\", argument 1 \"%s\"",
                 which(ties != ties[1L])[1L], ties[ties != ties[1L]][1L], ties[1L]),
         call. = FALSE)
  }
  if (all(in_memory)) {
    responses <- vapply(fits, cox_response_label, character(1))
    if (any(responses != responses[1L])) {
      stop(sprintf("the fits passed to anova() must have the same response; argument %d has %s, argument 1 %s",
                   which(responses != responses[1L])[1L],
                   responses[responses != responses[1L]][1L], responses[1L]),
           call. = FALSE)
    }
    same_y <- vapply(fits, function(fit) {
      identical(dim(fit$y), dim(fits[[1L]]$y)) &&
        identical(as.vector(fit$y), as.vector(fits[[1L]]$y))
    }, logical(1))
    if (!all(same_y)) {
      stop(sprintf("the fits passed to anova() must use the same rows; argument %d has other survival times or statuses than argument 1",
                   which(!same_y)[1L]), call. = FALSE)
    }
    variables <- vapply(fits, function(fit) {
      paste(as.character(stats::delete.response(fit$terms)), collapse = " ")
    }, character(1))
    title <- paste("Analysis of Deviance Table\n Cox model: response is ",
                   responses[1L])
  } else {
    variables <- vapply(fits, function(fit) {
      paste("~", paste(names(fit$coefficients), collapse = " + "))
    }, character(1))
    title <- "Analysis of Deviance Table\n Cox model fitted over streams"
  }
  loglik <- vapply(fits, function(fit) fit$loglik[2L], double(1))
  df <- vapply(fits, function(fit) sum(!is.na(fit$coefficients)), integer(1))
  table <- data.frame(loglik, Chisq = c(NA, abs(2 * diff(loglik))),
                      Df = abs(c(NA, diff(df))))
  dimnames(table) <- list(seq_along(fits), c("loglik", "Chisq", "Df"))
  if (!is.null(test)) {
    table[["Pr(>|Chi|)"]] <- stats::pchisq(table$Chisq, table$Df,
                                           lower.tail = FALSE)
  }
  topnote <- paste(" Model ", format(seq_along(fits)), ": ", variables,
                   sep = "", collapse = "\n")
  structure(table, heading = c(title, topnote),
            class = c("anova", "data.frame"))
}
