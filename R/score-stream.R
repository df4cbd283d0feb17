# Per-row score and Schoenfeld residuals of fits over streams (survival's
# coxscore and coxph's Schoenfeld residuals), from two passes per stratum at
# given coefficients. A row's score residual needs the hazard of every event
# time up to its own, which comes after it in the decreasing-time stream: the
# first pass records each tie group's hazard increments and covariate means
# (O(groups x p) memory), the second reads the rows again and takes each
# row's residual from them. The robust variance sums these residuals by
# cluster; residual files and cox_zph() keep them row by row.

# The two passes over one stratum at `beta`, checked against the stratum's
# census report `census` (with `partial`, partitions read in a row whose
# census has no hash of its own, the second pass against the first).
# `information` makes the first pass also record what cox_zph() needs (each
# group's counts and share of the information); `prepare(state)` readies the
# second pass's state (to keep the rows' residuals). Returns what each pass
# reported, as `groups` and `seen`.
stream_score_stratum <- function(stratum, census, columns, model, center, beta,
                                 partial = FALSE, information = FALSE, prepare = NULL) {
  p <- length(beta)
  groups <- stratum_pass(stratum, function(stream, label) {
    state <- cox_state_new(p, beta, center, columns, record = "score", model = model)
    if (information) cox_state_keep_rows(state, information = TRUE)
    state
  })
  if (partial) census <- c(census, groups[c("hash", "sums")])
  check_same_rows(groups, census, stratum$label)
  record <- groups$score_record
  if (is.null(record)) record <- list(time = double(), hazard = double(),
                                      share_hazard = double(), xhazard = double(),
                                      xbar_mean = double(), xbar_share = double())
  seen <- stratum_pass(stratum, function(stream, label) {
    state <- cox_state_new(p, beta, center, columns, model = model)
    cox_state_score(state, record)
    if (!is.null(prepare)) prepare(state)
    state
  })
  check_same_rows(seen, census, stratum$label)
  list(groups = groups, seen = seen)
}

# Makes a score pass keep its rows' residuals: "score" (every row's), or
# "schoenfeld" (every event's), or both; `sink()` is called between batches
# once `every` rows are kept, to take them with cox_state_take_rows(). With
# `information`, a score-recording pass records cox_zph()'s pieces instead.
cox_state_keep_rows <- function(state, keep = character(), information = FALSE,
                                sink = NULL, every = 65536) {
  bits <- sum(c(score = 1L, schoenfeld = 2L)[keep])
  .Call(`_mirrowfen_cox_state_keep_rows_cpp`, state, as.integer(bits), information, sink,
        as.double(every))
  invisible(state)
}

# The residuals kept since the last call (see cox_state_keep_rows()):
# per-row columns, `score` (rows x p) and `schoenfeld` (events x p), with
# the unweighted residuals.
cox_state_take_rows <- function(state) {
  kept <- .Call(`_mirrowfen_cox_state_take_rows_cpp`, state)
  kept$score <- t(kept$score)
  kept$schoenfeld <- t(kept$schoenfeld)
  kept
}

# Runs the score passes of every stratum of a stream fit's source at its
# coefficients, handing `take(kept, k)` the residuals of stratum k as they
# come (a batch or so at a time, in the order read), then `done(k)`.
stream_residual_passes <- function(fit, keep, take, done = function(k) NULL,
                                   every = 65536, what = "cox_residuals_stream()") {
  source <- stream_fit_source(fit, what)
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  model <- if (is.null(source$model)) stream_model() else source$model
  for (k in seq_along(source$strata)) {
    state <- NULL
    sink <- function() take(cox_state_take_rows(state), k)
    stream_score_stratum(source$strata[[k]], source$reports[[k]], source$columns, model,
                         fit$means, beta, partial = isTRUE(source$partial_check),
                         prepare = function(s) {
                           state <<- s
                           cox_state_keep_rows(s, keep, sink = sink, every = every)
                         })
    take(cox_state_take_rows(state), k)
    cox_state_keep_rows(state)
    done(k)
  }
  invisible(NULL)
}

# The bytes of one Arrow IPC record batch message holding `frame`, and those
# of its schema message: what nanoarrow writes for it, less the schema (the
# first message: a continuation marker, its length and no body) and the
# end-of-stream marker. A file of one schema message, batches of that schema
# and the end marker is an Arrow IPC stream.
ipc_frame_messages <- function(frame) {
  con <- rawConnection(raw(0), "wb")
  on.exit(close(con))
  nanoarrow::write_nanoarrow(frame, con)
  bytes <- rawConnectionValue(con)
  schema_end <- 8L + readBin(bytes[5:8], "integer", size = 4L, endian = "little")
  list(schema = bytes[seq_len(schema_end)],
       batch = if (nrow(frame)) bytes[(schema_end + 1L):(length(bytes) - 8L)] else raw(0))
}

ipc_end_of_stream <- as.raw(c(0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0))

# The messages of `frame` cut into batches of at most `batch_rows` rows.
ipc_frame_batches <- function(frame, batch_rows) {
  if (!nrow(frame)) return(raw(0))
  starts <- seq(1L, nrow(frame), by = batch_rows)
  unlist(lapply(starts, function(from) {
    rows <- from:min(nrow(frame), from + batch_rows - 1L)
    ipc_frame_messages(frame[rows, , drop = FALSE])$batch
  }), use.names = FALSE)
}

# Writes the score, dfbeta, dfbetas, Schoenfeld or scaled Schoenfeld
# residuals of a stream fit to `path`, batch by batch as the passes give
# them (see cox_residuals_stream()).
write_score_residuals <- function(fit, path, type, batch_rows, weighted) {
  covariates <- names(fit$coefficients)
  per_event <- type %in% c("schoenfeld", "scaledsch")
  fixed <- c(if (!per_event && !is.null(fit$start)) "start", "time",
             if (!per_event) "status", "stratum")
  clash <- intersect(covariates, fixed)
  if (length(clash)) {
    stop(sprintf("`fit`: covariate `%s` has the name of a column of the residual file; rename it in the source",
                 clash[1L]), call. = FALSE)
  }
  source <- stream_fit_source(fit, "cox_residuals_stream()")
  stratified <- length(source$strata) > 1L
  p <- length(covariates)
  # As residuals() for coxph: the model-based variance, also when `var` is
  # the robust one.
  var <- unname(if (is.null(fit$naive.var)) fit$var else fit$naive.var)
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  weights_of <- function(w) if (weighted && !is.null(fit$weights)) w else 1
  transform <- switch(
    type,
    score = function(u, w) u * weights_of(w),
    dfbeta = function(u, w) (u %*% var) * weights_of(w),
    dfbetas = function(u, w) (u %*% var) %*% diag(sqrt(1 / diag(var)), p) * weights_of(w),
    schoenfeld = function(u, w) u * weights_of(w),
    scaledsch = function(u, w) {
      (u * weights_of(w)) %*% var * fit$nevent + rep(beta, each = nrow(u))
    })
  frame <- function(kept, k) {
    if (per_event) {
      values <- transform(kept$schoenfeld, kept$event_weight)
      out <- data.frame(time = kept$event_time)
    } else {
      values <- transform(kept$score, kept$weight)
      out <- data.frame(time = kept$time, status = as.integer(kept$status))
      if (!is.null(fit$start)) out <- cbind(start = kept$start, out)
    }
    values <- matrix(as.double(values), ncol = p, dimnames = list(NULL, covariates))
    out <- cbind(out, as.data.frame(values))
    if (stratified) out$stratum <- rep.int(k, nrow(out))
    out
  }
  writer <- function(stream, con) {
    # The schema comes from an empty frame of the file's columns.
    empty <- list(score = matrix(0, 0, p), schoenfeld = matrix(0, 0, p), time = double(),
                  status = double(), start = double(), event_time = double())
    writeBin(ipc_frame_messages(frame(empty, 1L))$schema, con)
    if (per_event) {
      write_event_residuals(fit, con, frame, batch_rows)
    } else if (!is.null(source$strata[[1L]]$input)) {
      write_frame_residuals(fit, con, frame, batch_rows)
    } else {
      stream_residual_passes(fit, "score", every = batch_rows, take = function(kept, k) {
        writeBin(ipc_frame_batches(frame(kept, k), batch_rows), con)
      })
    }
    writeBin(ipc_end_of_stream, con)
  }
  write_ipc_files(function(i) NULL, path, writer = writer)
  invisible(path)
}

# A data frame was streamed sorted and without its incomplete rows: its
# residuals are put back in its own order, NA where a row was left out (the
# data are in memory already, and so are these, p numbers a row).
write_frame_residuals <- function(fit, con, frame, batch_rows) {
  pieces <- list()
  stream_residual_passes(fit, "score", take = function(kept, k) {
    pieces[[k]] <<- c(pieces[k][[1L]], list(frame(kept, k)))
  })
  for (k in seq_along(pieces)) {
    input <- fit$source$strata[[k]]$input
    read <- do.call(rbind, pieces[[k]])
    out <- read[rep(NA_integer_, length(input$time)), , drop = FALSE]
    out[input$rows, ] <- read
    out$time <- as.double(input$time)
    out$status <- as.integer(input$status)
    if (!is.null(out$stratum)) out$stratum <- rep.int(k, nrow(out))
    rownames(out) <- NULL
    writeBin(ipc_frame_batches(out, batch_rows), con)
  }
}

# Per-event residuals go out as coxph() gives them: by stratum, then by
# increasing time, tied events in the order read. The passes read each
# stratum by decreasing time, so the events of each batch (whole tie groups:
# a batch's last group waits for the next) are put in that order and set
# aside in a temporary file, and the pieces are then written last to first.
write_event_residuals <- function(fit, con, frame, batch_rows) {
  spill <- character()
  on.exit(unlink(spill), add = TRUE)
  held <- NULL
  set_aside <- function(rows, k) {
    if (!nrow(rows)) return()
    rows <- rows[order(rows$time, method = "radix"), , drop = FALSE]
    file <- tempfile("mirrowfen-residuals-", fileext = ".bin")
    spill[length(spill) + 1L] <<- file
    writeBin(ipc_frame_batches(rows, batch_rows), file)
  }
  take <- function(kept, k) {
    rows <- rbind(held, frame(kept, k))
    last <- if (nrow(rows)) rows$time == rows$time[nrow(rows)] else logical()
    held <<- rows[last, , drop = FALSE]
    set_aside(rows[!last, , drop = FALSE], k)
  }
  done <- function(k) {
    if (!is.null(held)) set_aside(held, k)
    held <<- NULL
    for (file in rev(spill)) {
      writeBin(readBin(file, "raw", file.size(file)), con)
      unlink(file)
    }
    spill <<- character()
  }
  stream_residual_passes(fit, "schoenfeld", take = take, done = done, every = batch_rows)
}
