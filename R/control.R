#' Control the Newton-Raphson iterations of a Cox fit
#'
#' @param eps Convergence threshold: the iterations stop when the relative
#'   change of the log-likelihood, `abs(1 - old / new)`, is at most `eps`.
#' @param iter.max Largest number of Newton-Raphson iterations; 0 evaluates
#'   the model at `init` only.
#' @param toler.chol Tolerance of the Cholesky decomposition of the
#'   information, taken after each covariate is scaled (as [survival::coxph()]
#'   scales it, by one over its mean absolute deviation, in [cox_fit()]; by
#'   the information at `init` in [cox_fit_stream()]) so that the units of the
#'   covariates do not matter: a pivot smaller than `toler.chol` times the
#'   largest scaled diagonal element marks its column as collinear with the
#'   previous ones.
#' @param toler.inf Tolerance for the warning about coefficients that may be
#'   infinite, relative to the size of the coefficient.
#' @return A list of class `"cox_control"`.
#' @seealso [cox_fit()], [cox_fit_stream()]
#' @examples
#' cox_control(eps = 1e-10, iter.max = 30)
#' @export
cox_control <- function(eps = 1e-9, iter.max = 20,
                        toler.chol = .Machine$double.eps^0.75,
                        toler.inf = sqrt(eps)) {
  check_positive_number(eps, "eps")
  if (!is.numeric(iter.max) || length(iter.max) != 1L || is.na(iter.max) ||
      iter.max < 0 || iter.max != round(iter.max)) {
    stop("`iter.max` must be a single non-negative whole number", call. = FALSE)
  }
  check_positive_number(toler.chol, "toler.chol")
  if (toler.chol >= 1) {
    stop("`toler.chol` must be smaller than 1", call. = FALSE)
  }
  check_positive_number(toler.inf, "toler.inf")
  structure(list(eps = as.double(eps), iter.max = as.integer(iter.max),
                 toler.chol = as.double(toler.chol),
                 toler.inf = as.double(toler.inf)),
            class = "cox_control")
}

check_positive_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop(sprintf("`%s` must be a single positive number", arg), call. = FALSE)
  }
}

check_control <- function(control) {
  if (!inherits(control, "cox_control")) {
    stop("`control` must be made by cox_control()", call. = FALSE)
  }
  control
}
