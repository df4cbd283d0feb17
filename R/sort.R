# Sources not sorted by decreasing time, and sources split by a stratum
# column, go through an external merge sort, natively (src/external_sort.h):
# the rows are read batch by batch into runs of a size set by a memory budget
# (`sort_run_bytes`), each run is sorted in memory (by stratum, then
# decreasing time) and written to temporary run files, and at the end each
# stratum's runs are merged at once, over a heap of their heads, into sorted
# Arrow IPC stream files of one batch of `batch_rows` rows each. Memory holds
# one run while reading and one block of `sort_block_rows` rows per run while
# merging, at most `sort_fan_in` runs at once (more are merged in levels), so
# it does not follow the number of rows. Ties keep the order in which their
# rows were read: the result is the rows in order(time, decreasing = TRUE), as
# in memory.
#
# The sorted files live in a folder tied to the sources made from them: a
# temporary folder removed when they are garbage collected (a fit keeps its
# sources, so its methods can read them again), or a folder the user keeps
# (`keep_sorted`), which is never removed.

# A run's memory, filled once and reused run after run: a larger one saves
# little in the merge, and its first fill faults in every page.
sort_run_bytes <- 64 * 2^20
sort_block_rows <- 8192L
# More runs than this are merged in levels (each run holds a file open).
sort_fan_in <- 256L

# The rows of a run for `ncol` columns: the budget over a row's columns, its
# stratum code and the sort's index and key (twice, in a radix pass).
sort_run_rows <- function(ncol) {
  max(sort_block_rows, floor(sort_run_bytes / (8 * ncol + 4 + 24)))
}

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
# stratum, named by the stratum's values in sorted order (their labels as
# strata() gives them in the attribute "labels").
column_strata <- function(source, batch_rows, columns, keep_sorted, progress = FALSE) {
  if (is.list(source) && !is.data.frame(source) && !has_stream_method(source)) {
    stop("`strata` names a stratum column of a single source; a named list of sources is already one source per stratum",
         call. = FALSE)
  }
  if (is.data.frame(source)) {
    frames <- frame_strata(source, columns, "`source`")
    sources <- Map(function(frame, value) {
      cox_frame_source(frame, sprintf("`source` (%s = %s)", columns$strata, value),
                       batch_rows, selection_roles(columns, names(frame)))
    }, frames, names(frames))
    values <- source[[columns$strata]]
    return(with_strata_labels(sources, columns$strata, is.character(values) || is.factor(values)))
  }
  one <- cox_source_one(source, "`source`", batch_rows, columns)
  message(sprintf("`source`: splitting it by the stratum column \"%s\" and sorting each stratum out of core into %s",
                  columns$strata, where_sorted(keep_sorted)))
  sources <- sort_stratum(one, batch_rows, keep_sorted, stratum_column = columns$strata,
                          progress = progress)
  text <- attr(sources, "text_keys")
  attr(sources, "text_keys") <- NULL
  with_strata_labels(sources, columns$strata, text)
}

# The external sort of one source into sorted IPC files; with
# `stratum_column` (the source's last column), one list of files per
# stratum. Returns a list of file sources, named by stratum with a stratum
# column. With `progress`, a long sort counts the rows it has read.
# `run_rows` (rows per run) defaults to what the memory budget allows; at
# most `fan_in` runs are merged at once.
sort_stratum <- function(stratum, batch_rows, keep_sorted = NULL, stratum_column = NULL,
                         progress = FALSE, run_rows = NULL, fan_in = sort_fan_in) {
  bar <- rows_progress(progress, "Sorting")
  store <- sort_store(keep_sorted)
  by_strata <- !is.null(stratum_column)
  sorter <- NULL
  sorted <- FALSE
  # Whatever happens, the sort's memory and run files go when it ends; a sort
  # that fails leaves nothing, not even its folder.
  on.exit({
    if (!is.null(sorter)) cox_sort_free_cpp(sorter)
    unlink(list.files(store$dir, pattern = "\\.run$", full.names = TRUE))
    if (!sorted) unlink(store$dir, recursive = TRUE)
  }, add = TRUE)
  keys <- character()
  firsts <- list()
  roles <- NULL
  column_names <- NULL
  for (entry in stratum$streams()) {
    if (!is.null(entry$verify)) entry$verify()
    # The roles of the first stream's columns go with the sorted rows.
    if (!is.null(entry$open_frames)) {
      # Rows decoded in R (Parquet) come as data frames, with their roles.
      next_frame <- entry$open_frames()
      if (is.null(column_names)) roles <- attr(next_frame, "roles")
    } else {
      opened <- entry$open()
      # Each batch is copied natively before the next one is read, so it can
      # be let go of then, not at R's next collection, which its size (unseen
      # by R) would not hasten.
      next_frame <- frame_reader(opened, function(stream) {
        if (is.null(column_names)) roles <<- stream$get_schema()$metadata[[roles_key]]
      }, release = TRUE)
    }
    while (!is.null(frame <- next_frame())) {
      if (is.null(column_names)) column_names <- names(frame)
      check_sort_frame(frame, column_names, entry$label, by_strata)
      frame <- unclass(frame)
      codes <- NULL
      if (by_strata) {
        last <- length(frame)
        values <- frame[[last]]
        key <- as.character(values)
        codes <- match(key, keys)
        if (anyNA(codes)) {
          fresh <- which(is.na(codes) & !duplicated(key))
          firsts <- c(firsts, as.list(values[fresh]))
          keys <- c(keys, key[fresh])
          codes <- match(key, keys)
        }
        frame <- frame[-last]
      }
      # Classed numbers (such as integer64) are taken at their values.
      for (j in which(vapply(frame, is.object, logical(1)))) {
        frame[[j]] <- as.double(frame[[j]])
      }
      if (is.null(sorter)) {
        if (is.null(run_rows)) run_rows <- sort_run_rows(length(frame))
        sorter <- cox_sort_new_cpp(length(frame), run_rows, sort_block_rows, store$dir,
                                   default_threads())
      }
      cox_sort_append_cpp(sorter, frame, codes)
      if (!is.null(bar)) bar(cox_sort_rows_cpp(sorter))
    }
  }
  if (is.null(sorter) || cox_sort_rows_cpp(sorter) == 0) {
    stop(sprintf("%s has no rows", stratum$label), call. = FALSE)
  }
  model_names <- if (by_strata) column_names[-length(column_names)] else column_names
  schema <- sorted_schema(model_names, roles)
  codes <- if (by_strata) order(unlist(firsts, use.names = FALSE), method = "radix") else 1L
  sources <- lapply(codes, function(code) {
    paths <- cox_sort_write_cpp(sorter, code,
                                file.path(store$dir, sprintf("sorted-%06d", code)),
                                schema, batch_rows, fan_in)
    label <- if (by_strata) {
      sprintf("%s (%s = %s)", stratum$label, stratum_column, keys[code])
    } else {
      stratum$label
    }
    source <- cox_file_source(paths, label)
    source$sorted <- TRUE
    source$store <- store
    source
  })
  if (by_strata) {
    names(sources) <- keys[codes]
    first <- firsts[[1L]]
    attr(sources, "text_keys") <- is.character(first) || is.factor(first)
  }
  sorted <- TRUE
  sources
}

# As survival::strata() labels the strata of one variable: text values alone,
# other values after the column's name ("sex=1"), so that curves and tables
# of fits over streams carry coxph's labels.
strata_labels <- function(column, keys, text) {
  if (text) keys else paste0(column, "=", keys)
}

# Sources named by their stratum's value (as files written per stratum are),
# with the labels a fit gives its strata beside.
with_strata_labels <- function(sources, column, text) {
  attr(sources, "labels") <- strata_labels(column, names(sources), text)
  sources
}

# The schema of the sorted files: time float64, status int32 and the other
# columns float64, with the column roles of the source they came from.
sorted_schema <- function(column_names, roles) {
  typed <- rep(list(double()), length(column_names))
  typed[[2L]] <- integer()
  typed <- structure(typed, names = column_names, class = "data.frame",
                     row.names = integer())
  schema <- nanoarrow::infer_nanoarrow_schema(typed)
  if (!is.null(roles)) {
    schema <- nanoarrow::nanoarrow_schema_modify(
      schema, list(metadata = stats::setNames(list(roles), roles_key)))
  }
  schema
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
# read. With `release`, each batch is released when the next one is asked
# for, and each stream at its end: the caller must be done with a frame
# (whose text columns may still view the batch) by then.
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
  given <- NULL
  function() {
    if (!is.null(given)) nanoarrow::nanoarrow_pointer_release(given)
    given <<- NULL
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
      if (release) given <<- array
      if (nrow(frame)) return(frame)
      if (release) {
        nanoarrow::nanoarrow_pointer_release(array)
        given <<- NULL
      }
    }
  }
}
