# Stream sources for cox_fit_stream() and cox_eval_stream(). Every source is
# normalised into a list of strata; a stratum's `streams()` returns, for one
# pass, a list of functions that each open one fresh stream when called, so
# that files are opened one at a time and read lazily.

cox_sources <- function(source, batch_rows) {
  if (is.list(source) && !is.data.frame(source)) {
    labels <- names(source)
    if (!length(source) || is.null(labels) || anyNA(labels) ||
        any(labels == "") || anyDuplicated(labels)) {
      stop("a list `source` holds one source per stratum and must be non-empty with unique, non-empty names",
           call. = FALSE)
    }
    strata <- Map(function(one, label) {
      cox_source_one(one, sprintf("`source$%s`", label), batch_rows)
    }, source, labels)
  } else {
    strata <- list(cox_source_one(source, "`source`", batch_rows))
  }
  strata
}

cox_source_one <- function(source, label, batch_rows) {
  if (is.character(source)) {
    if (!length(source) || anyNA(source)) {
      stop(sprintf("%s must name at least one Arrow IPC stream file", label),
           call. = FALSE)
    }
    missing_files <- source[!file.exists(source)]
    if (length(missing_files)) {
      stop(sprintf("%s: file not found: %s", label,
                   paste(missing_files, collapse = ", ")), call. = FALSE)
    }
    paths <- normalizePath(source)
    openers <- lapply(paths, function(path) {
      force(path)
      function() nanoarrow::read_nanoarrow(path)
    })
    return(list(label = label, streams = function() openers))
  }
  if (is.function(source)) {
    return(list(label = label, streams = function() {
      made <- source()
      if (is.list(made) && !is.data.frame(made)) {
        lapply(made, function(stream) {
          force(stream)
          function() stream
        })
      } else {
        list(function() made)
      }
    }))
  }
  if (is.data.frame(source)) return(cox_frame_source(source, label, batch_rows))
  stop(sprintf("%s must be a character vector of Arrow IPC stream files, a function returning streams, a data.frame, or a named list of these (one per stratum)",
               label), call. = FALSE)
}

# A data.frame is checked, cleared of incomplete rows, sorted by decreasing
# time and cut into Arrow batches once; every pass streams the same batches.
cox_frame_source <- function(data, label, batch_rows) {
  if (ncol(data) < 3L) {
    stop(sprintf("%s must have at least 3 columns (time, status, covariates); got %d",
                 label, ncol(data)), call. = FALSE)
  }
  numeric_columns <- vapply(data, function(column) {
    (is.numeric(column) || is.logical(column)) && is.null(dim(column))
  }, logical(1))
  if (!all(numeric_columns)) {
    stop(sprintf("%s columns must be numeric or logical; not: %s", label,
                 paste(names(data)[!numeric_columns], collapse = ", ")),
         call. = FALSE)
  }
  complete <- stats::complete.cases(data)
  if (!all(complete)) {
    message(sprintf("%s: dropped %d row(s) with missing values", label,
                    sum(!complete)))
    data <- data[complete, , drop = FALSE]
  }
  check_status_values(data[[2L]], sprintf("%s status column (2nd)", label))
  data <- data[order(data[[1L]], decreasing = TRUE, method = "radix"), ,
               drop = FALSE]
  typed <- cox_typed_frame(data[[1L]], data[[2L]],
                           as.matrix(data[-(1:2)]), names(data))
  batches <- cox_batches(typed, batch_rows)
  schema <- nanoarrow::infer_nanoarrow_schema(typed)
  list(label = label, streams = function() {
    list(function() nanoarrow::basic_array_stream(batches, schema,
                                                  validate = FALSE))
  })
}

# The column types written and streamed: time float64, status int32 and
# covariates float64.
cox_typed_frame <- function(time, status, x, column_names) {
  typed <- data.frame(as.double(time), as.integer(status))
  for (j in seq_len(ncol(x))) typed[[j + 2L]] <- as.double(x[, j])
  names(typed) <- column_names
  rownames(typed) <- NULL
  typed
}

cox_batches <- function(typed, batch_rows) {
  n <- nrow(typed)
  starts <- if (n == 0L) 1L else seq(1L, n, by = batch_rows)
  lapply(starts, function(first) {
    rows <- seq.int(first, length.out = min(batch_rows, max(n - first + 1L, 0L)))
    nanoarrow::as_nanoarrow_array(typed[rows, , drop = FALSE])
  })
}

check_status_values <- function(status, label) {
  values <- if (is.logical(status)) status else as.double(status)
  if (!all(values %in% c(0, 1, NA))) {
    stop(sprintf("%s must hold 0 (censored) or 1 (event); found other values such as %s",
                 label, format(values[!values %in% c(0, 1, NA)][1L])),
         call. = FALSE)
  }
}

# A count such as `batch_rows` or `partitions`: one positive whole number that
# fits an R integer. `name` is the argument's name for the error.
check_count <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < 1 ||
      x != round(x) || x > .Machine$integer.max) {
    stop(sprintf("`%s` must be a single positive whole number", name), call. = FALSE)
  }
  as.integer(x)
}

# The covariate names from the schema of each stratum's first stream; every
# stratum must have the same columns.
cox_sources_names <- function(strata) {
  found <- lapply(strata, function(stratum) {
    openers <- stratum$streams()
    if (!length(openers)) {
      stop(sprintf("%s gives no streams", stratum$label), call. = FALSE)
    }
    stream <- nanoarrow::as_nanoarrow_array_stream(openers[[1L]]())
    schema <- stream$get_schema()
    stream$release()
    covariate_names(names(schema$children), stratum$label)
  })
  for (k in seq_along(found)[-1L]) {
    if (!identical(found[[k]], found[[1L]])) {
      stop(sprintf("every stratum must have the same covariates; %s has %s, %s has %s",
                   strata[[1L]]$label, paste(found[[1L]], collapse = ", "),
                   strata[[k]]$label, paste(found[[k]], collapse = ", ")),
           call. = FALSE)
    }
  }
  found[[1L]]
}

# The covariate names of a stream from its column names; unnamed columns
# are called x1, x2, ... by position. `label` names the stream in the error.
covariate_names <- function(columns, label) {
  if (length(columns) < 3L) {
    stop(sprintf("%s must have at least 3 columns (time, status, covariates); got %d",
                 label, length(columns)), call. = FALSE)
  }
  covariates <- columns[-(1:2)]
  unnamed <- is.na(covariates) | covariates == ""
  covariates[unnamed] <- paste0("x", which(unnamed))
  covariates
}

# One pass in R over every batch: rows, events and covariate sums for the fit
# object, and a check of the time order, which the native core relies on
# without checking. Missing values are skipped here: the core refuses them.
cox_sources_census <- function(strata, p) {
  census_totals(lapply(strata, function(stratum) {
    census <- census_new(p)
    openers <- stratum$streams()
    for (k in seq_along(openers)) {
      census <- census_add(
        census, nanoarrow::as_nanoarrow_array_stream(openers[[k]]()),
        sprintf("%s: rows must be in non-increasing time order (stream %d)",
                stratum$label, k))
    }
    census
  }))
}

# A running census of streams read in order: rows, events, covariate sums,
# and the first and last (non-missing) time.
census_new <- function(p) {
  list(n = 0, nevent = 0, sums = double(p), first = NA_real_, last = NA_real_)
}

# Adds one stream to `census` and releases it; stops with `disorder` when its
# times do not continue the non-increasing order.
census_add <- function(census, stream, disorder) {
  on.exit(stream$release())
  while (!is.null(batch <- stream$get_next())) {
    columns <- nanoarrow::convert_array(batch)
    if (!nrow(columns)) next
    time <- columns[[1L]]
    if (is.numeric(time)) {
      time <- time[!is.na(time)]
      previous <- if (is.na(census$last)) Inf else census$last
      if (any(diff(c(previous, time)) > 0)) stop(disorder, call. = FALSE)
      if (length(time)) {
        if (is.na(census$first)) census$first <- time[1L]
        census$last <- time[length(time)]
      }
    }
    census$n <- census$n + nrow(columns)
    census$nevent <- census$nevent + sum(columns[[2L]] != 0, na.rm = TRUE)
    for (j in seq_along(census$sums)) {
      census$sums[j] <- census$sums[j] +
        sum(as.double(columns[[j + 2L]]), na.rm = TRUE)
    }
  }
  census
}

# Rows (in all and per stratum), events and covariate means of a fit from
# the censuses of its sources, each in the stratum given by `stratum`.
census_totals <- function(counts, stratum = seq_along(counts)) {
  n <- vapply(counts, `[[`, double(1), "n")
  list(n = sum(n), n_by_stratum = unname(vapply(split(n, stratum), sum, double(1))),
       nevent = sum(vapply(counts, `[[`, double(1), "nevent")),
       means = Reduce(`+`, lapply(counts, `[[`, "sums")) / sum(n))
}

# One streaming evaluation per call: one state per stratum, the pieces
# summed. When `progress` is on and a pass took long, later passes show a
# progress bar over their streams.
cox_stream_eval <- function(strata, p, progress = FALSE) {
  force(strata)
  force(p)
  force(progress)
  slow <- FALSE
  function(beta) {
    beta <- as.double(beta)
    started <- proc.time()[["elapsed"]]
    loglik <- 0
    score <- double(p)
    information <- matrix(0, p, p)
    passes <- lapply(strata, function(stratum) stratum$streams())
    total <- sum(lengths(passes))
    bar <- NULL
    if (slow && total > 1L) {
      bar <- utils::txtProgressBar(max = total, style = 3, file = stderr())
      on.exit(close(bar))
    }
    done <- 0L
    for (openers in passes) {
      state <- efron_state_new(beta)
      for (open_stream in openers) {
        loglik <- loglik + efron_state_consume(state, open_stream())
        done <- done + 1L
        if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
      }
      loglik <- loglik + efron_state_flush(state)
      score <- score + state$score
      information <- information + state$neg_hessian
    }
    slow <<- progress && proc.time()[["elapsed"]] - started > 2
    list(loglik = loglik, score = score, information = information)
  }
}
