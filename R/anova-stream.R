# anova() of one fit over streams: its covariates added one at a time, each
# nested model refitted over the fit's source. A fit over streams knows its
# covariates by column, not by model terms, so each covariate is a term.

# The evaluation of the model with the first `k` covariates of a stream fit:
# the fit's passes with the other coefficients held at zero, which is that
# model's log-likelihood, with its score and information the leading parts
# of the full ones.
stream_nested_eval <- function(fit, k) {
  source <- stream_fit_source(fit, "anova()")
  p <- length(fit$coefficients)
  model <- if (is.null(source$model)) stream_model() else source$model
  function(beta) {
    full <- c(as.double(beta), double(p - k))
    loglik <- 0
    score <- double(p)
    information <- matrix(0, p, p)
    abs_dev <- double(p)
    for (j in seq_along(source$strata)) {
      seen <- stratum_pass(source$strata[[j]], function(stream, label) {
        cox_state_new(p, full, fit$means, source$columns, model = model)
      })
      census <- source$reports[[j]]
      if (isTRUE(source$partial_check)) census <- c(census, seen[c("hash", "sums")])
      check_same_rows(seen, census, source$strata[[j]]$label)
      loglik <- loglik + seen$loglik
      score <- score + seen$score
      information <- information + seen$information
      abs_dev <- abs_dev + seen$abs_dev
    }
    used <- seq_len(k)
    scale <- pass_scale(abs_dev, fit$n, source$reports)
    list(loglik = loglik, score = score[used],
         information = information[used, used, drop = FALSE],
         scale = if (!is.null(scale)) scale[used])
  }
}

# The sequential likelihood-ratio table of a stream fit, laid out as
# cox_anova_terms() lays out that of an in-memory fit.
cox_anova_stream <- function(object, test) {
  if (!is.null(object$weights)) {
    stop("anova() of a single fit with case weights is not available: coxph's anova() refits the smaller models without the weights; compare weighted fits with anova(fit1, fit2)",
         call. = FALSE)
  }
  source <- stream_fit_source(object, "anova()")
  covariates <- names(object$coefficients)
  p <- length(covariates)
  control <- cox_control()
  loglik <- double(p + 1L)
  df <- integer(p + 1L)
  loglik[1L] <- object$loglik[1L]
  loglik[p + 1L] <- object$loglik[2L]
  df[p + 1L] <- sum(!is.na(object$coefficients))
  for (k in seq_len(p - 1L)) {
    raw <- cox_newton(stream_nested_eval(object, k), double(k), control)
    nested <- without_singular_warning(
      cox_fit_object(raw, double(k), covariates[seq_len(k)], control, n = object$n,
                     nevent = object$nevent, means = object$means[seq_len(k)],
                     call = object$call))
    df[k + 1L] <- sum(!is.na(nested$coefficients))
    loglik[k + 1L] <- nested$loglik[2L]
  }
  names <- source$columns$names
  response <- sprintf("Surv(%s)", paste(c(object$start, names[1:2]), collapse = ", "))
  sequential_table(loglik, df, covariates, response, test)
}
