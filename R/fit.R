#' Fit a Cox proportional-hazards model with Efron ties
#'
#' Fits `Surv(time, status) ~ terms` by Newton-Raphson on the Efron partial
#' log-likelihood, evaluated by the package's native core. Factors and
#' interactions are expanded as [survival::coxph()] expands them (no
#' intercept); `strata()` terms give independent risk sets. The rows are
#' sorted by decreasing time and the covariates centred internally. Tied times
#' are compared exactly, as `coxph(control = coxph.control(timefix = FALSE))`
#' does.
#'
#' Case weights, `offset()` terms, Breslow's ties, `cluster(id)` terms and
#' robust variances are fitted as `coxph()` fits them, in memory, with
#' `cluster` (the robust variance is then computed on this machine, from the
#' rows in memory) and over streams ([cox_fit_stream()]). A `cluster()` term names the groups of rows
#' whose dfbeta residuals are summed in the robust variance; like `coxph()`,
#' the fit drops it from `terms`. `tt()`, penalised and frailty terms
#' (`ridge()`, `pspline()`, `frailty()`) and the exact ties are refused with
#' an error rather than fitted differently. The methods after the fit give
#' for these fits what survival's methods give for the `coxph()` fit, and
#' refuse where those would give the numbers of another model (see each
#' method).
#'
#' Counting-process responses `Surv(start, stop, event)` (time-varying
#' covariates, several intervals per subject) are fitted in memory as
#' `coxph()` fits them, with strata, case weights, offsets and either ties: a
#' row is at risk for the event times in (start, stop]. Intervals that do not
#' end after they start are made missing by `Surv()` and left to `na.action`,
#' as in `coxph()`. Their means are unweighted, as `coxph()` gives them.
#' Their robust variance sums the dfbeta residuals of each subject's rows,
#' named by a `cluster()` term (`robust = TRUE` without one is refused, as
#' `coxph()` refuses it; weights that are not whole numbers without one take
#' each row as its own cluster, as in `coxph()`). On a `cluster`, each
#' partition takes the rows whose stop time lies in its range of times, and
#' the rows whose start lies in it leave the risk sets there, so that the
#' rows still at risk are carried across each cut with exact sums.
#'
#' @param formula A formula with a `Surv(time, status)` or
#'   `Surv(start, stop, event)` response.
#' @param data A data frame holding the variables of `formula`. Its integer64
#'   columns (from bit64) are read exactly where their magnitude is at most
#'   2^53 and refused otherwise.
#' @param weights Optional case weights, a column of `data` or an expression
#'   in its columns, as `coxph()` takes them: finite and positive (rows where
#'   they are missing go to `na.action`). Each row counts as that many rows;
#'   `n` stays the number of rows and `nevent` the number of event rows. With
#'   weights that are not whole numbers the variance is the robust one by
#'   default, as in `coxph()` (see `robust`).
#' @param subset An optional expression selecting rows of `data`.
#' @param na.action What to do with missing values; [stats::na.omit()] when
#'   left out (global options are not consulted).
#' @param init Starting coefficients; zeros when `NULL`. A start so extreme that the
#'   information is singular there but not at zero (the risk scores cannot tell
#'   the columns apart) is refused rather than fitted with NA coefficients.
#' @param control Iteration settings from [cox_control()].
#' @param ties The handling of tied event times: `"efron"` (the default) or
#'   `"breslow"`, as in `coxph()`.
#' @param robust Whether `var` is the robust (sandwich) variance, as
#'   `coxph()` computes it: the crossproduct of the dfbeta residuals, weighted
#'   by the case weights and summed within the clusters of a `cluster()` term
#'   (within rows without one). The model-based variance is then kept as
#'   `naive.var`, the Wald test uses the robust variance and `rscore` holds
#'   the robust score test. `NULL` (the default) means `TRUE` with a
#'   `cluster()` term or weights that are not whole numbers, as in `coxph()`;
#'   a `cluster()` term with `robust = FALSE` is ignored, with a warning.
#' @param cluster Optional cluster from [parallel::makeCluster()] (PSOCK
#'   workers on this or other machines, or a fork cluster) with mirrowfen
#'   installed on every worker. The sorted rows of each stratum are cut into
#'   `partitions` pieces between distinct times and sent to the workers once;
#'   they stay in the workers' memory across iterations, and every iteration
#'   exchanges only the coefficients and sums of size p x p per piece. The fit
#'   equals the one without a cluster up to rounding. (Not coxph's `cluster`
#'   argument: groups of rows for the robust variance are named by a
#'   `cluster()` term; a vector here is refused, saying so.)
#' @param partitions Number of pieces per stratum with `cluster`; one per
#'   worker by default.
#' @param ... Not used; anything given here is refused.
#' @return An object of class `"cox_fit"`: a list with `coefficients`, `var`
#'   (their covariance), `loglik` (at `init` and at the estimate), `score`
#'   (the score test statistic at `init`), `score.test`, `wald.test` and
#'   `lr.test` (statistic, df, p-value), `iter`, `converged`, `n`, `nevent`,
#'   `method` (the ties), `means` (as `coxph()` gives them: weighted by the
#'   case weights, and 0 for columns whose values all lie in -1, 0, 1),
#'   `linear.predictors` (centred at `means`, offsets included), `weights`
#'   and `offset` (the offsets centred at their mean, as `coxph()` keeps
#'   them; each `NULL` when there are none), `call` and `terms`; with a
#'   robust variance also `naive.var` and `rscore`. See [print.cox_fit()]
#'   for its methods.
#' @seealso [cox_fit_stream()] for data that do not fit in memory,
#'   [cox_control()].
#' @examples
#' library(survival)
#' fit <- cox_fit(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
#'                data = lung)
#' fit
#' summary(fit)
#' @export
cox_fit <- function(formula, data, weights, subset, na.action, init = NULL,
                    control = cox_control(), ties = c("efron", "breslow"),
                    robust = NULL, cluster = NULL, partitions = NULL, ...) {
  call <- match.call()
  extra <- names(match.call(expand.dots = FALSE)$...)
  if (...length()) {
    stop(sprintf("unused argument(s) in cox_fit(): %s",
                 paste(extra, collapse = ", ")), call. = FALSE)
  }
  if (missing(ties)) ties <- "efron"
  check_ties(ties)
  check_robust(robust)
  # coxph(cluster = id) names groups of rows; here `cluster` is where to fit.
  cluster_hint <- "to name groups of rows for the robust variance, as coxph(cluster = ) does, add a cluster() term to `formula`"
  cluster <- tryCatch(cluster, error = function(e) {
    stop(sprintf("`cluster` must be a cluster made by parallel::makeCluster() (%s); %s",
                 conditionMessage(e), cluster_hint), call. = FALSE)
  })
  if (!is.null(cluster) && is.atomic(cluster)) {
    stop(sprintf("`cluster` must be a cluster made by parallel::makeCluster(), not a vector; %s",
                 cluster_hint), call. = FALSE)
  }
  if (!is.null(cluster)) {
    check_cluster(cluster)
    if (is.null(partitions)) partitions <- length(cluster)
    partitions <- check_count(partitions, "partitions")
  } else if (!is.null(partitions)) {
    stop("`partitions` needs a `cluster`", call. = FALSE)
  }
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must be a formula with a response, such as Surv(time, status) ~ x",
         call. = FALSE)
  }
  control <- check_control(control)

  formula <- cox_formula(formula)
  data <- if (missing(data)) NULL else integer64_frame(data)
  na_action <- if (missing(na.action)) cox_na_omit else
    check_na_action(na.action, parent.frame())
  terms_full <- stats::terms(formula, specials = cox_specials, data = data)
  clustered <- cox_cluster_term(formula, terms_full)
  if (!is.null(clustered$cluster)) {
    formula <- clustered$formula
    terms_full <- stats::terms(formula, specials = cox_specials, data = data)
  }
  check_terms(terms_full)

  mf <- cox_frame(terms_full, data, call$subset, na_action, call$weights,
                  clustered$cluster)
  terms_full <- attr(mf, "terms")
  check_penalties(mf)

  y <- frame_response(mf)
  check_response(y)
  counting <- identical(attr(y, "type"), "counting")
  weights <- check_weights(stats::model.weights(mf))
  offset <- check_offset(stats::model.offset(mf))
  # coxph()'s default: robust with a cluster() term or weights that are not
  # whole numbers.
  if (is.null(robust)) {
    robust <- !is.null(clustered$cluster) ||
      (!is.null(weights) && any(weights != floor(weights)))
  } else if (robust && counting && is.null(clustered$cluster)) {
    # A counting-process row is a piece of a subject's follow-up, not a
    # subject: the sandwich must sum each subject's rows.
    stop("`robust` = TRUE with counting-process data Surv(start, stop, event) needs a cluster() term naming each subject's rows, as coxph() needs one of cluster or id",
         call. = FALSE)
  }
  cluster_codes <- NULL
  if (!is.null(clustered$cluster)) {
    if (robust) {
      cluster_codes <- cox_cluster_codes(mf[["(cluster)"]])
    } else {
      warning("cluster() term with `robust` = FALSE: the cluster is ignored, as coxph() ignores it (but for the variance of the concordance, as in coxph())",
              call. = FALSE)
    }
  }

  strata_vars <- attr(terms_full, "specials")$strata
  terms_x <- stats::delete.response(terms_full)
  strata_terms <- integer(0)
  if (length(strata_vars)) {
    stratum <- if (length(strata_vars) == 1L) mf[[strata_vars]] else
      survival::strata(mf[strata_vars], shortlabel = TRUE)
    if (anyNA(stratum)) {
      stop("`na.action` left rows with missing strata", call. = FALSE)
    }
    stratum <- drop_unused_levels(as.factor(stratum))
    factors <- attr(terms_x, "factors")
    strata_terms <- which(colSums(factors[strata_vars - 1L, , drop = FALSE] != 0) > 0)
    if (length(strata_terms) == ncol(factors)) {
      stop("`formula` must have at least one covariate", call. = FALSE)
    }
    terms_x <- stats::drop.terms(terms_x, strata_terms, keep.response = FALSE)
    terms_x <- align_predvars(terms_x, terms_full)
  } else {
    stratum <- NULL
  }
  if (length(attr(terms_x, "term.labels")) == 0L) {
    stop("`formula` must have at least one covariate", call. = FALSE)
  }
  attr(terms_x, "intercept") <- 1L
  # A matrix, or for plain numeric columns the frame's own columns: the
  # native sweeps read either, so the covariates are not copied until they are
  # sorted.
  x <- cox_covariates(terms_x, mf)
  # The intercept column is skipped where x is read rather than dropped by a
  # copy of the whole matrix.
  keep <- which(attr(x, "assign") != 0L)
  contrasts <- attr(x, "contrasts")
  n <- covariate_rows(x)
  if (n == 0L) stop("`data` has no complete rows to fit", call. = FALSE)

  if (counting) {
    x <- bound_covariates(x)
    time <- as.double(y[, "stop"])
    status <- as.integer(y[, "status"])
    start <- as.double(y[, "start"])
    columns <- .Call(`_mirrowfen_cox_column_summary_cpp`, x, as.integer(keep),
                     control$threads)
    check_finite_rows(time, status, x, keep, columns)
    check_start_times(start, time)
    nevent <- sum(status == 1L)
  } else {
    if (!is.double(y)) storage.mode(y) <- "double"
    response <- .Call(`_mirrowfen_cox_response_summary_cpp`, y)
    check_finite_response(response)
    columns <- .Call(`_mirrowfen_cox_column_summary_cpp`, x, as.integer(keep),
                     control$threads)
    check_finite_covariates(x, keep, columns)
    nevent <- response$events
  }
  p <- length(keep)
  init <- check_init(init, p)
  column_means <- columns$mean
  blocks <- if (counting && is.null(cluster)) {
    cox_counting_blocks(start, time, status, x, keep, column_means, stratum, weights,
                        offset)
  } else if (counting) {
    # On a cluster, counting-process rows travel by stop time with their
    # start, and each partition's companion is cut from them.
    blocks_with_start(cox_blocks(time, status, x, keep, column_means, stratum, weights,
                                 offset, threads = control$threads),
                      start, time, stratum)
  } else {
    # Time and status are read from the response's own matrix.
    cox_blocks(y, NULL, x, keep, column_means, stratum, weights, offset,
               threads = control$threads)
  }
  abs_dev <- columns$abs_dev
  if (!is.null(weights)) {
    # Weighted, as coxph weighs its means and deviations.
    weighted <- .Call(`_mirrowfen_cox_weighted_column_summary_cpp`, x, as.integer(keep),
                      weights)
    weighted_means <- weighted$mean
    abs_dev <- weighted$abs_dev
  }
  scale <- cox_data_scale(abs_dev, columns$ternary)

  evaluate <- if (is.null(cluster)) {
    cox_memory_eval(blocks, breslow = identical(ties, "breslow"),
                    threads = control$threads)
  } else {
    session <- cluster_open(cluster, cluster_block_parts(blocks, partitions),
                            batch_rows = 65536L, control$threads,
                            control$threads_per_worker)
    on.exit(cluster_close(session), add = TRUE)
    rm(blocks)
    cluster_eval(session, p, model = stream_model(!is.null(weights), !is.null(offset), ties,
                                                  start = counting),
                 memory = control$worker_memory)
  }
  raw <- cox_newton(evaluate, init, control, scale = scale)
  # What users see is centred as coxph() centres: columns whose values all lie
  # in -1, 0, 1 (dummies, most indicators) are left uncentred.
  # coxph() leaves the weights out of the means of counting-process data.
  means <- ifelse(columns$ternary, 0,
                  if (is.null(weights) || counting) column_means else weighted_means)
  fit <- cox_fit_object(raw, init, covariate_labels(x)[keep], control, n = n,
                        nevent = nevent, means = means, call = call)
  fit$method <- ties
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  # Unnamed, as coxph() leaves them: a million row names cost more than a
  # Newton iteration.
  fit$linear.predictors <- cox_linear_predictors(x, keep, beta, sum(means * beta), offset,
                                                 columns$largest, control$threads)
  fit$weights <- weights
  fit$offset <- offset
  fit$row.names <- attr(mf, "row.names")
  fit$terms <- terms_full
  fit$terms_x <- terms_x
  fit$strata_terms <- strata_terms
  fit$xlevels <- stats::.getXlevels(terms_x, mf)
  fit$contrasts <- contrasts
  if (!is.null(stratum)) {
    # predict() centres each row at the covariate means of its stratum, as
    # coxph's predict() does by default.
    fit$strata <- structure(tabulate(unclass(stratum), nlevels(stratum)),
                            dim = nlevels(stratum), dimnames = list(levels(stratum)),
                            class = "table")
    fit$stratum_codes <- as.integer(stratum)
    fit$strata_means <- .Call(`_mirrowfen_cox_stratum_sums_cpp`, x, as.integer(keep),
                              fit$stratum_codes, nlevels(stratum)) / as.vector(fit$strata)
    dimnames(fit$strata_means) <- list(levels(stratum), names(fit$coefficients))
  }
  fit$na.action <- attr(mf, "na.action")
  # The response of the rows used, in data order, as coxph() keeps it: what
  # residuals, curves and concordance start from.
  y <- unclass(y)
  dimnames(y) <- list(NULL, colnames(y))
  fit$y <- structure(y, type = attr(y, "type"), class = "Surv")
  if (!is.null(clustered$cluster)) fit$cluster_term <- clustered$cluster
  if (robust) {
    x_fit <- bound_covariates(x)[, keep, drop = FALSE] - rep(column_means, each = n)
    fit <- cox_robust_variance(fit, x_fit, cluster_codes, control)
  }
  fit
}

# drop.terms() keeps the predvars of the kept terms by position, which an
# offset() (a variable without a term) shifts; new rows would then be framed
# with the wrong variables. Realigned by the variables' names.
align_predvars <- function(terms, full) {
  predvars <- attr(full, "predvars")
  if (is.null(predvars)) return(terms)
  label <- function(e) paste(deparse(e), collapse = "")
  full_names <- vapply(as.list(attr(full, "variables"))[-1L], label, character(1))
  kept <- vapply(as.list(attr(terms, "variables"))[-1L], label, character(1))
  attr(terms, "predvars") <- as.call(c(quote(list),
                                       as.list(predvars)[-1L][match(kept, full_names)]))
  terms
}

cox_specials <- c("strata", "cluster", "tt", "ridge", "pspline", "frailty",
                  "frailty.gamma", "frailty.gaussian", "frailty.t")

# The model frame, with integer64 columns converted before missing values are
# looked for (bit64's NA is not an NA double). `subset` is an expression,
# evaluated in `data` and the formula's environment as model.frame() does.
cox_frame <- function(terms, data, subset, na_action, weights = NULL,
                      cluster = NULL) {
  frame_call <- quote(stats::model.frame(terms, data = data,
                                         na.action = stats::na.pass))
  if (is.null(data)) frame_call$data <- NULL
  if (!is.null(subset)) frame_call$subset <- subset
  if (!is.null(weights)) frame_call$weights <- weights
  if (!is.null(cluster)) frame_call$cluster <- cluster
  mf <- eval(frame_call)
  mf <- integer64_frame(mf)
  na_action(mf)
}

check_na_action <- function(na.action, env) {
  if (is.character(na.action) && length(na.action) == 1L) {
    na.action <- get(na.action, mode = "function", envir = env)
  }
  if (!is.function(na.action)) {
    stop("`na.action` must be a function such as na.omit or na.exclude, or its name",
         call. = FALSE)
  }
  na.action
}

# Penalised terms change the likelihood rather than add columns; fitted as
# plain covariates they would give another model.
check_penalties <- function(mf) {
  penalised <- vapply(mf, inherits, logical(1), what = "coxph.penalty")
  if (any(penalised)) {
    stop(penalty_message(names(mf)[penalised]), call. = FALSE)
  }
}

penalty_message <- function(labels) {
  sprintf("penalised terms (ridge(), pspline(), frailty()) are not supported: remove %s from `formula`",
          paste0("`", labels, "`", collapse = ", "))
}

# Missing values left in by `na.action`, or infinite ones, would make the
# likelihood NaN or fit another model; coxph() refuses them too.
check_finite_rows <- function(time, status, x, keep, columns) {
  bad_time <- !is.finite(time)
  check_finite_response(list(bad_times = sum(bad_time), first_bad_time = which(bad_time)[1L],
                             missing_status = sum(is.na(status))))
  check_finite_covariates(x, keep, columns)
}

# The same checks from the counts of cox_response_summary_cpp().
check_finite_response <- function(response) {
  if (response$bad_times > 0) {
    stop(sprintf("the survival times must be finite: %d are infinite or missing (first in row %d)",
                 response$bad_times, response$first_bad_time), call. = FALSE)
  }
  if (response$missing_status > 0) {
    stop(sprintf("`na.action` left %d missing status value(s)", response$missing_status),
         call. = FALSE)
  }
}

check_finite_covariates <- function(x, keep, columns) {
  bad <- which(columns$first_bad > 0L)
  if (length(bad)) {
    k <- bad[1L]
    j <- keep[k]
    stop(sprintf("covariate column `%s` has %d infinite or missing value(s) (first in row %d)",
                 covariate_labels(x)[j], sum(!is.finite(covariate_column(x, j))),
                 columns$first_bad[k]),
         call. = FALSE)
  }
}

# The response column of the model frame as model.response() gives it, but
# without the frame's row names, which no computation reads and whose
# million strings cost more than the rest of the set-up.
frame_response <- function(mf) {
  y <- mf[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) dim(y) <- NULL
  if (is.object(y) && inherits(y, "AsIs")) y <- unclass(y)
  y
}

# model.matrix(), but for the common formula whose terms are all plain numeric
# columns the matrix is bound directly: the same numbers and column names,
# without model.matrix()'s million row names. Either way without row names,
# which would follow every copy of x.
cox_model_matrix <- function(terms_x, mf) bound_covariates(cox_covariates(terms_x, mf))

# The covariates as the fit reads them: for the common formula whose terms
# are all plain numeric columns, the frame's columns themselves (a named list
# with the matrix's "assign"); otherwise model.matrix() without row names.
cox_covariates <- function(terms_x, mf) {
  columns <- plain_columns(terms_x, mf)
  if (!is.null(columns)) return(structure(columns, assign = seq_along(columns)))
  x <- stats::model.matrix(terms_x, mf)
  rownames(x) <- NULL
  x
}

# The matrix of covariates from cox_covariates(), bound where they are
# columns.
bound_covariates <- function(x) {
  if (is.matrix(x)) return(x)
  out <- do.call(cbind, unname(x))
  colnames(out) <- names(x)
  attr(out, "assign") <- attr(x, "assign")
  out
}

covariate_rows <- function(x) if (is.matrix(x)) nrow(x) else length(x[[1L]])

covariate_labels <- function(x) if (is.matrix(x)) colnames(x) else names(x)

covariate_column <- function(x, j) if (is.matrix(x)) x[, j] else x[[j]]

# The linear predictors x %*% beta - centre (+ offset) natively, with the bits
# of R's matrix product; values so large that a sum of two could overflow
# take R's own product, which then works otherwise.
cox_linear_predictors <- function(x, keep, beta, centre, offset, largest, threads) {
  big <- .Machine$double.xmax / 2
  if (all(largest < big) && all(abs(beta) < big)) {
    return(.Call(`_mirrowfen_cox_linear_predictors_cpp`, x, as.integer(keep),
                 as.double(beta), as.double(centre), offset, as.integer(threads)))
  }
  x <- bound_covariates(x)
  beta_x <- numeric(ncol(x))
  beta_x[keep] <- beta
  lp <- drop(x %*% beta_x) - centre
  if (!is.null(offset)) lp <- lp + offset
  lp
}

# The covariates as a named list of double columns when every term is a plain
# numeric column of the frame (their model matrix is those columns bound),
# else NULL. Taken from the frame without a copy where they are doubles.
plain_columns <- function(terms_x, mf) {
  labels <- attr(terms_x, "term.labels")
  plain <- length(labels) > 0L && all(attr(terms_x, "order") == 1L) &&
    all(labels %in% names(mf)) &&
    all(vapply(labels, function(v) {
      column <- mf[[v]]
      is.numeric(column) && is.null(dim(column)) && !is.object(column)
    }, logical(1)))
  if (!plain) return(NULL)
  lapply(stats::setNames(nm = labels), function(v) as.double(mf[[v]]))
}

check_ties <- function(ties) {
  if (!is.character(ties) || length(ties) != 1L || !(ties %in% c("efron", "breslow"))) {
    stop(sprintf("`ties` must be \"efron\" or \"breslow\"; got %s",
                 paste(deparse(ties), collapse = "")), call. = FALSE)
  }
}

# Case weights as coxph() takes them: rows with missing weights go to
# `na.action`; what is left must be finite and positive. NULL when there are
# none, or all are 1 (coxph() keeps no weights then either).
check_weights <- function(weights) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights)) {
    stop(sprintf("`weights` must be numeric; got %s", class(weights)[1L]),
         call. = FALSE)
  }
  weights <- as.double(weights)
  bad <- !is.finite(weights)
  if (any(bad)) {
    stop(sprintf("`weights` must be finite: %d are infinite or missing (first in row %d)",
                 sum(bad), which(bad)[1L]), call. = FALSE)
  }
  bad <- !(weights > 0)
  if (any(bad)) {
    stop(sprintf("`weights` must be positive, as coxph() requires: %d are zero or negative (first in row %d)",
                 sum(bad), which(bad)[1L]), call. = FALSE)
  }
  if (all(weights == 1)) NULL else weights
}

# Offsets as coxph() takes them: each exp(offset) finite, and centred at their
# mean (which changes neither the coefficients nor the log-likelihood). NULL
# when there are none or all are 0.
check_offset <- function(offset) {
  if (is.null(offset) || all(offset == 0, na.rm = TRUE) && !anyNA(offset)) return(NULL)
  offset <- as.double(offset)
  bad <- !is.finite(offset) | !is.finite(exp(offset))
  if (any(bad)) {
    stop(sprintf("`offset()` terms must give a finite risk score exp(offset): %d are missing, infinite or too large (first in row %d)",
                 sum(bad), which(bad)[1L]), call. = FALSE)
  }
  offset - mean(offset)
}

# survival::Surv(), with a native path for Surv(time, status) of plain numeric
# columns, times not missing and statuses 0 or 1, which builds survival's
# object bit for bit without the full-length temporaries of its checks (on a
# million rows they cost more than an evaluation). Anything else, and every
# argument as given, goes to survival::Surv().
frame_surv <- function(time, time2, event,
                       type = c("right", "left", "interval", "counting", "interval2",
                                "mstate"),
                       origin = 0) {
  if (!missing(time) && !missing(time2) && missing(event) && missing(type) &&
      missing(origin) && is.null(attributes(time)) && is.null(attributes(time2))) {
    out <- .Call(`_mirrowfen_cox_right_surv_cpp`, time, time2)
    if (!is.null(out)) return(out)
  }
  # The arguments given, and only those (survival::Surv() asks which are
  # missing), each evaluated once.
  call <- match.call()
  call[[1L]] <- quote(survival::Surv)
  for (name in names(call)[-1L]) call[[name]] <- as.name(name)
  eval(call)
}

# droplevels() of a plain factor, by counting codes rather than matching text.
drop_unused_levels <- function(f) {
  if (!identical(class(f), "factor")) return(droplevels(f))
  codes <- unclass(f)
  used <- which(tabulate(codes, nlevels(f)) > 0L)
  if (length(used) == nlevels(f)) return(f)
  structure(match(codes, used), levels = levels(f)[used], class = "factor")
}

# survival::strata() as a formula evaluates it. A single unnamed variable
# (the common case) is coded here, with the labels survival gives, the slow
# part (factor()'s text conversion of every row, on a million rows slower
# than a stratified evaluation) replaced by matching values; anything else
# goes to survival::strata() with its arguments as written, evaluated once.
formula_strata <- function(..., na.group, shortlabel, sep) {
  if (...length() != 1L || !is.null(...names()) || !missing(na.group) ||
      !missing(shortlabel)) {
    call <- match.call()
    call[[1L]] <- survival::strata
    return(eval(call, parent.frame()))
  }
  x <- ..1
  word <- as.character(match.call()[-1L])[1L]
  if (!is.atomic(x)) {
    # A list (a data frame of strata columns, say) stands for its elements,
    # labelled by their names: survival::strata() takes it as it is, bound to
    # a name so that it is not spelled out in the call.
    bound <- new.env(parent = emptyenv())
    assign(word, x, envir = bound)
    return(eval(as.call(list(survival::strata, as.name(word))), bound))
  }
  what <- if (is.null(levels(x))) as_factor_by_value(x) else x
  codes <- as.integer(unclass(what))
  labels <- levels(what)
  if (!(is.character(x) || inherits(x, "factor"))) {
    labels <- paste(word, labels, sep = "=")
  }
  used <- tabulate(codes, length(labels)) > 0L
  if (all(used)) return(structure(codes, levels = labels, class = "factor"))
  structure(cumsum(used)[codes], levels = labels[used], class = "factor")
}

# factor(x), for plain vectors of text, numbers or logicals by matching
# values (the levels' text made from the distinct values alone).
as_factor_by_value <- function(x) {
  plain <- is.null(attributes(x)) &&
    (is.character(x) || is.integer(x) || is.logical(x) || (is.double(x) && !any(is.nan(x))))
  if (!plain) return(factor(x))
  if (is.integer(x)) {
    # Codes of integers over a short range, by counting.
    range <- suppressWarnings(range(x, na.rm = TRUE))
    span <- as.double(range[2L]) - range[1L] + 1
    if (is.finite(span) && span <= 65536) {
      present <- tabulate(x - range[1L] + 1L, span) > 0L
      codes <- cumsum(present)[x - range[1L] + 1L]
      levels <- as.character(seq.int(range[1L], range[2L])[present])
      return(structure(codes, levels = levels, class = "factor"))
    }
  }
  seen <- unique(x)
  seen <- seen[!is.na(seen)]
  if (is.character(x)) {
    levels <- seen[order(seen)]
    return(structure(match(x, levels), levels = levels, class = "factor"))
  }
  seen <- sort(seen)
  text <- as.character(seen)
  codes <- match(x, seen)
  if (anyDuplicated(text)) {
    # Distinct numbers that print alike share a level, as in factor().
    levels <- unique(text)
    codes <- match(text, levels)[codes]
    text <- levels
  }
  structure(codes, levels = text, class = "factor")
}

# Lets Surv() and strata() be found without attaching survival, and spells
# survival::strata() etc. bare so that the specials are recognised.
cox_formula <- function(formula) {
  bare <- function(e) {
    if (is.call(e)) {
      head <- e[[1L]]
      if (is.call(head) && identical(head[[1L]], as.name("::")) &&
          identical(head[[2L]], as.name("survival"))) {
        e[[1L]] <- head[[3L]]
      }
      for (i in seq_along(e)[-1L]) {
        if (!is.null(e[[i]])) e[[i]] <- bare(e[[i]])
      }
    }
    e
  }
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame(2L)
  formula_env <- new.env(parent = env)
  formula_env$Surv <- frame_surv
  formula_env$strata <- formula_strata
  out <- bare(formula)
  class(out) <- "formula"
  environment(out) <- formula_env
  out
}

check_terms <- function(terms) {
  specials <- attr(terms, "specials")
  penalised <- unlist(specials[setdiff(cox_specials, c("strata", "cluster", "tt"))])
  if (length(penalised)) {
    stop(penalty_message(rownames(attr(terms, "factors"))[sort(penalised)]),
         call. = FALSE)
  }
  if (length(specials$tt)) {
    stop("`tt()` terms are not supported (no time-dependent covariates): remove them from `formula`",
         call. = FALSE)
  }
  strata_vars <- specials$strata
  if (length(strata_vars)) {
    factors <- attr(terms, "factors")
    in_terms <- colSums(factors[strata_vars, , drop = FALSE] != 0)
    if (any(in_terms > 0 & colSums(factors != 0) > 1)) {
      stop("interactions with `strata()` terms are not supported", call. = FALSE)
    }
  }
}

check_response <- function(y) {
  if (!inherits(y, "Surv")) {
    stop("the response of `formula` must be Surv(time, status)", call. = FALSE)
  }
  type <- attr(y, "type")
  if (!(type %in% c("right", "counting"))) {
    stop(sprintf("only right-censored responses Surv(time, status) and counting-process responses Surv(start, stop, event) are supported; got type \"%s\"",
                 type), call. = FALSE)
  }
}

# Surv() turns intervals that do not end after they start into missing
# values, which `na.action` drops as in coxph(); what is left (with
# na.action = na.pass, say) must be a proper interval.
check_start_times <- function(start, stop) {
  bad <- !is.finite(start)
  if (any(bad)) {
    stop(sprintf("the start times must be finite: %d are infinite or missing (first in row %d)",
                 sum(bad), which(bad)[1L]), call. = FALSE)
  }
  bad <- !(start < stop)
  if (any(bad)) {
    stop(sprintf("every start time must be less than its stop time: %d are not (first in row %d)",
                 sum(bad), which(bad)[1L]), call. = FALSE)
  }
}

# The rows of each stratum of counting-process data, twice: sorted by
# decreasing stop time and by decreasing start time, with the columns `keep`
# of x centred at `means`. Rows whose interval holds no event time of their
# stratum are in no risk set of an event and are left out, as survival's
# agreg.fit() leaves them out: they would only add rounding as they join and
# leave. Two radix sorts over all strata at once (stable, so tied rows keep
# the order of the data), then one native sweep that finds the rows used and
# gathers both copies.
cox_counting_blocks <- function(start, stop, status, x, keep, means, stratum,
                                weights = NULL, offset = NULL) {
  if (!is.double(x)) storage.mode(x) <- "double"
  if (is.null(stratum)) {
    by_stop <- order(stop, decreasing = TRUE, method = "radix")
    by_start <- order(start, decreasing = TRUE, method = "radix")
    sizes <- length(stop)
  } else {
    codes <- as.integer(stratum)
    by_stop <- order(codes, stop, decreasing = c(FALSE, TRUE), method = "radix")
    by_start <- order(codes, start, decreasing = c(FALSE, TRUE), method = "radix")
    sizes <- tabulate(codes, nlevels(stratum))
    sizes <- sizes[sizes > 0L]
  }
  .Call(`_mirrowfen_cox_counting_blocks_cpp`, as.double(start), as.double(stop),
        as.integer(status), x, as.integer(keep), as.double(means), by_stop, by_start,
        as.integer(sizes), weights, offset)
}

# The rows of each stratum (levels of the factor `stratum`, empty ones
# dropped) sorted by decreasing time, rows of equal times in data order as
# order(method = "radix") keeps them, with the columns `keep` of x (a matrix
# or cox_covariates()' columns) centred at `means`: ready for repeated
# in-memory evaluations. One native sort and gather on up to `threads`
# threads. `time` may be the Surv matrix of a right-censored response, with
# `status` NULL.
cox_blocks <- function(time, status, x, keep, means, stratum, weights = NULL,
                       offset = NULL, threads = 1L) {
  if (is.matrix(x) && !is.double(x)) storage.mode(x) <- "double"
  if (!is.double(time)) storage.mode(time) <- "double"
  if (!is.null(status) && !is.double(status)) status <- as.integer(status)
  if (!is.null(weights)) weights <- as.double(weights)
  if (!is.null(offset)) offset <- as.double(offset)
  codes <- if (!is.null(stratum)) as.integer(stratum)
  .Call(`_mirrowfen_cox_sorted_blocks_cpp`, time, status, x, as.integer(keep),
        as.double(means), codes, if (is.null(stratum)) 0L else nlevels(stratum),
        weights, offset, as.integer(threads))
}

# The start times of counting-process rows added to blocks from cox_blocks()
# of their stop times, in the same order (stable, by decreasing stop).
blocks_with_start <- function(blocks, start, stop, stratum) {
  groups <- if (is.null(stratum)) list(seq_along(stop)) else
    unname(split(seq_along(stop), stratum, drop = TRUE))
  Map(function(block, rows) {
    rows <- rows[order(stop[rows], decreasing = TRUE, method = "radix")]
    block$start <- start[rows]
    block
  }, blocks, groups)
}

# In-memory evaluation over the blocks: one native pass per stratum, on up
# to `threads` threads (see cox_eval_sorted()), the pieces summed.
cox_memory_eval <- function(blocks, breslow = FALSE, threads = 1L, part_rows = 0L) {
  force(blocks)
  force(threads)
  force(part_rows)
  weighted <- breslow || !is.null(blocks[[1L]]$weights) || !is.null(blocks[[1L]]$offset)
  function(beta) {
    beta <- as.double(beta)
    p <- length(beta)
    loglik <- 0
    score <- double(p)
    information <- matrix(0, p, p)
    for (block in blocks) {
      piece <- if (!is.null(block$start)) {
        cox_counting_eval_sorted(block, beta, breslow = breslow)
      } else if (weighted) {
        cox_weighted_eval_sorted(block$time, block$status, block$x, beta,
                                 weights = block$weights, offset = block$offset,
                                 breslow = breslow, threads = threads,
                                 part_rows = part_rows)
      } else {
        cox_eval_sorted(block$time, block$status, block$x, beta, threads = threads,
                        part_rows = part_rows)
      }
      loglik <- loglik + piece$ll
      score <- score + piece$score
      information <- information + piece$neg_hessian
    }
    list(loglik = loglik, score = score, information = information)
  }
}

# stats::na.omit() for model frames, built on complete.cases(), which is much
# faster on millions of rows; the result is the same. A frame of atomic
# columns none of which holds a missing value is complete without the
# row-wise look. complete.cases() reads the values under the class (of a Surv
# column, say), as anyNA() reads them unclassed: anyNA() of a classed column
# calls its is.na() method, for a Surv column several full-length
# temporaries.
cox_na_omit <- function(object, ...) {
  if (all(vapply(object, is.atomic, logical(1))) &&
      !any(vapply(object, function(column) anyNA(unclass(column)), logical(1)))) {
    return(object)
  }
  complete <- stats::complete.cases(object)
  if (all(complete)) return(object)
  omitted <- which(!complete)
  names(omitted) <- attr(object, "row.names")[omitted]
  object <- object[complete, , drop = FALSE]
  attr(object, "na.action") <- structure(omitted, class = "omit")
  object
}
