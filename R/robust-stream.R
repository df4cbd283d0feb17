# Robust variances of fits over streams, as coxph() computes them: the
# weighted score residuals (survival's coxscore, Efron's or Breslow's ties)
# summed within clusters, in two passes at given coefficients per stratum. A
# row's residual needs the hazard of every event time up to its own, which
# comes after it in the decreasing-time stream: the first pass records each
# tie group's hazard increments and covariate means (O(groups x p) memory),
# the second reads the rows again and takes the sums from them. A start-stop
# row takes them over its own (start, stop] only: the difference of the
# running sums at its stop and at its start, so the second pass needs the
# file sorted by stop time alone. Per-cluster sums cost O(clusters x p)
# memory; without a cluster column every row is its own cluster and only
# p x p sums are kept.

# The cross-product and total of the per-cluster sums of the weighted score
# residuals at `beta` (offsets left out with `skip_offset`), over the strata
# of a source. `reports` are the strata's census reports; with `partial`
# (partitions read in a row, whose census has no hash of its own) the second
# pass is checked against the first only.
stream_score_sums <- function(strata, reports, columns, model, center, beta,
                              skip_offset = FALSE, partial = FALSE) {
  model$skip_offset <- skip_offset
  pieces <- lapply(seq_along(strata), function(k) {
    stream_score_stratum(strata[[k]], reports[[k]], columns, model, center, beta,
                         partial = partial)$seen$score_sums
  })
  if (!isTRUE(model$cluster)) {
    return(list(cross = Reduce(`+`, lapply(pieces, `[[`, "cross")),
                total = Reduce(`+`, lapply(pieces, `[[`, "total"))))
  }
  # A cluster can span strata: its sums are added up over them.
  ids <- unlist(lapply(pieces, `[[`, "ids"))
  sums <- do.call(cbind, lapply(pieces, `[[`, "sums"))
  by_cluster <- if (length(pieces) > 1L) {
    rowsum(t(sums), ids, reorder = FALSE)
  } else {
    t(sums)
  }
  list(cross = crossprod(by_cluster), total = colSums(by_cluster),
       clusters = nrow(by_cluster))
}

# The robust variance of a stream fit: the dfbeta sandwich at the fit's
# coefficients and the robust score test at `init`, as coxph() takes it
# (at x %*% init, without the offsets), computed beforehand as `score0`.
stream_robust_variance <- function(fit, score_at, score0, control) {
  estimated <- !is.na(fit$coefficients)
  beta <- ifelse(estimated, fit$coefficients, 0)
  sums <- score_at(beta, skip_offset = FALSE)
  naive <- unname(fit$var)
  naive[!estimated, ] <- 0
  naive[, !estimated] <- 0
  robust_var <- naive %*% sums$cross %*% naive
  robust_var[!estimated, ] <- NA
  robust_var[, !estimated] <- NA
  dimnames(robust_var) <- dimnames(fit$var)
  cox_robust_finish(fit, robust_var,
                    score0$cross[estimated, estimated, drop = FALSE],
                    score0$total[estimated], control)
}

# What `robust` means for a stream source: NULL is TRUE with a cluster
# column or case weights that are not whole numbers, as in coxph().
stream_robust_choice <- function(robust, census, cluster_name) {
  has_cluster <- isTRUE(census$model$cluster)
  fractional <- any(vapply(census$reports, function(r) isTRUE(r$fractional_weights),
                           logical(1)))
  if (is.null(robust)) robust <- has_cluster || fractional
  if (!robust && has_cluster) {
    warning(sprintf("the source's cluster column `%s` is ignored with `robust` = FALSE, as coxph() ignores a cluster() term",
                    cluster_name), call. = FALSE)
  }
  robust
}
