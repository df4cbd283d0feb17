# Robust (sandwich) variance of an in-memory fit, as coxph() computes it: the
# crossproduct of the dfbeta residuals (weighted by the case weights) summed
# within clusters, one cluster per row when none is given. The model-based
# variance moves to `naive.var`; the Wald test is taken with the robust
# variance, and the robust score test (`rscore`) from the weighted score
# residuals at the initial coefficients, summed within clusters.
cox_robust_variance <- function(fit, x, cluster, control) {
  if (all(is.na(fit$coefficients))) return(fit)
  n <- nrow(x)
  weights <- if (is.null(fit$weights)) rep(1, n) else fit$weights
  naive <- fit$var
  group <- function(m) if (is.null(cluster)) m else rowsum(m, cluster, reorder = FALSE)

  # Counting-process rows take their score residuals over their own
  # (start, stop], from the hazard table.
  score_at <- if (is_counting_fit(fit)) {
    function(lp) counting_residuals(fit, lp)$score
  } else {
    function(lp) score_residual_matrix(residual_rows(fit, lp), weights, x)
  }
  dfbeta <- score_at(fit$linear.predictors) %*% unname(naive) * weights
  robust_var <- crossprod(group(dfbeta))
  dimnames(robust_var) <- dimnames(naive)

  # As coxph(): at x %*% init, without the offsets.
  score0 <- group(score_at(drop(x %*% fit$init)) * weights)
  cox_robust_finish(fit, robust_var, crossprod(score0), colSums(score0), control)
}

# Puts a robust variance into a fit as coxph() does: the model-based one
# moves to `naive.var`, the Wald test takes the robust one, and `rscore` is
# the robust score test from the cluster sums of the weighted score residuals
# at the initial coefficients (their cross-product and total).
cox_robust_finish <- function(fit, robust_var, score0_cross, score0_total, control) {
  naive <- fit$var
  fit$naive.var <- naive
  fit$var <- robust_var
  fit$rscore <- cox_wald_statistic(score0_cross, score0_total, control)
  estimated <- !is.na(fit$coefficients)
  change <- (fit$coefficients - fit$init)[estimated]
  wald <- cox_wald_statistic(robust_var[estimated, estimated, drop = FALSE],
                             change, control)
  fit$wald.test <- c(test = wald, df = sum(estimated),
                     pvalue = stats::pchisq(wald, sum(estimated), lower.tail = FALSE))
  fit
}

# b' V^- b, with survival's generalized inverse (coxph.wtest): columns whose
# Cholesky pivot is below toler.chol times the largest diagonal are left out.
cox_wald_statistic <- function(v, b, control) {
  if (!length(b)) return(0)
  ldl <- cox_ldl(unname(v), control$toler.chol, scale = rep(1, length(b)))
  sum(b * cox_ldl_solve(ldl, unname(b)))
}

# The cluster() term of a formula: its expression (evaluated with the data as
# weights are) and the formula without it, as coxph() drops it from the
# model. NULL cluster when there is none.
cox_cluster_term <- function(formula, terms) {
  position <- attr(terms, "specials")$cluster
  if (!length(position)) return(list(formula = formula, cluster = NULL))
  if (length(position) > 1L) {
    stop("`formula` can have only one cluster() term", call. = FALSE)
  }
  term <- attr(terms, "variables")[[1L + position]]
  if (length(term) != 2L) {
    stop("cluster() terms take one variable, such as cluster(id)", call. = FALSE)
  }
  drop_cluster <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("cluster"))) return(NULL)
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      left <- drop_cluster(e[[2L]])
      right <- drop_cluster(e[[3L]])
      if (is.null(left)) return(right)
      if (is.null(right)) return(left)
      e[[2L]] <- left
      e[[3L]] <- right
    }
    e
  }
  rhs <- drop_cluster(formula[[3L]])
  if (is.null(rhs)) rhs <- 1
  out <- formula
  out[[3L]] <- rhs
  left <- stats::terms(out, specials = cox_specials)
  if (length(attr(left, "specials")$cluster)) {
    stop("cluster() terms must be added to the other terms with `+`, not used in interactions",
         call. = FALSE)
  }
  list(formula = out, cluster = term[[2L]])
}

# Cluster codes as coxph() makes them: factor codes, else the rank among the
# sorted distinct values.
cox_cluster_codes <- function(cluster) {
  if (anyNA(cluster)) {
    stop(sprintf("`na.action` left %d missing value(s) in the cluster() term",
                 sum(is.na(cluster))), call. = FALSE)
  }
  if (is.factor(cluster)) as.integer(cluster) else match(cluster, sort(unique(cluster)))
}

check_robust <- function(robust) {
  if (!is.null(robust) && (!is.logical(robust) || length(robust) != 1L || is.na(robust))) {
    stop("`robust` must be TRUE, FALSE or NULL", call. = FALSE)
  }
}
