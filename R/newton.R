# The one Newton-Raphson fitter behind every fit. In-memory, streaming and
# clustered evaluations plug into it through `eval(beta)`, which returns
# list(loglik, score, information) at the coefficient vector `beta`.

# LDL' decomposition of the symmetric matrix D m D, D = diag(scale), in the
# given column order. Scaling first makes the singularity test blind to the
# units of the covariates: without it a column in seconds since 1970 would
# make every column in ordinary units look collinear. A pivot below `toler`
# times the largest scaled diagonal element marks its column as collinear with
# the earlier ones: that column is left out of every solve and inverse (as
# survival's cholesky2 does), so collinear models get NA coefficients instead
# of failing. Without `scale`, the diagonal of m itself sets it.
cox_ldl <- function(m, toler, scale = NULL) {
  p <- nrow(m)
  if (is.null(scale)) scale <- cox_diagonal_scale(m)
  m <- m * outer(scale, scale)
  biggest <- max(c(diag(m), 0), na.rm = TRUE)
  eps <- if (biggest > 0) biggest * toler else toler
  singular <- logical(p)
  for (i in seq_len(p)) {
    pivot <- m[i, i]
    rest <- if (i < p) (i + 1L):p else integer(0)
    if (!is.finite(pivot) || pivot < eps) {
      singular[i] <- TRUE
      m[i, i] <- 0
      m[rest, i] <- 0
      next
    }
    if (length(rest)) {
      column <- m[rest, i]
      ratio <- column / pivot
      m[rest, i] <- ratio
      m[rest, rest] <- m[rest, rest] - outer(ratio, column)
    }
  }
  unit <- m
  unit[upper.tri(unit, diag = TRUE)] <- 0
  diag(unit) <- 1
  list(unit = unit, d = diag(m), singular = singular, scale = scale)
}

# Scale factors that give m a unit diagonal; 1 where the diagonal is not
# positive, which the decomposition then marks singular.
cox_diagonal_scale <- function(m) {
  d <- diag(m)
  ifelse(is.finite(d) & d > 0, 1 / sqrt(pmax(d, 0)), 1)
}

# survival's scale factors from each covariate's mean absolute deviation
# about its mean: one over it, and 1 for columns that hold only -1, 0 and 1
# (`ternary`; coxph neither centres nor scales them) or are constant. With
# them the singularity test of the information decides as coxph's does.
cox_data_scale <- function(mean_abs_dev, ternary) {
  ifelse(ternary | !(mean_abs_dev > 0), 1, 1 / mean_abs_dev)
}

# Solves m %*% x = y over the non-singular columns; singular columns get 0.
cox_ldl_solve <- function(ldl, y) {
  z <- forwardsolve(ldl$unit, ldl$scale * y)
  z <- ifelse(ldl$singular, 0, z / ldl$d)
  ldl$scale * drop(backsolve(ldl$unit, z, upper.tri = FALSE, transpose = TRUE))
}

# Generalized inverse: the inverse over the non-singular columns, zero rows and
# columns for the singular ones.
cox_ldl_inverse <- function(ldl) {
  p <- length(ldl$d)
  lower_inv <- forwardsolve(ldl$unit, diag(p))
  d_inv <- ifelse(ldl$singular, 0, 1 / ldl$d)
  inverse <- crossprod(lower_inv, d_inv * lower_inv)
  inverse <- inverse * outer(ldl$scale, ldl$scale)
  (inverse + t(inverse)) / 2
}

# Newton-Raphson from `init`, as survival's coxfit6 runs it: converged when
# the relative change of the log-likelihood from the best one so far is at
# most control$eps; while the log-likelihood falls or the evaluation is not
# finite, the step is shortened, more at every failure (to 1/2, 1/6, 1/24 ...
# of the full step). `trace(iter, loglik, step)` is called after every
# evaluation when given. When the iterations run out, the best coefficients
# seen are returned with their own log-likelihood, score and variance, not
# the last trial step. `scale` puts the covariates on comparable units for the
# singularity test (see cox_ldl()); without it the information at `init` sets
# it, once for the whole fit, which equals survival's scaling up to a factor
# of order one per column. Returns the raw pieces of the fit.
cox_newton <- function(eval, init, control, trace = NULL, scale = NULL) {
  init <- as.double(init)
  ev <- eval(init)
  if (!is.finite(ev$loglik)) {
    stop("the log-likelihood is not finite at `init`", call. = FALSE)
  }
  if (!cox_eval_finite(ev)) {
    stop("the score or the information is not finite at `init` (an overflow: covariates or `init` too large?)",
         call. = FALSE)
  }
  if (!is.null(trace)) trace(0L, ev$loglik, 0)
  # An evaluator that can tell survival's scale factors from the data (a
  # stream's first pass) gives them with its first evaluation.
  if (is.null(scale)) scale <- ev$scale
  data_scale <- scale
  if (is.null(scale)) scale <- cox_diagonal_scale(ev$information)
  loglik_init <- ev$loglik
  ldl <- cox_ldl(ev$information, control$toler.chol, scale)
  if (any(ldl$singular) && any(init != 0)) {
    # A start far out puts all the risk on a few rows and flattens the
    # information; columns singular there but not at zero are not collinear,
    # and the step, zero in them, would stop the fit at `init` with NA
    # coefficients.
    at_zero <- eval(double(length(init)))
    zero_scale <- if (is.null(data_scale)) cox_diagonal_scale(at_zero$information) else
      data_scale
    if (cox_eval_finite(at_zero) &&
        sum(cox_ldl(at_zero$information, control$toler.chol, zero_scale)$singular) <
        sum(ldl$singular)) {
      stop(sprintf("the information at `init` is singular in column(s) %s, which it is not at zero: the risk scores at `init` are too extreme for the columns to be told apart, and they would get NA coefficients as if collinear; leave `init` out or start nearer zero",
                   paste(which(ldl$singular), collapse = ", ")), call. = FALSE)
    }
  }
  score_test <- sum(ev$score * cox_ldl_solve(ldl, ev$score))

  beta <- init
  best <- ev
  best_ldl <- ldl
  new_beta <- init + cox_ldl_solve(ldl, ev$score)
  step_length <- 1
  halving <- 0L
  not_finite <- 0L
  converged <- FALSE
  iter <- 0L
  while (iter < control$iter.max) {
    iter <- iter + 1L
    ev <- eval(new_beta)
    if (!is.null(trace)) trace(iter, ev$loglik, step_length)
    finite <- cox_eval_finite(ev)
    if (finite && (ev$loglik == best$loglik ||
                   abs(1 - best$loglik / ev$loglik) <= control$eps)) {
      converged <- TRUE
      beta <- new_beta
      best <- ev
      best_ldl <- cox_ldl(ev$information, control$toler.chol, scale)
      break
    }
    if (!finite) not_finite <- not_finite + 1L
    if (!finite || ev$loglik < best$loglik) {
      halving <- halving + 1L
      step_length <- step_length / (halving + 1)
      new_beta <- (new_beta + halving * beta) / (halving + 1)
    } else {
      halving <- 0L
      step_length <- 1
      beta <- new_beta
      best <- ev
      best_ldl <- cox_ldl(ev$information, control$toler.chol, scale)
      new_beta <- beta + cox_ldl_solve(best_ldl, ev$score)
    }
  }
  list(coefficients = beta, loglik = c(loglik_init, best$loglik),
       score_test = score_test, score = best$score,
       information = best$information, var = cox_ldl_inverse(best_ldl),
       singular = best_ldl$singular, iter = iter, converged = converged,
       not_finite = not_finite)
}

cox_eval_finite <- function(ev) {
  is.finite(ev$loglik) && all(is.finite(ev$score)) &&
    all(is.finite(ev$information))
}

# Turns the fitter's pieces into the user's fit object: NA for collinear
# columns, the three tests, and the warnings users know from survival.
cox_fit_object <- function(raw, init, names, control, n, nevent, means,
                           call) {
  p <- length(init)
  coefficients <- raw$coefficients
  singular <- raw$singular
  if (control$iter.max > 0L) {
    if (!raw$converged) {
      warning("Ran out of iterations and did not converge", call. = FALSE)
      if (raw$not_finite > 0L) {
        warning(sprintf("the log-likelihood, score or information was not finite (an overflow) at %d of the %d trial coefficient vectors; their steps were shortened",
                        raw$not_finite, raw$iter), call. = FALSE)
      }
    } else {
      next_step <- abs(drop(raw$score %*% raw$var))
      infinite <- next_step > control$eps &
        next_step > control$toler.inf * abs(coefficients)
      if (any(infinite)) {
        warning(sprintf(
          "Loglik converged before variable %s; coefficient may be infinite.",
          paste(names[infinite], collapse = ", ")), call. = FALSE)
      }
    }
  }
  if (any(singular)) {
    coefficients[singular] <- NA
    warning(sprintf("X matrix deemed to be singular; variable %s gets an NA coefficient",
                    paste(names[singular], collapse = ", ")), call. = FALSE)
  }
  names(coefficients) <- names
  var <- raw$var
  dimnames(var) <- list(names, names)
  estimated <- !singular
  df <- sum(estimated)
  change <- (coefficients - init)[estimated]
  wald <- if (df > 0) {
    sum(change * cox_ldl_solve(cox_ldl(var[estimated, estimated, drop = FALSE],
                                       control$toler.chol), change))
  } else 0
  lr <- 2 * (raw$loglik[2] - raw$loglik[1])
  test <- function(stat) c(test = stat, df = df,
                           pvalue = stats::pchisq(stat, df, lower.tail = FALSE))
  names(means) <- names
  structure(list(coefficients = coefficients, var = var,
                 loglik = raw$loglik, score = raw$score_test,
                 score.test = test(raw$score_test), wald.test = test(wald),
                 lr.test = test(lr), iter = raw$iter,
                 converged = raw$converged, n = n, nevent = nevent,
                 means = means, init = init, method = "efron", call = call),
            class = "cox_fit")
}

check_init <- function(init, p) {
  if (is.null(init)) return(double(p))
  if (!is.numeric(init) || length(init) != p) {
    stop(sprintf("`init` must be a finite numeric vector of length %d (one value per coefficient); got length %d",
                 p, length(init)), call. = FALSE)
  }
  if (any(!is.finite(init))) {
    stop(sprintf("`init` must be finite; element %d is %s", which(!is.finite(init))[1L],
                 format(init[!is.finite(init)][1L])), call. = FALSE)
  }
  unname(as.double(init))
}
