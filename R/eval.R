#' Evaluate the Efron partial log-likelihood at one coefficient vector
#'
#' `cox_eval()` evaluates over in-memory data, sorting the rows by decreasing
#' time first; `cox_eval_stream()` evaluates over a stream source as
#' [cox_fit_stream()] reads it.
#'
#' @param time For `cox_eval()`, numeric vector of follow-up times; for
#'   `cox_eval_stream()`, optionally the name of the time column (see
#'   [cox_fit_stream()]).
#' @param status For `cox_eval()`, the event indicator: 1 or `TRUE` for an
#'   event, 0 or `FALSE` for a censored time; for `cox_eval_stream()`,
#'   optionally the name of the status column.
#' @param x Numeric covariate matrix with one row per element of `time` (a
#'   vector for one covariate).
#' @param beta Numeric coefficient vector, one element per covariate, finite;
#'   one so large that the risk scores overflow is refused.
#' @param threads Number of threads, as in [cox_control()]; `NULL` (the
#'   default) takes the cores available as [cox_control()] counts them. The
#'   result is the same to the last bit for every number of threads; for
#'   `cox_eval_stream()`, the rows are gathered into windows of a fixed number
#'   of rows, each evaluated on the threads while the next is read (see
#'   [cox_control()] for the passes that stay on one thread).
#' @param source A stream source, as for [cox_fit_stream()].
#' @param batch_rows Rows per Arrow batch when `source` holds data frames.
#' @param ties `"efron"` or `"breslow"`.
#' @param covariates,strata,keep_sorted,weights,offset Columns by name and where to keep a
#'   sorted copy, as for [cox_fit_stream()]. `source` may also be a formula
#'   `Surv(time, status) ~ x1 + x2`, with the data source second.
#' @return A list with `loglik` (the log partial likelihood), `score` (its
#'   gradient) and `information` (its negative Hessian).
#' @examples
#' time <- c(5, 3, 3, 8, 1, 6)
#' status <- c(1, 1, 0, 1, 1, 0)
#' x <- cbind(age = c(60, 70, 55, 40, 80, 65), treated = c(0, 1, 1, 0, 1, 0))
#' cox_eval(time, status, x, beta = c(0.01, -0.5))
#' @export
cox_eval <- function(time, status, x, beta, threads = NULL) {
  if (!is.numeric(time)) {
    stop("`time` must be a numeric vector without missing values", call. = FALSE)
  }
  n <- length(time)
  if ((!is.numeric(status) && !is.logical(status)) || length(status) != n) {
    stop(sprintf("`status` must be a numeric or logical vector as long as `time` (got %d, expected %d)",
                 length(status), n), call. = FALSE)
  }
  if (is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || length(dim(x)) != 2L) {
    stop("`x` must be a numeric matrix or vector", call. = FALSE)
  }
  if (nrow(x) != n) {
    stop(sprintf("`x` must have as many rows as `time` has elements (got %d, expected %d)",
                 nrow(x), n), call. = FALSE)
  }
  if (!is.numeric(beta) || length(beta) != ncol(x)) {
    stop(sprintf("`beta` must be a numeric vector with one element per column of `x` (got %d, expected %d)",
                 length(beta), ncol(x)), call. = FALSE)
  }
  check_finite_beta(beta)
  threads <- check_threads(threads)
  if (!is.double(beta)) storage.mode(beta) <- "double"
  # The values are checked, the columns' means taken and the order of the
  # times looked at in one native sweep, and rows already sorted by
  # decreasing time are evaluated where they lie in the same call.
  checked <- .Call(`_mirrowfen_cox_eval_cpp`, time, status, x, beta, threads)
  if (checked$problem > 0L) {
    stop(switch(checked$problem,
                "`time` must be a numeric vector without missing values",
                "`time` must hold finite values",
                "`status` must not have missing values",
                sprintf("`status` must hold 0 (censored) or 1 (event); found other values such as %s",
                        format(checked$value)),
                "`x` must not have missing values",
                "`x` must hold finite values"), call. = FALSE)
  }
  covariates <- colnames(x)
  if (is.null(covariates)) covariates <- names(beta)
  if (!is.null(checked$ll)) {
    return(cox_eval_result(checked$ll, checked$score, checked$neg_hessian, covariates))
  }
  if (!is.double(time)) time <- as.double(time)
  if (!is.integer(status)) status <- as.integer(status)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!checked$sorted) {
    ord <- order(time, decreasing = TRUE, method = "radix")
    time <- time[ord]
    status <- status[ord]
    x <- x[ord, , drop = FALSE]
  }
  # Centred covariates give the same likelihood, score and information, and
  # keep the sums of squares free of the covariates' location.
  piece <- cox_eval_sorted(time, status, x, beta, checked$mean, threads = threads)
  cox_eval_result(piece$ll, piece$score, piece$neg_hessian, covariates)
}

#' @rdname cox_eval
#' @export
cox_eval_stream <- function(source, beta, batch_rows = 65536,
                            ties = c("efron", "breslow"), time = NULL,
                            status = NULL, covariates = NULL, strata = NULL,
                            keep_sorted = NULL,
                            weights = NULL, offset = NULL, threads = NULL) {
  if (!missing(source) && inherits(source, "formula")) {
    return(formula_call(sys.call(), parent.frame(), cox_eval_stream))
  }
  if (missing(source)) stop("`source` is missing", call. = FALSE)
  eval_stream_pass(source, beta, batch_rows, ties, time, status, covariates, strata,
                   keep_sorted, weights, offset, threads)
}

# cox_eval_stream() with the rows of the threaded pass's windows and parts
# given (0 for the rules of p), so that tests can cut tiny ones.
eval_stream_pass <- function(source, beta, batch_rows = 65536,
                             ties = c("efron", "breslow"), time = NULL,
                             status = NULL, covariates = NULL, strata = NULL,
                             keep_sorted = NULL, weights = NULL, offset = NULL,
                             threads = NULL, window_rows = 0L, part_rows = 0L) {
  threads <- check_threads(threads)
  batch_rows <- check_count(batch_rows, "batch_rows")
  ties <- check_stream_ties(ties)
  columns <- cox_columns(time, status, covariates, strata, weights, offset)
  keep_sorted <- check_keep_sorted(keep_sorted)
  strata <- cox_sources(source, batch_rows, columns, keep_sorted)
  if (!is.numeric(beta)) {
    stop("`beta` must be a numeric vector without missing values", call. = FALSE)
  }
  check_finite_beta(beta)
  beta <- unname(as.double(beta))
  # One pass, which checks the rows as it reads them; covariates are centred
  # at the first row's, since no census gave their means. Weight and offset
  # columns are those the first stream's metadata names.
  columns <- NULL
  model <- NULL
  loglik <- 0
  score <- double(length(beta))
  information <- matrix(0, length(beta), length(beta))
  for (k in seq_along(strata)) {
    stratum <- strata[[k]]
    make_state <- function(stream, label) {
      if (is.null(columns)) {
        roles <- stream_roles(stream$get_schema(), label)
        if (roles$p != length(beta)) {
          stop(sprintf("`beta` must be a numeric vector with one element per covariate of `source` (got %d, expected %d)",
                       length(beta), roles$p), call. = FALSE)
        }
        model <<- stream_model(roles$weights, roles$offset, ties, roles$cluster, roles$start)
      }
      # Compared with no other pass: no hash, sums or deviations.
      cox_state_new(length(beta), beta, double(0), columns, model = model,
                    threads = threads, window_rows = window_rows, part_rows = part_rows,
                    checks = "safe")
    }
    seen <- tryCatch(stratum_pass(stratum, make_state, verify = TRUE),
                     error = function(e) e)
    if (inherits(seen, "error")) {
      if (is.na(unsorted_stratum(seen, strata[k]))) stop(seen)
      stratum <- sort_unsorted(stratum, batch_rows, keep_sorted)
      seen <- stratum_pass(stratum, make_state, verify = TRUE)
    }
    if (seen$rows == 0) {
      stop(sprintf("%s has no rows", stratum$label), call. = FALSE)
    }
    if (is.null(columns)) columns <- seen[c("names", "formats")]
    loglik <- loglik + seen$loglik
    score <- score + seen$score
    information <- information + seen$information
  }
  cox_eval_result(loglik, score, information,
                  covariate_names(columns$names[seq_len(length(beta) + 2L)],
                                  strata[[1L]]$label))
}

check_finite_beta <- function(beta) {
  bad <- which(!is.finite(beta))
  if (length(bad)) {
    stop(sprintf("`beta` must be finite; element %d is %s", bad[1L], format(beta[bad[1L]])),
         call. = FALSE)
  }
}

# A finite `beta` so large that the risk scores overflow gives NaN sums:
# refused rather than returned as numbers.
cox_eval_result <- function(loglik, score, information, covariates) {
  if (!is.finite(loglik) || !all(is.finite(score)) || !all(is.finite(information))) {
    stop("the log-likelihood, score or information is not finite at `beta` (an overflow: `beta` or the covariates too large)",
         call. = FALSE)
  }
  score <- as.double(score)
  information <- matrix(as.double(information), length(score))
  if (!is.null(covariates)) {
    names(score) <- covariates
    dimnames(information) <- list(covariates, covariates)
  }
  list(loglik = loglik, score = score, information = information)
}
