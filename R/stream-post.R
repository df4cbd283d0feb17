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
# pass must see the rows of the fit's census. Rows of start-stop data are
# read in step with their companion, as in the fit, so that the recorded
# risk sets are those of (start, stop].
stream_record_pass <- function(fit, record, what, breslow_hazard = FALSE) {
  source <- stream_fit_source(fit, what)
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  p <- length(beta)
  make_state <- function(stream, label) {
    cox_state_new(p, beta, fit$means, source$columns, record = record,
                  model = if (is.null(source$model)) stream_model() else source$model,
                  breslow_hazard = breslow_hazard)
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

# The offsets' mean weighted by the case weights over every row of the
# passes (0 without offsets): survfit() for coxph centres the offsets there.
stream_offset_mean <- function(fit, passes) {
  if (is.null(fit$offset)) return(0)
  sum(vapply(passes, function(pass) pass$record$offset_sum, double(1))) /
    sum(vapply(passes, function(pass) pass$record$weight_sum, double(1)))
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

# The offsets of the rows of `newdata` kept in `x` (its covariates, with
# na.action applied), from the column named as the source's offset column.
stream_newdata_offset <- function(fit, newdata, x) {
  name <- fit$offset
  if (!name %in% names(newdata)) {
    stop(sprintf("`newdata` must have the fit's offset column `%s`", name), call. = FALSE)
  }
  dropped <- attr(x, "na.action")
  kept <- seq_len(nrow(newdata))
  if (length(dropped)) kept <- kept[-dropped]
  offset <- newdata[[name]][kept]
  if (!is.numeric(offset) || any(!is.finite(offset))) {
    stop(sprintf("`newdata` column `%s` (the offset) must hold finite numbers", name),
         call. = FALSE)
  }
  as.double(offset)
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

# The response, linear predictor (relative to the fit's means), stratum,
# case weight and cluster id of every row of a stream fit, from one
# recording pass: what concordance() ranks. Memory: three numbers a row in
# the order read, and one more for each of a start time, case weight and
# cluster id column.
stream_fit_rows <- function(fit, what, surv = TRUE) {
  if (!surv) {
    rows <- stream_plain_rows(fit, what)
    if (!is.null(rows)) return(rows)
  }
  # Only the rows are recorded: the pass computes no sums.
  passes <- stream_record_pass(fit, "rows", what)
  column <- function(name) {
    values <- lapply(passes, function(pass) pass$record[[name]])
    if (length(values) == 1L) values[[1L]] else unlist(values, use.names = FALSE)
  }
  stratum <- if (length(passes) > 1L) {
    rep.int(seq_along(passes), vapply(passes, function(pass) length(pass$record$eta),
                                      integer(1)))
  }
  # A Surv built directly: the values are checked already.
  status <- as.double(column("status"))
  # Right-censored rows as bare columns, for callers that need no Surv (a
  # matrix would copy both).
  if (!surv && is.null(fit$start)) {
    return(list(time = column("row_time"), status = status, score = column("eta"),
                stratum = stratum,
                weights = if (!is.null(fit$weights)) column("row_weight"),
                cluster = if (isTRUE(fit$source$model$cluster)) column("row_cluster")))
  }
  y <- if (!is.null(fit$start)) {
    structure(cbind(start = column("row_start"), stop = column("row_time"), status = status),
              type = "counting", class = "Surv")
  } else {
    structure(cbind(time = column("row_time"), status = status), type = "right",
              class = "Surv")
  }
  list(y = y, score = column("eta"), stratum = stratum,
       weights = if (!is.null(fit$weights)) column("row_weight"),
       cluster = if (isTRUE(fit$source$model$cluster)) column("row_cluster"))
}

# stream_fit_rows(surv = FALSE) for sources of time, status and covariates
# only, from plain Arrow IPC files (those the native reader opens): each
# stratum read natively, its batches on the threads, into vectors of the
# census's length. NULL when a stratum cannot be read so (another
# layout, a refused row, a source that changed): the recording pass then
# reads the source and says what is wrong. Data frame, function, query,
# Parquet and compressed sources, and those with weights, offsets, clusters
# or start times, take the recording pass.
stream_plain_rows <- function(fit, what) {
  pieces <- stream_native_pass(fit, what)
  if (is.null(pieces)) return(NULL)
  column <- function(name) {
    if (length(pieces) == 1L) return(pieces[[1L]][[name]])
    unlist(lapply(pieces, `[[`, name), use.names = FALSE)
  }
  list(time = column("time"), status = column("status"), score = column("eta"),
       stratum = if (length(pieces) > 1L) {
         rep.int(seq_along(pieces), vapply(pieces, function(piece) length(piece$eta),
                                           integer(1)))
       })
}

# The native pass of stream_plain_rows() and, with `groups` (1 for Efron's
# hazard, 2 for Breslow's), of stream_hazard_table(): per stratum, what the
# census checks and either the rows or, as `record`, the per-time table that
# a recording pass of its groups gives, to the bit. NULL when the source
# is not one it reads (see above) or when a stratum cannot be read so.
stream_native_pass <- function(fit, what, groups = 0L) {
  source <- stream_fit_source(fit, what)
  model <- source$model
  if (!is.null(model) && model_extra(model) > 0L) return(NULL)
  if (is.null(source$columns)) return(NULL)
  if (groups && identical(model$ties, "breslow")) groups <- 2L
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  pieces <- vector("list", length(source$strata))
  for (k in seq_along(source$strata)) {
    stratum <- source$strata[[k]]
    entries <- stratum$streams()
    if (!length(entries) || !all(vapply(entries, function(entry) isTRUE(entry$native),
                                        logical(1)))) {
      return(NULL)
    }
    holders <- lapply(entries, function(entry) {
      stream <- entry$open()
      holder <- .Call(`_mirrowfen_cox_alloc_arrow_array_stream`)
      nanoarrow::nanoarrow_pointer_export(stream, holder)
      holder
    })
    census <- source$reports[[k]]
    seen <- stream_rows_cpp(holders, source$columns$names, source$columns$formats,
                            beta, fit$means, census$rows, default_threads(), groups = groups)
    if (!isTRUE(seen$ok)) return(NULL)
    if (isTRUE(source$partial_check)) census <- c(census, seen[c("hash", "sums")])
    check_same_rows(seen, census, stratum$label)
    pieces[[k]] <- seen
  }
  pieces
}

is_stream_fit <- function(object) is.null(object$terms_x) && !is.null(object$source)

# The per-time table of cox_hazard_table() for a fit over streams, from one
# recording pass: the same columns, strata in source order, times increasing,
# Breslow's hazard when `breslow`. The pass's risks take the offsets as
# given; the table is rescaled to offsets centred at their weighted mean, as
# the in-memory table is built. Memory: 6 + p numbers per distinct time.
stream_hazard_table <- function(fit, what, breslow = identical(fit$method, "breslow")) {
  passes <- stream_native_pass(fit, what, if (breslow) 2L else 1L)
  if (is.null(passes)) {
    passes <- stream_record_pass(fit, "groups", what, breslow_hazard = breslow)
  }
  scale <- exp(stream_offset_mean(fit, passes))
  pieces <- lapply(seq_along(passes), function(k) {
    record <- passes[[k]]$record
    up <- rev(seq_along(record$time))
    list(stratum = rep.int(k, length(up)), time = record$time[up],
         n.risk = record$n_risk[up], n.event = record$n_event[up],
         n.censor = record$n_censor[up], hazard = record$hazard[up] * scale,
         hazard_death = record$hazard_death[up] * scale,
         varhaz = record$hazard2[up] * scale^2,
         xbar = t(record$xbar)[up, , drop = FALSE] * scale)
  })
  columns <- c("stratum", "time", "n.risk", "n.event", "n.censor", "hazard",
               "hazard_death", "varhaz")
  table <- lapply(stats::setNames(nm = columns), function(column) {
    unlist(lapply(pieces, `[[`, column), use.names = FALSE)
  })
  table$xbar <- do.call(rbind, lapply(pieces, `[[`, "xbar"))
  colnames(table$xbar) <- names(fit$coefficients)
  table$offset_mean <- log(scale)
  table
}

#' Residuals of a fit over streams, written to an Arrow file
#'
#' Writes the residuals of a fit made by [cox_fit_stream()] to an Arrow IPC
#' stream file. The values equal `residuals()` of the same model fitted by
#' [cox_fit()] (and of `survival::coxph()`), with the same weighting.
#'
#' Martingale, deviance, score, dfbeta and dfbetas residuals have one row per
#' row of the fit's source, in the order the source gives them (for files
#' written by [cox_write_arrow()]: by stratum, then by decreasing time; for
#' data frames, stratum by stratum in the order of their rows, with `NA`
#' residuals for rows left out for missing values), with columns `time`,
#' `status`, then `residual` (martingale, deviance) or one column per
#' covariate, named by it (score, dfbeta, dfbetas), and, for stratified fits,
#' `stratum` (its position in the source). Start-stop rows add a `start`
#' column before `time`; their residuals are over their own (start, stop].
#'
#' Schoenfeld and scaled Schoenfeld residuals have one row per event, in the
#' order of `residuals()` for coxph: by stratum, then by increasing time, tied
#' events in the order the source gives them (so, for files written by
#' [cox_write_arrow()], in the order of the data written), with columns
#' `time` (the event time), one per covariate and, for stratified fits,
#' `stratum`.
#'
#' Fits with case weights, offsets, Breslow's ties or start-stop rows get the
#' residuals `residuals()` gives for them; fits with a robust variance have
#' the same residuals as without one (dfbeta, dfbetas and scaled Schoenfeld
#' residuals use the model-based variance, as coxph's do).
#'
#' Memory and passes: martingale and deviance residuals take one more pass
#' over the source and are put together in memory before they are written
#' (three numbers a row, four with start times), with 6 + p numbers per
#' distinct time. The other types take two passes per stratum, as the robust
#' variance of [cox_fit_stream()] does: one records each distinct time's
#' hazard and covariate means (3p + 3 numbers per distinct time), the second
#' reads the rows again and writes their residuals batch by batch, so that
#' memory is O(distinct times x p) besides about one batch of rows; only a
#' data frame source, which is in memory already, has its residuals
#' gathered (p numbers a row) to put them back in its order. Schoenfeld
#' residuals are set aside batch by batch in temporary files of the R
#' session and copied into `path` last to first, to give the order above.
#' Files are written as [cox_write_arrow()] writes them: to a temporary file
#' beside `path`, renamed over it when complete, and removed if writing
#' fails (a source that gives other rows on the second pass, a full disk).
#'
#' @param fit A fit made by [cox_fit_stream()].
#' @param path The Arrow IPC stream file to write.
#' @param type `"martingale"` (the default), `"deviance"`, `"score"`,
#'   `"schoenfeld"`, `"dfbeta"`, `"dfbetas"` or `"scaledsch"`, as for
#'   [residuals.cox_fit()].
#' @param batch_rows Rows per Arrow batch of the file.
#' @param weighted `TRUE` or `FALSE`: whether the residuals of a fit with
#'   case weights are multiplied by the weights (Schoenfeld residuals by those
#'   of their events), as for [residuals.cox_fit()]; by default only
#'   `"dfbeta"` and `"dfbetas"` are.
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
#'   out <- cox_residuals_stream(fit, tempfile(fileext = ".arrows"), type = "dfbeta")
#'   head(as.data.frame(nanoarrow::read_nanoarrow(out)))
#' }
#' @export
cox_residuals_stream <- function(fit, path,
                                 type = c("martingale", "deviance", "score", "schoenfeld",
                                          "dfbeta", "dfbetas", "scaledsch"),
                                 batch_rows = 65536,
                                 weighted = (type %in% c("dfbeta", "dfbetas"))) {
  if (!inherits(fit, "cox_fit")) {
    stop("`fit` must be a fit made by cox_fit_stream()", call. = FALSE)
  }
  if (!is_stream_fit(fit)) {
    stop("`fit` must be a fit made by cox_fit_stream(); for fits made by cox_fit() use residuals()",
         call. = FALSE)
  }
  type <- residual_type(type)
  if (!is.logical(weighted) || length(weighted) != 1L || is.na(weighted)) {
    stop("`weighted` must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.character(path) || length(path) != 1L || is.na(path) || path == "") {
    stop("`path` must be a single file path", call. = FALSE)
  }
  if (!dir.exists(dirname(path))) {
    stop(sprintf("`path`: folder does not exist: %s", dirname(path)), call. = FALSE)
  }
  batch_rows <- check_count(batch_rows, "batch_rows")
  check_write_targets(path)
  if (!type %in% c("martingale", "deviance")) {
    return(write_score_residuals(fit, path, type, batch_rows, weighted))
  }
  passes <- stream_record_pass(fit, "both", "cox_residuals_stream()")
  pieces <- lapply(seq_along(passes), function(k) {
    record <- passes[[k]]$record
    # Groups come by decreasing time: the cumulative hazard at a group's time
    # sums its own increment and those of the groups after it.
    cumhaz <- rev(cumsum(rev(record$hazard)))
    group <- match(record$row_time, record$time)
    status <- record$status
    # An event row takes only its Efron share of its own time's increment.
    own <- ifelse(status == 1L, record$hazard_death[group], record$hazard[group])
    hazard <- cumhaz[group] - record$hazard[group] + own
    if (!is.null(fit$start)) {
      # A start-stop row counts the hazard over its own (start, stop] only:
      # less the hazard of the times up to its start.
      up <- rev(record$time)
      before <- c(0, cumsum(rev(record$hazard)))
      hazard <- hazard - before[findInterval(record$row_start, up) + 1L]
    }
    expected <- exp(record$eta) * hazard
    residual <- status - expected
    if (weighted && !is.null(fit$weights)) residual <- residual * record$row_weight
    if (type == "deviance") {
      residual <- sign(residual) *
        sqrt(-2 * (residual + ifelse(status == 0L, 0, status * log(status - residual))))
    }
    out <- data.frame(time = record$row_time, status = status, residual = residual)
    if (!is.null(fit$start)) out <- cbind(start = record$row_start, out)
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
