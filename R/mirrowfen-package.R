#' mirrowfen: fast Cox proportional-hazards fits with Efron ties
#'
#' Fits Cox models in memory with [cox_fit()] and out of core, over Arrow
#' streams, with [cox_fit_stream()]; [cox_write_arrow()] prepares the files
#' and [cox_eval()] and [cox_eval_stream()] give one evaluation of the
#' log-likelihood, its score and its information.
#'
#' @keywords internal
#' @useDynLib mirrowfen, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats confint logLik nobs vcov predict
"_PACKAGE"
