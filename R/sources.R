# Stream sources for cox_fit_stream() and cox_eval_stream(). Every source is
# normalised into a list of strata; a stratum's `streams()` returns, for one
# pass, a list of functions that each open one fresh stream when called, so
# that files are opened one at a time and read lazily.

cox_sources <- function(source, batch_rows, columns = NULL, keep_sorted = NULL,
                        progress = FALSE) {
  # A query splits itself by its strata column, in the database; other
  # sources are split by the sort.
  if (!is.null(columns$strata) && !inherits(source, "cox_query")) {
    return(column_strata(source, batch_rows, columns, keep_sorted, progress))
  }
  if (is.list(source) && !is.data.frame(source) && !inherits(source, "cox_query") &&
      !has_stream_method(source)) {
    labels <- names(source)
    if (!length(source) || is.null(labels) || anyNA(labels) ||
        any(labels == "") || anyDuplicated(labels)) {
      stop("a list `source` holds one source per stratum and must be non-empty with unique, non-empty names",
           call. = FALSE)
    }
    pieces <- Map(function(one, label) {
      cox_source_one(one, sprintf("`source$%s`", label), batch_rows, columns)
    }, source, labels)
    # A source split by a strata column gives several strata of its own,
    # named after the list element and the stratum.
    strata <- unlist(lapply(labels, function(label) {
      piece <- pieces[[label]]
      if (inherits(piece, "cox_strata")) {
        stats::setNames(unclass(piece), paste0(label, ", ", names(piece)))
      } else {
        stats::setNames(list(piece), label)
      }
    }), recursive = FALSE)
  } else {
    one <- cox_source_one(source, "`source`", batch_rows, columns)
    strata <- if (inherits(one, "cox_strata")) unclass(one) else list(one)
  }
  copy_once_sources(strata, batch_rows, keep_sorted, progress)
}

# `columns` is a column selection (see cox_columns()) or NULL.
cox_source_one <- function(source, label, batch_rows, columns = NULL) {
  if (inherits(source, "cox_query")) {
    return(query_source(source, label, columns, batch_rows))
  }
  if (is_parquet_source(source)) return(parquet_source(source, label, columns, batch_rows))
  if (is.character(source)) return(select_stratum(cox_file_source(source, label), columns))
  if (is.function(source)) {
    return(select_stratum(list(label = label, count = NA_real_, streams = function() {
      function_streams(source(), label)
    }), columns))
  }
  if (is.data.frame(source)) {
    data <- select_frame(source, columns, label)
    return(cox_frame_source(data, label, batch_rows, selection_roles(columns, names(data))))
  }
  if (has_stream_method(source)) return(select_stratum(object_source(source, label), columns))
  stop(sprintf("%s must be a character vector of Arrow IPC stream files or Parquet files (or a folder of Parquet files), a function returning streams, a data.frame, a query from cox_query(), an object that nanoarrow::as_nanoarrow_array_stream() reads (an Arrow stream, or an arrow Table, Dataset or RecordBatchReader), or a named list of these (one per stratum); got an object of class %s, which nanoarrow::as_nanoarrow_array_stream() has no method for",
               label, paste(class(source), collapse = "/")), call. = FALSE)
}

# Whether nanoarrow::as_nanoarrow_array_stream() has a method of its own for
# `x` (not its default, which takes plain vectors as one column).
has_stream_method <- function(x) {
  classes <- setdiff(class(x), "default")
  any(vapply(classes, function(cls) {
    !is.null(utils::getS3method("as_nanoarrow_array_stream", cls, optional = TRUE,
                                envir = asNamespace("nanoarrow")))
  }, logical(1)))
}

# An object read through nanoarrow::as_nanoarrow_array_stream() on every
# pass (an arrow Table or Dataset makes a fresh stream each time). A stream
# (a nanoarrow stream, an arrow RecordBatchReader) can be read once only:
# it is marked `once`, and cox_sources() copies it before any pass.
object_source <- function(source, label) {
  once <- inherits(source, c("nanoarrow_array_stream", "RecordBatchReader"))
  opened <- FALSE
  entry <- list(label = label, verify = NULL, open = function() {
    if (once && opened) {
      stop(sprintf("%s is a stream, which can be read once only, and was already read",
                   label), call. = FALSE)
    }
    opened <<- TRUE
    stream <- tryCatch(nanoarrow::as_nanoarrow_array_stream(source), error = function(e) {
      stop(sprintf("%s (an object of class %s) cannot be read as an Arrow stream: %s",
                   label, paste(class(source), collapse = "/"), conditionMessage(e)),
           call. = FALSE)
    })
    if (!nanoarrow::nanoarrow_pointer_is_valid(stream)) {
      stop(sprintf("%s is a stream that was already read or released", label), call. = FALSE)
    }
    stream
  })
  list(label = label, count = 1, streams = function() list(entry), once = once)
}

# Streams that can be read once are copied, sorted by decreasing time, into
# files that every pass then reads.
copy_once_sources <- function(strata, batch_rows, keep_sorted, progress) {
  for (k in seq_along(strata)) {
    if (!isTRUE(strata[[k]]$once)) next
    message(sprintf("%s is a stream, which can be read once only: copying it, sorted by decreasing time, out of core into %s",
                    strata[[k]]$label, where_sorted(keep_sorted)))
    strata[[k]] <- sort_stratum(strata[[k]], batch_rows, keep_sorted, progress = progress)[[1L]]
  }
  strata
}

# Arrow IPC stream files, read in the given order. Without `label` (on a
# cluster worker, whose master names the partition) the files speak for
# themselves in errors.
cox_file_source <- function(paths, label = NULL) {
  prefix <- function(text) if (is.null(label)) text else paste0(label, ": ", text)
  if (!length(paths) || anyNA(paths) || any(paths == "")) {
    stop(prefix("must name at least one Arrow IPC stream file"), call. = FALSE)
  }
  missing_files <- paths[!file.exists(paths)]
  if (length(missing_files)) {
    stop(prefix(sprintf("file not found: %s", paste(missing_files, collapse = ", "))),
         call. = FALSE)
  }
  folders <- paths[dir.exists(paths)]
  if (length(folders)) {
    stop(prefix(sprintf("not a file but a folder: %s", paste(folders, collapse = ", "))),
         call. = FALSE)
  }
  entries <- lapply(normalizePath(paths), function(path) {
    force(path)
    file_label <- prefix(sprintf("file %s", path))
    # Plain files are read natively, checked as they are read; compressed
    # ones are decompressed by R connections and checked by a framing walk.
    compressed <- path_extension(path) %in% c("gz", "bz2", "zip")
    list(label = file_label, path = path,
         companion = function(name) companion_entry(path, name, file_label, label),
         verify = if (compressed) function() {
           check_ipc_file(path, if (is.null(label)) "partition" else label)
         },
         # Plain files take a column selection natively (see select_stratum()).
         native = !compressed,
         open = function(columns = NULL) {
           if (!file.exists(path)) {
             stop(sprintf("%s: file not found (it was there when the source was first read)",
                          file_label), call. = FALSE)
           }
           if (!compressed) return(ipc_file_stream(path, file_label, columns))
           tryCatch(nanoarrow::read_nanoarrow(path), error = function(e) {
             stop(sprintf("%s cannot be read: %s", file_label, conditionMessage(e)),
                  call. = FALSE)
           })
         })
  })
  list(label = if (is.null(label)) "partition" else label,
       count = length(entries), streams = function() entries)
}

# The entry of the companion file `name` (the rows of the file at `path`
# sorted by start time), which cox_write_arrow() writes beside it.
companion_entry <- function(path, name, file_label, label) {
  companion <- file.path(dirname(path), name)
  if (!file.exists(companion)) {
    stop(sprintf("%s holds start-stop rows, but its companion file %s (the same rows sorted by start time, which cox_write_arrow(start = ) writes beside it) is not there",
                 file_label, companion), call. = FALSE)
  }
  cox_file_source(companion, label)$streams()[[1L]]
}

# What a function source returned on one call: a stream, or a list of
# streams read in order, each anything nanoarrow::as_nanoarrow_array_stream()
# takes.
function_streams <- function(made, label) {
  several <- is.list(made) && !is.data.frame(made) &&
    !inherits(made, c("nanoarrow_array_stream", "nanoarrow_array"))
  if (several && !length(made)) {
    stop(sprintf("%s returned an empty list: it must return a stream or a list of streams",
                 label), call. = FALSE)
  }
  items <- if (several) made else list(made)
  lapply(seq_along(items), function(k) {
    item <- items[[k]]
    item_label <- if (several) {
      sprintf("%s (stream %d of its call)", label, k)
    } else {
      label
    }
    list(label = item_label, verify = NULL, open = function() {
      stream <- tryCatch(nanoarrow::as_nanoarrow_array_stream(item), error = function(e) {
        stop(sprintf("%s returned %s, which is not an Arrow stream: %s",
                     item_label, paste(class(item), collapse = "/"),
                     conditionMessage(e)), call. = FALSE)
      })
      # A stream is read once; one kept by the function and returned again is
      # already spent.
      if (!nanoarrow::nanoarrow_pointer_is_valid(stream)) {
        stop(sprintf("%s returned a stream that was already read or released: the function must make a fresh stream on every call",
                     item_label), call. = FALSE)
      }
      stream
    })
  })
}

# A data.frame is checked, cleared of incomplete rows, sorted by decreasing
# time and cut into Arrow batches once; every pass streams the same batches.
# `roles` (see selection_roles()) says which columns after the covariates are
# weights and offsets.
cox_frame_source <- function(data, label, batch_rows, roles = NULL) {
  if (ncol(data) < 3L) {
    stop(sprintf("%s must have at least 3 columns (time, status, covariates); got %d",
                 label, ncol(data)), call. = FALSE)
  }
  data <- integer64_frame(data)
  numeric_columns <- vapply(data, function(column) {
    (is.numeric(column) || is.logical(column)) && is.null(dim(column))
  }, logical(1))
  if (!all(numeric_columns)) {
    stop(sprintf("%s columns must be numeric or logical; not: %s", label,
                 paste(names(data)[!numeric_columns], collapse = ", ")),
         call. = FALSE)
  }
  # Where each streamed row came from, so that per-row results can be put
  # back in the order of `data`.
  input <- list(time = data[[1L]], status = data[[2L]])
  complete <- stats::complete.cases(data)
  if (!all(complete)) {
    message(sprintf("%s: dropped %d row(s) with missing values", label,
                    sum(!complete)))
    data <- data[complete, , drop = FALSE]
  }
  check_status_values(data[[2L]], sprintf("%s status column (2nd)", label))
  infinite <- vapply(data, function(column) any(is.infinite(column)), logical(1))
  if (any(infinite)) {
    stop(sprintf("%s: column `%s` holds infinite values; times and covariates must be finite",
                 label, names(data)[infinite][1L]), call. = FALSE)
  }
  ord <- order(data[[1L]], decreasing = TRUE, method = "radix")
  input$rows <- which(complete)[ord]
  data <- data[ord, , drop = FALSE]
  typed <- cox_typed_frame(data[[1L]], data[[2L]],
                           as.matrix(data[-(1:2)]), names(data))
  schema <- schema_with_roles(nanoarrow::infer_nanoarrow_schema(typed), roles)
  batches <- cox_batches(typed, batch_rows, schema)
  entry <- list(label = label, verify = NULL, open = function() {
    nanoarrow::basic_array_stream(batches, schema, validate = FALSE)
  })
  list(label = label, count = 1, streams = function() list(entry), input = input)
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

cox_batches <- function(typed, batch_rows, schema = NULL) {
  n <- nrow(typed)
  starts <- if (n == 0L) 1L else seq(1L, n, by = batch_rows)
  lapply(starts, function(first) {
    rows <- seq.int(first, length.out = min(batch_rows, max(n - first + 1L, 0L)))
    nanoarrow::as_nanoarrow_array(typed[rows, , drop = FALSE], schema = schema)
  })
}

# The schema metadata key under which cox_write_arrow() records each
# column's role: "time", "status", "covariate", "weights", "offset",
# "cluster", "start".
roles_key <- "mirrowfen.roles"

# The keys under which a file of start-stop rows names its companion file,
# and the companion names the file.
companion_key <- "mirrowfen.companion"
companion_of_key <- "mirrowfen.companion_of"

# The roles of a stream's columns, from its schema's metadata; without it,
# time, status and covariates by position. Returns the number of
# covariates and whether weight, offset, cluster and start columns follow
# them.
stream_roles <- function(schema, label) {
  names <- names(schema$children)
  covariate_names(names, label)
  recorded <- schema$metadata[[roles_key]]
  if (is.null(recorded)) {
    return(list(p = length(names) - 2L, weights = FALSE, offset = FALSE,
                cluster = FALSE, start = FALSE))
  }
  roles <- strsplit(as.character(recorded), ",", fixed = TRUE)[[1L]]
  weights <- "weights" %in% roles
  offset <- "offset" %in% roles
  cluster <- "cluster" %in% roles
  start <- "start" %in% roles
  p <- sum(roles == "covariate")
  expected <- c("time", "status", rep("covariate", p), if (weights) "weights",
                if (offset) "offset", if (cluster) "cluster", if (start) "start")
  if (length(roles) != length(names) || !identical(roles, expected) || p < 1L) {
    stop(sprintf("%s: the column roles recorded in its metadata (%s) must be time, status, the covariates, then optionally weights, offset and cluster and, for start-stop data, start, one per column",
                 label, recorded), call. = FALSE)
  }
  list(p = p, weights = weights, offset = offset, cluster = cluster, start = start)
}

model_extra <- function(model) {
  as.integer(model$weights) + as.integer(model$offset) +
    as.integer(isTRUE(model$cluster)) + as.integer(isTRUE(model$start))
}

# The position of a role's column among a source's columns (time first), for
# the roles after the covariates.
model_column <- function(model, p, role) {
  after <- c(weights = isTRUE(model$weights), offset = isTRUE(model$offset),
             cluster = isTRUE(model$cluster), start = isTRUE(model$start))
  stopifnot(after[[role]])
  p + 2L + sum(after[seq_len(match(role, names(after)))])
}

check_status_values <- function(status, label) {
  # Logical values are all 0, 1 or NA.
  if (is.logical(status)) return(invisible())
  ok <- is.na(status) | status == 0 | status == 1
  if (!all(ok)) {
    stop(sprintf("%s must hold 0 (censored) or 1 (event); found other values such as %s",
                 label, format(as.double(status[!ok][1L]))),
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

# One native pass over a stratum's streams into the state that `make_state`
# makes from the first stream (a census learns the number of covariates from
# it). `on_stream` is called with the state after every stream or batch.
# Returns what cox_state_finish() reports.
stratum_pass <- function(stratum, make_state, verify = FALSE,
                         on_stream = NULL, totals = FALSE) {
  entries <- stratum$streams()
  if (!length(entries)) {
    stop(sprintf("%s gives no streams", stratum$label), call. = FALSE)
  }
  state <- NULL
  for (entry in entries) {
    if (verify && !is.null(entry$verify)) entry$verify()
    opened <- entry$open()
    if (inherits(opened, "cox_stream_reader")) {
      # A reader built in R (a DBI query) gives one stream per batch, at least
      # one, and holds a result set to close even when a batch is refused.
      on.exit(opened$close(), add = TRUE)
      while (!is.null(stream <- opened$next_stream())) {
        if (is.null(state)) state <- make_state(stream, entry$label)
        cox_state_feed(state, stream, entry$label)
        if (!is.null(on_stream)) on_stream(state)
      }
      opened$close()
    } else if (is.function(opened)) {
      # Sources re-shaped or decoded in R give one-batch streams until NULL;
      # a reader that holds files or processes says how to let them go.
      if (!is.null(attr(opened, "close"))) on.exit(attr(opened, "close")(), add = TRUE)
      batch <- 0L
      while (!is.null(stream <- opened())) {
        batch <- batch + 1L
        label <- sprintf("%s (batch %d)", entry$label, batch)
        if (is.null(state)) state <- make_state(stream, label)
        cox_state_feed(state, stream, label)
        if (!is.null(on_stream)) on_stream(state)
      }
    } else {
      stream <- opened
      if (is.null(state)) state <- make_state(stream, entry$label)
      metadata <- stream$get_schema()$metadata
      if (!is.null(metadata[[companion_of_key]])) {
        stop(sprintf("%s is the companion of %s (the same rows sorted by start time): give that file as the source",
                     entry$label, metadata[[companion_of_key]]), call. = FALSE)
      }
      companion <- metadata[[companion_key]]
      if (!is.null(companion)) {
        leaving <- stream_companion(entry, as.character(companion), length(entries))
        if (verify && !is.null(leaving$verify)) leaving$verify()
        cox_state_leave(state, leaving$open(), leaving$label)
      }
      cox_state_feed(state, stream, entry$label)
      if (!is.null(on_stream)) on_stream(state)
    }
  }
  # Totals after the last group: a partition of counting-process rows lets
  # the rest of its companion leave when it finishes.
  seen <- cox_state_finish(state)
  c(seen, if (totals) list(totals = cox_state_totals(state)))
}

# The companion entry of a stream of start-stop rows, which names it in its
# metadata; the rows are read in step with it, so there is one such file
# per stratum.
stream_companion <- function(entry, name, count) {
  if (is.null(entry$companion)) {
    stop(sprintf("%s holds start-stop rows, whose companion file %s (the rows sorted by start time) is read beside the file: give the file's path as the source",
                 entry$label, name), call. = FALSE)
  }
  if (count > 1L) {
    stop(sprintf("%s holds start-stop rows, which are read from one file per stratum (with its companion), as cox_write_arrow(start = ) writes them; this source gives %d files",
                 entry$label, count), call. = FALSE)
  }
  entry$companion(name)
}

# The census of every stratum: one checking pass that reads every row (time
# order, statuses, finite values, the same columns in every stream) and
# counts rows and events. Files are also checked to end properly. Returns the
# per-stratum reports, the column layout, the covariate names and the totals.
cox_sources_census <- function(strata, ties = "efron", progress = FALSE) {
  columns <- NULL
  model <- NULL
  reports <- vector("list", length(strata))
  bar <- rows_progress(progress, "Checking the rows")
  before <- 0
  advance <- if (!is.null(bar)) function(state) bar(before + cox_state_rows(state))
  for (k in seq_along(strata)) {
    make_state <- census_state_maker(columns, model, ties)
    reports[[k]] <- stratum_pass(strata[[k]], make_state, verify = TRUE,
                                 on_stream = advance)
    before <- before + reports[[k]]$rows
    model <- environment(make_state)$model
    if (reports[[k]]$rows == 0) {
      stop(sprintf("%s has no rows", strata[[k]]$label), call. = FALSE)
    }
    if (is.null(columns)) {
      columns <- reports[[k]][c("names", "formats")]
    }
  }
  reports <- lapply(reports, census_report)
  p <- length(columns$names) - 2L - model_extra(model)
  # coxph() leaves the weights out of the means of counting-process data.
  c(census_totals(reports, weighted = model$weights,
                  weighted_means = !isTRUE(model$start)),
    list(reports = reports, columns = columns, model = model,
         covariates = covariate_names(columns$names[seq_len(p + 2L)],
                                      strata[[1L]]$label)))
}

# Makes a census state from a source's first stream, whose schema gives the
# number of covariates; with `columns`, every stream must have those.
# The model (weight and offset columns, ties) is read from the first
# stream's column roles, or given with `columns`; the maker keeps it in its
# environment as `model`.
census_state_maker <- function(columns = NULL, model = NULL, ties = "efron") {
  force(columns)
  force(ties)
  function(stream, label) {
    if (is.null(columns)) {
      roles <- stream_roles(stream$get_schema(), label)
      model <<- stream_model(roles$weights, roles$offset, ties, roles$cluster, roles$start)
      p <- roles$p
    } else {
      p <- length(columns$names) - 2L - model_extra(model)
    }
    cox_state_new(p, double(p), double(p), columns, census = TRUE, model = model)
  }
}

# Per covariate, whether every report saw only -1, 0 and 1 in it; NULL when
# some report does not say (partitions shipped from memory).
reports_ternary <- function(reports) {
  flags <- lapply(reports, `[[`, "ternary")
  if (!length(flags) || any(vapply(flags, is.null, logical(1)))) return(NULL)
  Reduce(`&`, flags)
}

# survival's scale factors from a pass centred at the census means, whose
# absolute deviations sum to `abs_dev` over `n` rows (or case weights).
pass_scale <- function(abs_dev, n, reports) {
  ternary <- reports_ternary(reports)
  if (is.null(ternary)) return(NULL)
  cox_data_scale(abs_dev / n, ternary)
}

# The means a fit reports, as coxph() and cox_fit() give them: 0 for columns
# whose values all lie in -1, 0, 1 (in every report), which are not centred.
# The centring of the passes keeps the census means either way.
reported_means <- function(means, reports) {
  ternary <- reports_ternary(reports)
  if (is.null(ternary)) return(means)
  ifelse(ternary, 0, means)
}

# A native pass's report under the names the fit objects use.
census_report <- function(seen) {
  c(seen, list(n = seen$rows, nevent = seen$events))
}

# Rows (in all and per stratum), events and covariate means of a fit from
# the censuses of its sources, each in the stratum given by `stratum`.
# With case weights, the means are weighted, as coxph's are.
census_totals <- function(counts, stratum = seq_along(counts), weighted = FALSE,
                          weighted_means = weighted) {
  n <- vapply(counts, `[[`, double(1), "n")
  out <- list(n = sum(n),
              n_by_stratum = unname(vapply(split(n, stratum), sum, double(1))),
              nevent = sum(vapply(counts, `[[`, double(1), "nevent")),
              means = Reduce(`+`, lapply(counts, `[[`, "sums")) / sum(n))
  if (isTRUE(weighted)) {
    out$weight_total <- sum(vapply(counts, `[[`, double(1), "weight_total"))
    if (weighted_means) {
      out$means <- Reduce(`+`, lapply(counts, `[[`, "weighted_sums")) / out$weight_total
    }
  }
  out
}

# One streaming evaluation per call: one native state per stratum, with
# covariates centred at the census means; every pass must see the rows the
# census saw. With `progress`, a pass that takes long shows a bar over the
# rows the census counted.
cox_stream_eval <- function(strata, census, progress = FALSE, threads = 1L,
                            window_rows = 0L) {
  force(strata)
  force(census)
  force(progress)
  force(threads)
  force(window_rows)
  p <- length(census$covariates)
  center <- census$means
  # The first pass takes the covariates' deviations for survival's scale
  # factors, which only the first evaluation gives (see cox_newton()); later
  # passes check their rows against the census by the hash alone.
  first <- TRUE
  function(beta) {
    beta <- as.double(beta)
    loglik <- 0
    score <- double(p)
    information <- matrix(0, p, p)
    bar <- rows_progress(progress, "Pass over the rows", census$n)
    before <- 0
    advance <- if (!is.null(bar)) function(state) bar(before + cox_state_rows(state))
    checks <- if (first) "all" else "same"
    make_state <- function(stream, label) {
      cox_state_new(p, beta, center, census$columns, model = census$model,
                    threads = threads, window_rows = window_rows, checks = checks)
    }
    abs_dev <- double(p)
    for (k in seq_along(strata)) {
      seen <- stratum_pass(strata[[k]], make_state, on_stream = advance)
      check_same_rows(seen, census$reports[[k]], strata[[k]]$label)
      loglik <- loglik + seen$loglik
      score <- score + seen$score
      information <- information + seen$information
      abs_dev <- abs_dev + seen$abs_dev
      before <- before + seen$rows
    }
    out <- list(loglik = loglik, score = score, information = information)
    if (first) {
      spread_total <- if (isTRUE(census$model$weights)) census$weight_total else census$n
      out$scale <- pass_scale(abs_dev, spread_total, census$reports)
      first <<- FALSE
    }
    out
  }
}
