# Sources not sorted by decreasing time, and sources split by a stratum
# column, go through an external merge sort: the rows are read batch by
# batch into runs of at most `run_batches` x `batch_rows` rows, each run is
# sorted in memory and written as Arrow IPC stream files of one batch each,
# and the runs are merged batch by batch into sorted files of a batch each,
# at most `merge_fan_in` runs at a time (more runs are merged in levels).
# Memory holds one run and a batch, or one batch per merged run, whatever
# the number of rows. Ties keep the order in which their rows were read:
# the result is the rows in order(time, decreasing = TRUE), as in memory.
#
# The sorted files live in a folder tied to the sources made from them: a
# temporary folder removed when they are garbage collected (a fit keeps its
# sources, so its methods can read them again), or a folder the user keeps
# (`keep_sorted`), which is never removed.

run_batches <- 8L
merge_fan_in <- 4L

# The folder for one sort, and the object whose life decides the folder's.
sort_store <- function(keep_sorted) {
  store <- new.env(parent = emptyenv())
  if (is.null(keep_sorted)) {
    store$dir <- tempfile("mirrowfen-sorted-")
    dir.create(store$dir)
    reg.finalizer(store, function(e) unlink(e$dir, recursive = TRUE), onexit = TRUE)
  } else {
    if (!dir.exists(keep_sorted) && !dir.create(keep_sorted, recursive = TRUE)) {
      stop(sprintf("`keep_sorted`: cannot create folder %s", keep_sorted), call. = FALSE)
    }
    store$dir <- tempfile("sorted-", normalizePath(keep_sorted))
    dir.create(store$dir)
  }
  store
}

check_keep_sorted <- function(keep_sorted) {
  if (!is.null(keep_sorted) && (!is.character(keep_sorted) || length(keep_sorted) != 1L ||
                                is.na(keep_sorted) || keep_sorted == "")) {
    stop("`keep_sorted` must be NULL or a single folder path", call. = FALSE)
  }
  keep_sorted
}

where_sorted <- function(keep_sorted) {
  if (is.null(keep_sorted)) "temporary files" else sprintf("files kept in %s", keep_sorted)
}

# The census, sorting out of core every stratum whose rows turn out not to
# come in decreasing time order. Returns the (possibly replaced) strata and
# the census.
census_sorting <- function(strata, ties, batch_rows, keep_sorted = NULL,
                           progress = FALSE) {
  repeat {
    census <- tryCatch(cox_sources_census(strata, ties, progress), error = function(e) e)
    if (!inherits(census, "error")) return(list(strata = strata, census = census))
    k <- unsorted_stratum(census, strata)
    if (is.na(k)) stop(census)
    strata[[k]] <- sort_unsorted(strata[[k]], batch_rows, keep_sorted, progress)
  }
}

# Which stratum an error says is out of time order (NA for other errors, or
# for a stratum already sorted here).
unsorted_stratum <- function(error, strata) {
  text <- conditionMessage(error)
  if (!grepl("rows must come in non-increasing time order", text, fixed = TRUE)) {
    return(NA_integer_)
  }
  hit <- which(vapply(strata, function(s) startsWith(text, s$label) && !isTRUE(s$sorted),
                      logical(1)))
  if (length(hit)) hit[length(hit)] else NA_integer_
}

sort_unsorted <- function(stratum, batch_rows, keep_sorted, progress = FALSE) {
  message(sprintf("%s is not sorted by decreasing time: sorting it out of core into %s",
                  stratum$label, where_sorted(keep_sorted)))
  sort_stratum(stratum, batch_rows, keep_sorted, progress = progress)[[1L]]
}

# A source with a stratum column (`columns$strata`), as one source per
# stratum, named by the stratum's values in sorted order.
column_strata <- function(source, batch_rows, columns, keep_sorted, progress = FALSE) {
  if (is.list(source) && !is.data.frame(source) && !has_stream_method(source)) {
    stop("`strata` names a stratum column of a single source; a named list of sources is already one source per stratum",
         call. = FALSE)
  }
  if (is.data.frame(source)) {
    frames <- frame_strata(source, columns, "`source`")
    return(Map(function(frame, value) {
      cox_frame_source(frame, sprintf("`source` (%s = %s)", columns$strata, value),
                       batch_rows, selection_roles(columns, names(frame)))
    }, frames, names(frames)))
  }
  one <- cox_source_one(source, "`source`", batch_rows, columns)
  message(sprintf("`source`: splitting it by the stratum column \"%s\" and sorting each stratum out of core into %s",
                  columns$strata, where_sorted(keep_sorted)))
  sort_stratum(one, batch_rows, keep_sorted, stratum_column = columns$strata,
               progress = progress)
}

# The external sort of one source into sorted IPC files; with
# `stratum_column` (the source's last column), one list of files per
# stratum. Returns a list of file sources, named by stratum with a stratum
# column. With `progress`, a long sort counts the rows it has read.
sort_stratum <- function(stratum, batch_rows, keep_sorted = NULL, stratum_column = NULL,
                         progress = FALSE) {
  bar <- rows_progress(progress, "Sorting")
  read <- 0
  store <- sort_store(keep_sorted)
  run_rows <- run_batches * batch_rows
  by_strata <- !is.null(stratum_column)
  runs <- list()
  firsts <- list()
  roles <- NULL
  column_names <- NULL
  # The rows read since the last run, per column a list of the pieces.
  pending <- NULL
  pending_rows <- 0
  flush <- function() {
    if (!pending_rows) return()
    # Column by column, letting go of each column's pieces once bound, so
    # that memory holds the run and a column more.
    data <- vector("list", length(pending))
    for (j in seq_along(pending)) {
      data[[j]] <- unlist(pending[[j]], use.names = FALSE)
      pending[j] <<- list(list())
    }
    pending <<- NULL
    pending_rows <<- 0
    names(data) <- column_names
    last <- length(data)
    model <- if (by_strata) data[-last] else data
    groups <- if (by_strata) split(seq_along(data[[1L]]), as.character(data[[last]])) else
      list(all = NULL)
    for (key in names(groups)) {
      rows <- groups[[key]]
      if (is.null(runs[[key]])) {
        runs[[key]] <<- list()
        firsts[[key]] <<- if (by_strata) data[[last]][rows[1L]] else NA
      }
      ord <- if (is.null(rows)) {
        order(data[[1L]], decreasing = TRUE, method = "radix")
      } else {
        rows[order(data[[1L]][rows], decreasing = TRUE, method = "radix")]
      }
      stem <- file.path(store$dir, sprintf("run-%06d-%06d", match(key, names(runs)),
                                           length(runs[[key]]) + 1L))
      runs[[key]][[length(runs[[key]]) + 1L]] <<- write_sorted(model, ord, stem, batch_rows,
                                                                roles)
    }
    # The run is collected before the next one is read; left to R's
    # collector, whose trigger rises with what was allocated, the peak grows
    # with the number of runs.
    rm(data, model)
    gc(verbose = FALSE)
  }
  for (entry in stratum$streams()) {
    if (!is.null(entry$verify)) entry$verify()
    # A source that keeps a copy of what its passes read needs none here.
    opened <- if (is.null(entry$open_once)) entry$open() else entry$open_once()
    # The roles of the first stream's columns go with the sorted rows.
    next_frame <- frame_reader(opened, function(stream) {
      if (is.null(column_names)) roles <<- stream$get_schema()$metadata[[roles_key]]
    })
    while (!is.null(frame <- next_frame())) {
      if (is.null(column_names)) column_names <- names(frame)
      check_sort_frame(frame, column_names, entry$label, by_strata)
      if (is.null(pending)) pending <- rep(list(list()), length(frame))
      piece <- length(pending[[1L]]) + 1L
      for (j in seq_along(frame)) pending[[j]][[piece]] <- frame[[j]]
      pending_rows <- pending_rows + nrow(frame)
      read <- read + nrow(frame)
      if (!is.null(bar)) bar(read)
      if (pending_rows >= run_rows) flush()
    }
  }
  flush()
  if (!length(runs)) {
    stop(sprintf("%s has no rows", stratum$label), call. = FALSE)
  }
  keys <- names(runs)
  if (by_strata) {
    values <- unlist(firsts, use.names = FALSE)
    keys <- keys[order(values, method = "radix")]
  }
  sources <- lapply(keys, function(key) {
    number <- match(key, names(runs))
    paths <- runs[[key]]
    if (length(paths) > 1L) {
      paths <- merge_levels(paths, file.path(store$dir, sprintf("sorted-%06d", number)),
                            batch_rows, roles)
    } else {
      paths <- paths[[1L]]
    }
    label <- if (by_strata) {
      sprintf("%s (%s = %s)", stratum$label, stratum_column, key)
    } else {
      stratum$label
    }
    source <- cox_file_source(paths, label)
    source$sorted <- TRUE
    source$store <- store
    source
  })
  if (by_strata) names(sources) <- keys
  sources
}

# Rows read for a sort must be complete and of one layout; the census checks
# the rest on the sorted files.
check_sort_frame <- function(frame, column_names, label, by_strata) {
  if (!identical(names(frame), column_names)) {
    stop(sprintf("%s has columns %s; the source's first stream has %s", label,
                 paste(names(frame), collapse = ", "), paste(column_names, collapse = ", ")),
         call. = FALSE)
  }
  model <- if (by_strata) frame[-ncol(frame)] else frame
  for (j in seq_along(frame)) {
    if (anyNA(frame[[j]])) {
      stop(sprintf("%s: column \"%s\" has missing values; drop or impute them first",
                   label, names(frame)[j]), call. = FALSE)
    }
  }
  for (j in seq_along(model)) {
    if (!is.numeric(model[[j]]) && !is.logical(model[[j]])) {
      stop(sprintf("%s: column \"%s\" must be numeric or logical", label, names(model)[j]),
           call. = FALSE)
    }
  }
  check_status_values(model[[2L]], sprintf("%s: status column \"%s\"", label, names(model)[2L]))
}

# Reads the batches of what open() gave (a stream, a reader of one-batch
# streams, or a DBI query's reader) as data frames, skipping empty ones; NULL
# at the end. `on_stream`, if given, is called with every stream before it is
# read. With `release`, batches and streams are released as soon as read,
# which only streams without text columns allow (those are read lazily).
frame_reader <- function(opened, on_stream = NULL, release = FALSE) {
  if (inherits(opened, "cox_stream_reader")) {
    # A DBI query's reader, closed at its end.
    reader <- opened
    opened <- function() {
      stream <- reader$next_stream()
      if (is.null(stream)) reader$close()
      stream
    }
  }
  current <- if (is.function(opened)) NULL else opened
  if (!is.null(current) && !is.null(on_stream)) on_stream(current)
  function() {
    repeat {
      if (is.null(current)) {
        if (!is.function(opened)) return(NULL)
        current <<- opened()
        if (is.null(current)) {
          opened <<- NULL
          return(NULL)
        }
        if (!is.null(on_stream)) on_stream(current)
      }
      array <- current$get_next()
      if (is.null(array)) {
        if (release) nanoarrow::nanoarrow_pointer_release(current)
        current <<- NULL
        if (!is.function(opened)) return(NULL)
        next
      }
      frame <- as.data.frame(array)
      if (release) nanoarrow::nanoarrow_pointer_release(array)
      if (nrow(frame)) return(frame)
    }
  }
}

# Binds pieces of rows, each a list of columns, into one list of columns.
bind_columns <- function(pieces) {
  if (length(pieces) == 1L) return(pieces[[1L]])
  columns <- lapply(seq_along(pieces[[1L]]), function(j) {
    unlist(lapply(pieces, `[[`, j), use.names = FALSE)
  })
  names(columns) <- names(pieces[[1L]])
  columns
}

slice_columns <- function(columns, rows) lapply(columns, `[`, rows)

# Writes the rows `ord` of `data` (a list of columns), in that order, as
# time float64, status int32 and the other columns float64, with the column
# roles of the source they came from, as files of one batch of `batch_rows`
# rows each, named after `stem` and numbered in order from `first`: memory
# while reading them back then follows a batch, not a run. The batches are
# made one at a time. Returns the paths.
write_sorted <- function(data, ord, stem, batch_rows, roles, first = 1L) {
  starts <- seq.int(1L, length(ord), by = batch_rows)
  # Numbers padded, so that the files' names sort in their order.
  paths <- sprintf("%s-%06d.arrows", stem, seq_along(starts) + first - 1L)
  schema <- NULL
  for (k in seq_along(starts)) {
    rows <- ord[seq.int(starts[k], min(starts[k] + batch_rows - 1L, length(ord)))]
    typed <- lapply(data, function(column) as.double(column[rows]))
    typed[[2L]] <- as.integer(typed[[2L]])
    typed <- structure(typed, names = names(data), class = "data.frame",
                       row.names = c(NA_integer_, -length(rows)))
    if (is.null(schema)) {
      schema <- nanoarrow::infer_nanoarrow_schema(typed)
      if (!is.null(roles)) {
        schema <- nanoarrow::nanoarrow_schema_modify(
          schema, list(metadata = stats::setNames(list(roles), roles_key)))
      }
    }
    array <- nanoarrow::as_nanoarrow_array(typed, schema = schema)
    stream <- nanoarrow::basic_array_stream(list(array), schema, validate = FALSE)
    # Natively: through an R connection, writing costs more than sorting.
    cox_write_ipc_file_cpp(stream, paths[k])
    # Its buffers are let go now: R's collector does not see their size.
    nanoarrow::nanoarrow_pointer_release(array)
  }
  paths
}

# Reads the files of a sorted run in turn, batch by batch, as lists of
# columns; NULL at the end.
run_reader <- function(paths) {
  k <- 0L
  read <- function() NULL
  function() {
    repeat {
      frame <- read()
      if (!is.null(frame)) return(as.list(frame))
      k <<- k + 1L
      if (k > length(paths)) return(NULL)
      read <<- frame_reader(ipc_file_stream(paths[k], paths[k]), release = TRUE)
    }
  }
}

# Merges sorted runs (each a vector of files) into one, at most
# `merge_fan_in` at a time: consecutive runs are merged into longer ones,
# level by level, so that ties keep their order and memory holds at most
# `merge_fan_in` batches. The merged runs' files are removed.
merge_levels <- function(runs, stem, batch_rows, roles) {
  level <- 0L
  while (length(runs) > merge_fan_in) {
    level <- level + 1L
    groups <- split(seq_along(runs), ceiling(seq_along(runs) / merge_fan_in))
    runs <- lapply(seq_along(groups), function(g) {
      merged <- merge_runs(runs[groups[[g]]], sprintf("%s-level%d-%06d", stem, level, g),
                           batch_rows, roles)
      unlink(unlist(runs[groups[[g]]]))
      merged
    })
  }
  merged <- merge_runs(runs, stem, batch_rows, roles)
  unlink(unlist(runs))
  merged
}

# The k-way merge of sorted runs (each a vector of files), batch by batch:
# rows above the highest of the runs' current last times can go out, since
# no unread row of any run is above it, and so can rows at it from the runs
# up to the first one that set it, which is then wholly spent; ties come out
# in the order of the runs, so the sort is stable. Memory holds one batch per
# run and a few of output, which is written in files of `batch_rows` rows.
merge_runs <- function(runs, stem, batch_rows, roles) {
  readers <- lapply(runs, run_reader)
  buffers <- lapply(readers, function(read) read())
  out <- list()
  out_rows <- 0
  written <- character()
  collected <- 0L
  emit <- function(final) {
    whole <- if (final) out_rows else out_rows - out_rows %% batch_rows
    if (!whole) return()
    data <- bind_columns(out)
    written <<- c(written, write_sorted(data, seq_len(whole), stem, batch_rows, roles,
                                        first = length(written) + 1L))
    out <<- if (whole < out_rows) list(slice_columns(data, seq.int(whole + 1L, out_rows))) else
      list()
    out_rows <<- out_rows - whole
    # As for the runs: what the merge let go of is collected every run's
    # worth of rows, not when R's collector, primed by the runs, gets to it.
    rm(data)
    if (length(written) >= collected + run_batches) {
      collected <<- length(written)
      gc(verbose = FALSE)
    }
  }
  repeat {
    live <- which(!vapply(buffers, is.null, logical(1)))
    if (!length(live)) break
    lasts <- vapply(buffers[live], function(b) b[[1L]][length(b[[1L]])], double(1))
    threshold <- max(lasts)
    # Rows tied at the threshold wait in the runs after the first one that
    # set it, whose next rows may hold more of the tie.
    setter <- live[which(lasts == threshold)[1L]]
    pieces <- list()
    for (r in live) {
      b <- buffers[[r]]
      take <- if (r <= setter) sum(b[[1L]] >= threshold) else sum(b[[1L]] > threshold)
      if (!take) next
      if (take == length(b[[1L]])) {
        pieces[[length(pieces) + 1L]] <- b
        buffers[r] <- list(readers[[r]]())
      } else {
        pieces[[length(pieces) + 1L]] <- slice_columns(b, seq_len(take))
        buffers[[r]] <- slice_columns(b, seq.int(take + 1L, length(b[[1L]])))
      }
    }
    merged <- bind_columns(pieces)
    out[[length(out) + 1L]] <- slice_columns(
      merged, order(merged[[1L]], decreasing = TRUE, method = "radix"))
    out_rows <- out_rows + length(merged[[1L]])
    emit(FALSE)
  }
  emit(TRUE)
  written
}
