# The one Newton-Raphson fitter behind every fit. In-memory, streaming and
# clustered evaluations plug into it through `eval(beta)`, which returns
# list(loglik, score, information) at the coefficient vector `beta`.

# LDL' decomposition of a symmetric information matrix, in the given column
# order. A pivot below `toler` times the largest diagonal element marks its
# column as collinear with the earlier ones: that column is left out of every
# solve and inverse (as survival's cholesky2 does), so collinear models get NA
# coefficients instead of failing.
cox_ldl <- function(m, toler) {
  p <- nrow(m)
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
  list(unit = unit, d = diag(m), singular = singular)
}

# Solves information %*% x = y over the non-singular columns; singular columns
# get 0.
cox_ldl_solve <- function(ldl, y) {
  z <- forwardsolve(ldl$unit, y)
  z <- ifelse(ldl$singular, 0, z / ldl$d)
  drop(backsolve(ldl$unit, z, upper.tri = FALSE, transpose = TRUE))
}

# Generalized inverse: the inverse over the non-singular columns, zero rows and
# columns for the singular ones.
cox_ldl_inverse <- function(ldl) {
  p <- length(ldl$d)
  lower_inv <- forwardsolve(ldl$unit, diag(p))
  d_inv <- ifelse(ldl$singular, 0, 1 / ldl$d)
  inverse <- crossprod(lower_inv, d_inv * lower_inv)
  (inverse + t(inverse)) / 2
}

# Newton-Raphson from `init`: converged when the relative change of the
# log-likelihood is at most control$eps; the step is halved while the
# log-likelihood falls or is not finite. `trace(iter, loglik, step)` is called
# after every evaluation when given. Returns the raw pieces of the fit.
cox_newton <- function(eval, init, control, trace = NULL) {
  init <- as.double(init)
  ev <- eval(init)
  if (!is.finite(ev$loglik)) {
    stop("the log-likelihood is not finite at `init`", call. = FALSE)
  }
  if (!is.null(trace)) trace(0L, ev$loglik, 0)
  loglik_init <- ev$loglik
  ldl <- cox_ldl(ev$information, control$toler.chol)
  step <- cox_ldl_solve(ldl, ev$score)
  score_test <- sum(ev$score * step)

  beta <- init
  best_loglik <- loglik_init
  new_beta <- init + step
  step_length <- 1
  halving <- FALSE
  converged <- FALSE
  iter <- 0L
  if (control$iter.max == 0L) new_beta <- init
  while (iter < control$iter.max) {
    iter <- iter + 1L
    ev <- eval(new_beta)
    if (!is.null(trace)) trace(iter, ev$loglik, step_length)
    ldl <- cox_ldl(ev$information, control$toler.chol)
    if (is.finite(ev$loglik) && !halving &&
        (ev$loglik == best_loglik ||
         abs(1 - best_loglik / ev$loglik) <= control$eps)) {
      converged <- TRUE
      break
    }
    if (iter == control$iter.max) break
    if (!is.finite(ev$loglik) || ev$loglik < best_loglik) {
      halving <- TRUE
      step_length <- step_length / 2
      new_beta <- (new_beta + beta) / 2
    } else {
      halving <- FALSE
      step_length <- 1
      best_loglik <- ev$loglik
      beta <- new_beta
      new_beta <- new_beta + cox_ldl_solve(ldl, ev$score)
    }
  }
  list(coefficients = new_beta, loglik = c(loglik_init, ev$loglik),
       score_test = score_test, score = ev$score,
       information = ev$information, var = cox_ldl_inverse(ldl),
       singular = ldl$singular, iter = iter, converged = converged)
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
  if (!is.numeric(init) || length(init) != p || any(!is.finite(init))) {
    stop(sprintf("`init` must be a finite numeric vector of length %d (one value per coefficient); got length %d",
                 p, length(init)), call. = FALSE)
  }
  unname(as.double(init))
}
