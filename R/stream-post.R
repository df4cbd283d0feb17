# What fits over streams offer after the fit: predictions from the
# coefficients alone, and passes over the source again for curves and
# concordance. A stream fit keeps its source (files are read again, a
# function source is called again, a data frame's batches are kept) and the
# columns the census saw.

# The source of a stream fit, ready for another pass; stops when the fit
# cannot read it again.
stream_fit_source <- function(fit, what) {
  source <- fit$source
  if (is.null(source)) {
    stop(sprintf("%s needs a fit made by cox_fit(), or by cox_fit_stream() on a source it can read again", what),
         call. = FALSE)
  }
  if (!is.null(source$unreadable)) {
    stop(sprintf("%s reads the fit's source again, but %s", what, source$unreadable),
         call. = FALSE)
  }
  source
}

# One pass over a stream fit's source at its coefficients, with covariates
# centred at the fit's `means` (so risks are those of coxph's curves); per
# stratum, what cox_state_finish() reports, with the record asked for. Every
# pass must see the rows of the fit's census.
stream_record_pass <- function(fit, record, what) {
  # Its passes join rows by time only: start-stop rows would need their
  # companion's order as well.
  check_plain_fit(fit, what, allow = c("weights", "robust", "offset", "breslow"))
  source <- stream_fit_source(fit, what)
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  p <- length(beta)
  make_state <- function(stream, label) {
    cox_state_new(p, beta, fit$means, source$columns, record = record,
                  model = if (is.null(source$model)) stream_model() else source$model)
  }
  lapply(seq_along(source$strata), function(k) {
    seen <- stratum_pass(source$strata[[k]], make_state)
    census <- source$reports[[k]]
    # Partitions read in a row have no census hash of their own.
    if (isTRUE(source$partial_check)) {
      census <- c(census, seen[c("hash", "sums")])
    }
    check_same_rows(seen, census, source$strata[[k]]$label)
    seen
  })
}

# The covariates of `newdata` for a fit over streams, taken by name, with
# `na.action` applied to them; what it left out is in attribute "na.action".
stream_newdata_matrix <- function(fit, newdata, na.action = stats::na.pass) {
  if (!is.data.frame(newdata)) stop("`newdata` must be a data frame", call. = FALSE)
  covariates <- names(fit$coefficients)
  absent <- setdiff(covariates, names(newdata))
  if (length(absent)) {
    stop(sprintf("`newdata` must have the fit's covariate columns; missing: %s",
                 paste(absent, collapse = ", ")), call. = FALSE)
  }
  newdata <- integer64_frame(newdata)
  usable <- vapply(newdata[covariates], function(column) {
    (is.numeric(column) || is.logical(column)) && is.null(dim(column))
  }, logical(1))
  if (!all(usable)) {
    stop(sprintf("`newdata` columns must be numeric or logical, as the fit's covariates: %s",
                 paste(covariates[!usable], collapse = ", ")), call. = FALSE)
  }
  newdata <- match.fun(na.action)(newdata[covariates])
  x <- matrix(0, nrow(newdata), length(covariates),
              dimnames = list(rownames(newdata), covariates))
  for (j in seq_along(covariates)) x[, j] <- as.double(newdata[[covariates[j]]])
  attr(x, "na.action") <- attr(newdata, "na.action")
  x
}

# predict() for fits over streams: linear predictors relative to the fit's
# means (coxph's reference "sample"; the same as "strata" without strata),
# from the coefficients alone, so the source is not read.
predict_stream_fit <- function(object, newdata, type, se.fit, reference,
                               na.action = stats::na.pass) {
  if (missing(newdata) || is.null(newdata)) {
    stop("predict() on a fit over streams needs `newdata`: the fitted rows stay in the source",
         call. = FALSE)
  }
  if (!type %in% c("lp", "risk")) {
    stop(sprintf("`type` = \"%s\" is not available for fits over streams: use \"lp\" or \"risk\"",
                 type), call. = FALSE)
  }
  if (!is.null(object$offset)) {
    stop(sprintf("predict() is not available for fits over streams with an offset (column `%s`)",
                 object$offset), call. = FALSE)
  }
  if (reference == "strata" && length(object$strata) > 1L) {
    stop("for a stratified fit over streams, predict() needs reference = \"sample\" or \"zero\"",
         call. = FALSE)
  }
  x <- stream_newdata_matrix(object, newdata, na.action)
  na_used <- attr(x, "na.action")
  beta <- ifelse(is.na(object$coefficients), 0, object$coefficients)
  centre <- if (reference == "zero") 0 * object$means else object$means
  xc <- x - rep(centre, each = nrow(x))
  lp <- drop(xc %*% beta)
  names(lp) <- rownames(x)
  pred <- if (type == "risk") exp(lp) else lp
  if (se.fit) {
    v <- vcov(object)
    v[is.na(v)] <- 0
    se <- sqrt(rowSums((xc %*% v) * xc))
    # As predict.coxph: the risk's standard error is sqrt(risk) times the lp's.
    if (type == "risk") se <- se * sqrt(pred)
    names(se) <- names(pred)
  }
  if (!is.null(na_used)) {
    pred <- stats::napredict(na_used, pred)
    if (se.fit) se <- stats::napredict(na_used, se)
  }
  if (se.fit) list(fit = pred, se.fit = se) else pred
}

# The response, linear predictor (relative to the fit's means) and stratum
# of every row of a stream fit, from one recording pass: what concordance()
# ranks. Memory: three numbers a row, in the order read.
stream_fit_rows <- function(fit, what) {
  # Only the rows are recorded: the pass computes no sums.
  passes <- stream_record_pass(fit, "rows", what)
  pieces <- lapply(seq_along(passes), function(k) {
    record <- passes[[k]]$record
    list(time = record$row_time, status = record$status, score = record$eta,
         stratum = rep.int(k, length(record$eta)))
  })
  column <- function(name) {
    if (length(pieces) == 1L) pieces[[1L]][[name]] else
      unlist(lapply(pieces, `[[`, name), use.names = FALSE)
  }
  # A right-censored Surv built directly: the values are checked already.
  y <- cbind(time = column("time"), status = as.double(column("status")))
  list(y = structure(y, type = "right", class = "Surv"), score = column("score"),
       stratum = if (length(pieces) > 1L) as.integer(column("stratum")))
}

is_stream_fit <- function(object) is.null(object$terms_x) && !is.null(object$source)

# The per-time table of cox_hazard_table() for a fit over streams, from one
# recording pass: the same columns, strata in source order, times increasing.
stream_hazard_table <- function(fit, what) {
  passes <- stream_record_pass(fit, "groups", what)
  pieces <- lapply(seq_along(passes), function(k) {
    record <- passes[[k]]$record
    up <- rev(seq_along(record$time))
    list(stratum = rep.int(k, length(up)), time = record$time[up],
         n.risk = record$n_risk[up], n.event = record$n_event[up],
         n.censor = record$n_censor[up], hazard = record$hazard[up],
         hazard_death = record$hazard_death[up], varhaz = record$hazard2[up],
         xbar = t(record$xbar)[up, , drop = FALSE])
  })
  columns <- c("stratum", "time", "n.risk", "n.event", "n.censor", "hazard",
               "hazard_death", "varhaz")
  table <- lapply(stats::setNames(nm = columns), function(column) {
    unlist(lapply(pieces, `[[`, column), use.names = FALSE)
  })
  table$xbar <- do.call(rbind, lapply(pieces, `[[`, "xbar"))
  colnames(table$xbar) <- names(fit$coefficients)
  table
}

#' Residuals of a fit over streams, written to an Arrow file
#'
#' Writes the martingale or deviance residuals of a fit made by
#' [cox_fit_stream()] to an Arrow IPC stream file, one row per row of the
#' fit's source, in the order the source gives them (for files written by
#' [cox_write_arrow()]: by stratum, then by decreasing time; for data frames,
#' stratum by stratum in the order of their rows, with `NA` residuals for
#' rows left out for missing values), with columns
#' `time`, `status`, `residual` and, for stratified fits, `stratum` (its
#' position in the source). The values equal `residuals()` of the same model
#' fitted by [cox_fit()] (and of `survival::coxph()`), row for row.
#'
#' The source is read once more. The residuals are put together in memory
#' before they are written (three numbers a row), and written as
#' [cox_write_arrow()] writes: to a temporary file beside `path`, renamed over
#' it when complete. Score, Schoenfeld and dfbeta residuals need every row's
#' covariates and are not available for fits over streams. Fits with case
#' weights, offsets or Breslow's ties are refused; fits with a robust
#' variance have the same residuals as without one.
#'
#' @param fit A fit made by [cox_fit_stream()].
#' @param path The Arrow IPC stream file to write.
#' @param type `"martingale"` or `"deviance"`.
#' @param batch_rows Rows per Arrow batch of the file.
#' @return `path`, invisibly.
#' @examples
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   lung <- survival::lung
#'   path <- cox_write_arrow(lung, tempfile(fileext = ".arrows"),
#'                           time = "time", status = lung$status == 2,
#'                           covariates = c("age", "sex"))
#'   fit <- cox_fit_stream(path)
#'   out <- cox_residuals_stream(fit, tempfile(fileext = ".arrows"))
#'   head(as.data.frame(nanoarrow::read_nanoarrow(out)))
#' }
#' @export
cox_residuals_stream <- function(fit, path, type = c("martingale", "deviance"),
                                 batch_rows = 65536) {
  if (!inherits(fit, "cox_fit")) {
    stop("`fit` must be a fit made by cox_fit_stream()", call. = FALSE)
  }
  if (!is_stream_fit(fit)) {
    stop("`fit` must be a fit made by cox_fit_stream(); for fits made by cox_fit() use residuals()",
         call. = FALSE)
  }
  if (!is.character(type) || length(type) < 1L || anyNA(type)) {
    stop("`type` must be \"martingale\" or \"deviance\"", call. = FALSE)
  }
  if (length(type) > 1L) type <- type[1L]
  if (!type %in% c("martingale", "deviance")) {
    stop(sprintf("`type` must be \"martingale\" or \"deviance\" for fits over streams; \"%s\" residuals need every row's covariates",
                 type), call. = FALSE)
  }
  if (!is.character(path) || length(path) != 1L || is.na(path) || path == "") {
    stop("`path` must be a single file path", call. = FALSE)
  }
  if (!dir.exists(dirname(path))) {
    stop(sprintf("`path`: folder does not exist: %s", dirname(path)), call. = FALSE)
  }
  batch_rows <- check_count(batch_rows, "batch_rows")
  # The recorded hazards are those of unweighted Efron fits.
  check_plain_fit(fit, "cox_residuals_stream()", allow = "robust")
  check_write_targets(path)
  passes <- stream_record_pass(fit, "both", "cox_residuals_stream()")
  pieces <- lapply(seq_along(passes), function(k) {
    record <- passes[[k]]$record
    sizes <- record$n_event + record$n_censor
    # Groups come by decreasing time: the cumulative hazard at a group's time
    # sums its own increment and those of the groups after it.
    cumhaz <- rev(cumsum(rev(record$hazard)))
    group <- rep.int(seq_along(sizes), sizes)
    status <- record$status
    # An event row takes only its Efron share of its own time's increment.
    own <- ifelse(status == 1L, record$hazard_death[group], record$hazard[group])
    expected <- exp(record$eta) * (cumhaz[group] - record$hazard[group] + own)
    residual <- status - expected
    if (type == "deviance") {
      residual <- sign(residual) *
        sqrt(-2 * (residual + ifelse(status == 0L, 0, status * log(status - residual))))
    }
    out <- data.frame(time = rep.int(record$time, sizes), status = status,
                      residual = residual)
    input <- fit$source$strata[[k]]$input
    if (!is.null(input)) {
      # A data frame was streamed sorted and without its incomplete rows:
      # give its rows back in its own order, NA where a row was left out.
      out <- data.frame(time = as.double(input$time),
                        status = as.integer(input$status),
                        residual = NA_real_)
      out$residual[input$rows] <- residual
    }
    if (length(passes) > 1L) out$stratum <- rep.int(k, nrow(out))
    out
  })
  rows <- do.call(rbind, pieces)
  rownames(rows) <- NULL
  write_ipc_files(function(i) {
    nanoarrow::basic_array_stream(cox_batches(rows, batch_rows),
                                  nanoarrow::infer_nanoarrow_schema(rows),
                                  validate = FALSE)
  }, path)
  invisible(path)
}
