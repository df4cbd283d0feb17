# Sources not sorted by decreasing time, and sources split by a stratum
# column, go through an external merge sort: the rows are read batch by
# batch into runs of at most `run_batches` x `batch_rows` rows, each run is
# sorted in memory and written as Arrow IPC stream files of one batch each,
# and the runs are merged batch by batch into sorted files of about a batch
# each. Memory holds one run, or one batch per run while merging.
#
# The sorted files live in a folder tied to the sources made from them: a
# temporary folder removed when they are garbage collected (a fit keeps its
# sources, so its methods can read them again), or a folder the user keeps
# (`keep_sorted`), which is never removed.

run_batches <- 8L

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
  if (is.list(source) && !is.data.frame(source)) {
    stop("`strata` names a stratum column of a single source; a named list of sources is already one source per stratum",
         call. = FALSE)
  }
  if (is.data.frame(source)) {
    frames <- frame_strata(source, columns, "`source`")
    return(Map(function(frame, value) {
      cox_frame_source(frame, sprintf("`source` (%s = %s)", columns$strata, value),
                       batch_rows)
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
  pending <- list()
  pending_rows <- 0
  flush <- function() {
    if (!pending_rows) return()
    data <- bind_frames(pending)
    pending <<- list()
    pending_rows <<- 0
    keys <- if (by_strata) as.character(data[[ncol(data)]]) else rep("all", nrow(data))
    groups <- split(seq_len(nrow(data)), keys)
    for (key in names(groups)) {
      rows <- groups[[key]]
      if (is.null(runs[[key]])) {
        runs[[key]] <<- list()
        firsts[[key]] <<- data[[ncol(data)]][rows[1L]]
      }
      rows <- rows[order(data[[1L]][rows], decreasing = TRUE, method = "radix")]
      part <- data[rows, if (by_strata) -ncol(data) else seq_len(ncol(data)), drop = FALSE]
      stem <- file.path(store$dir, sprintf("run-%06d-%06d", match(key, names(runs)),
                                           length(runs[[key]]) + 1L))
      runs[[key]][[length(runs[[key]]) + 1L]] <<- write_sorted(part, stem, batch_rows, roles)
    }
    # The run's copies are collected before the next run is read; left to
    # R's collector, whose trigger rises with what was allocated, the peak
    # grows with the number of runs.
    rm(data, part)
    gc(verbose = FALSE)
  }
  for (entry in stratum$streams()) {
    if (!is.null(entry$verify)) entry$verify()
    # A source that keeps a copy of what its passes read needs none here.
    opened <- if (is.null(entry$open_once)) entry$open() else entry$open_once()
    if (!is.function(opened) && is.null(column_names)) {
      roles <- opened$get_schema()$metadata[[roles_key]]
    }
    next_frame <- frame_reader(opened)
    while (!is.null(frame <- next_frame())) {
      if (is.null(column_names)) column_names <- names(frame)
      check_sort_frame(frame, column_names, entry$label, by_strata)
      pending[[length(pending) + 1L]] <- frame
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
      merged <- merge_runs(paths, file.path(store$dir, sprintf("sorted-%06d", number)),
                           batch_rows, roles)
      unlink(unlist(paths))
      paths <- merged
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

# Reads the batches of what open() gave (a stream, or a reader of one-batch
# streams) as data frames, skipping empty ones; NULL at the end.
frame_reader <- function(opened) {
  current <- if (is.function(opened)) NULL else opened
  function() {
    repeat {
      if (is.null(current)) {
        if (!is.function(opened)) return(NULL)
        current <<- opened()
        if (is.null(current)) {
          opened <<- NULL
          return(NULL)
        }
      }
      array <- current$get_next()
      if (is.null(array)) {
        current <<- NULL
        if (!is.function(opened)) return(NULL)
        next
      }
      frame <- as.data.frame(array)
      if (nrow(frame)) return(frame)
    }
  }
}

bind_frames <- function(frames) {
  if (length(frames) == 1L) return(frames[[1L]])
  columns <- lapply(seq_along(frames[[1L]]), function(j) {
    unlist(lapply(frames, `[[`, j), use.names = FALSE)
  })
  names(columns) <- names(frames[[1L]])
  structure(columns, class = "data.frame",
            row.names = c(NA_integer_, -length(columns[[1L]])))
}

# Writes sorted rows as time float64, status int32 and the other columns
# float64, with the column roles of the source they came from, as files of
# one batch of `batch_rows` rows each (named after `stem`, numbered in
# order): memory while reading them back then follows a batch, not a run.
# Returns the paths.
write_sorted <- function(data, stem, batch_rows, roles) {
  # Column by column, so that double columns are not copied.
  typed <- lapply(data, as.double)
  typed[[2L]] <- as.integer(data[[2L]])
  typed <- structure(typed, names = names(data), class = "data.frame",
                     row.names = c(NA_integer_, -nrow(data)))
  schema <- nanoarrow::infer_nanoarrow_schema(typed)
  if (!is.null(roles)) {
    schema <- nanoarrow::nanoarrow_schema_modify(
      schema, list(metadata = stats::setNames(list(roles), roles_key)))
  }
  batches <- cox_batches(typed, batch_rows, schema)
  # Numbers padded, so that the files' names sort in their order.
  paths <- sprintf("%s-%06d.arrows", stem, seq_along(batches))
  for (k in seq_along(batches)) {
    stream <- nanoarrow::basic_array_stream(batches[k], schema, validate = FALSE)
    write_and_close(stream, paths[k], paths[k], nanoarrow::write_nanoarrow)
  }
  paths
}

# Reads the files of a sorted run in turn, batch by batch, as data frames;
# NULL at the end.
run_reader <- function(paths) {
  k <- 0L
  read <- function() NULL
  function() {
    repeat {
      frame <- read()
      if (!is.null(frame)) return(frame)
      k <<- k + 1L
      if (k > length(paths)) return(NULL)
      read <<- frame_reader(nanoarrow::read_nanoarrow(paths[k]))
    }
  }
}

# The k-way merge of sorted runs (each a vector of files), batch by batch:
# rows at or above the highest of the runs' current last times can go out,
# since no unread row of any run is above it; the run that set it is then
# wholly spent. Memory holds one batch per run and one batch of output.
merge_runs <- function(runs, stem, batch_rows, roles) {
  readers <- lapply(runs, run_reader)
  buffers <- lapply(readers, function(read) read())
  out <- list()
  out_rows <- 0
  written <- character()
  emit <- function(final) {
    if (!out_rows || (!final && out_rows < batch_rows)) return()
    data <- bind_frames(out)
    out <<- list()
    out_rows <<- 0
    written <<- c(written, write_sorted(data, sprintf("%s-%06d", stem, length(written) + 1L),
                                        batch_rows, roles))
  }
  repeat {
    live <- which(!vapply(buffers, is.null, logical(1)))
    if (!length(live)) break
    threshold <- max(vapply(buffers[live], function(b) b[[1L]][nrow(b)], double(1)))
    pieces <- list()
    for (r in live) {
      b <- buffers[[r]]
      take <- sum(b[[1L]] >= threshold)
      if (!take) next
      if (take == nrow(b)) {
        pieces[[length(pieces) + 1L]] <- b
        buffers[r] <- list(readers[[r]]())
      } else {
        pieces[[length(pieces) + 1L]] <- b[seq_len(take), , drop = FALSE]
        buffers[[r]] <- b[seq.int(take + 1L, nrow(b)), , drop = FALSE]
      }
    }
    merged <- bind_frames(pieces)
    merged <- merged[order(merged[[1L]], decreasing = TRUE, method = "radix"), , drop = FALSE]
    out[[length(out) + 1L]] <- merged
    out_rows <- out_rows + nrow(merged)
    emit(FALSE)
  }
  emit(TRUE)
  written
}
