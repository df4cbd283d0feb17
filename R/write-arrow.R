#' Write data as Arrow IPC stream files for an out-of-core fit
#'
#' Prepares data for [cox_fit_stream()]: keeps the used columns, drops rows
#' with missing values in them (as [stats::na.omit()] does, with a message
#' counting them), sorts the rows by decreasing time and writes them through
#' nanoarrow as an Arrow IPC stream of batches of `batch_rows` rows, with
#' columns time (float64), status (int32) and the covariates (float64).
#' Times must be finite, as [survival::coxph()] requires; `NaN` counts as
#' missing, as `NA` does.
#'
#' Each file is first written in full to a temporary file beside it (named
#' after it, starting with a dot and ending in `.partial`) and checked to be a
#' complete Arrow IPC stream; only when every file is, each is renamed over
#' its target, which on POSIX systems replaces it atomically. A write that
#' fails (a full disk, an error, an interrupt) is an error naming the file and
#' leaves every target, including any file already there, as it was, and no
#' temporary file behind. Only if a rename itself fails after all files were
#' written can the first targets be replaced and the others not; the error
#' then names those already replaced. A path ending in `.gz` or `.bz2` is
#' compressed, as by [nanoarrow::write_nanoarrow()].
#'
#' @param data A data frame (a tibble or a data.table too), or another source
#'   that [cox_fit_stream()] reads: Arrow IPC or Parquet files (or a folder of
#'   Parquet files), a query from [cox_query()], a function returning streams, a
#'   stream or an object that nanoarrow::as_nanoarrow_array_stream() reads (an
#'   arrow Table, Dataset or RecordBatchReader), or a named list of these, one
#'   per stratum. Such a source is read once and its rows sorted out of core,
#'   with memory flat in the number of rows; `time`, `status`, `covariates`,
#'   `strata`, `weights` and `offset` are then column names (`covariates` by
#'   default every other column), the file (or, with `strata` or a list, one
#'   file per stratum) holds the same batches, column types and recorded roles
#'   as that of a data frame with the same rows, ties in the order read, and
#'   the rows are checked as a fit checks them: rows with missing values are
#'   refused, not dropped. `partitions`, `cluster` and `start` need a data
#'   frame.
#' @param path The file to write, in an existing, writable folder; a file
#'   already there is replaced (unless it is read-only). With `strata`, one
#'   file per stratum is written, named after `path` with the stratum's number
#'   before the extension.
#' @param time The follow-up time: a column name of `data`, or a numeric
#'   vector with one element per row.
#' @param status The event indicator (1 or `TRUE` for an event, 0 or `FALSE`
#'   for a censored time): a column name of `data`, or a vector with one
#'   element per row, such as `lung$status == 2`.
#' @param covariates Column names of numeric or logical columns of `data`, or
#'   a numeric matrix with one row per row of `data` and column names (for
#'   instance from [stats::model.matrix()], to expand factors). By default
#'   every column of `data` not used as `time`, `status` or `strata`.
#' @param batch_rows Rows per Arrow batch.
#' @param strata Optional stratum: a column name of `data`, or a vector with
#'   one element per row.
#' @param partitions Optional number of partitions for a fit on a cluster
#'   (`cox_fit_stream(cluster = )`): the sorted rows (of each stratum) are cut
#'   into this many files of about equal size, each boundary at the first
#'   change of time after an even share, so that no tie group is split; with
#'   fewer distinct times than partitions, some files hold no rows. The files
#'   are named after `path` with `-part1`, `-part2`, ... before the extension
#'   (after the stratum's number with `strata`).
#' @param weights Optional case weights (positive, finite; as coxph()'s
#'   `weights`): a column name of `data`, or a numeric vector with one element
#'   per row. Written as a column after the covariates.
#' @param offset Optional offset added to the linear predictor (as an
#'   `offset()` term of coxph()): a column name of `data`, or a numeric vector
#'   with one element per row. Written after the weights.
#' @param cluster Optional cluster ids, whose rows [cox_fit_stream()] treats
#'   as one cluster in the robust variance (as a `cluster()` term of
#'   coxph()): a column name of `data`, or a vector with one element per
#'   row, of any atomic type. Written after the weights and offsets, as
#'   float64: numbers and logical values as they are (so files written by
#'   separate calls share clusters by value), factors as their codes, other
#'   types (such as character) as their ranks among the sorted distinct ids
#'   of this call. Rows with a missing id are dropped, as rows with other
#'   missing values.
#' @param start Optional start times of counting-process data, as in
#'   `Surv(start, time, status)`: a row is at risk for the event times in
#'   (start, time]. A column name of `data`, or a numeric vector with one
#'   element per row; each must be finite and less than its time, as
#'   [survival::Surv()] requires. Written as the last column, and each file
#'   gets a companion file beside it, named after it with `-bystart` before
#'   the extension, that holds the same rows sorted by decreasing start time:
#'   [cox_fit_stream()] reads both in step, so that rows join the risk sets
#'   by their time and leave them by their start, with memory flat in the
#'   number of rows. The file records its companion's name in its metadata;
#'   keep the two together. With `partitions`, each partition file holds the
#'   rows whose time lies in its range of times (from the first time of the
#'   next partition holding rows, excluded, to its own first time), and its
#'   companion the rows whose start lies in that range, whatever their time:
#'   a clustered fit then carries the rows still at risk across each cut
#'   with exact sums.
#' @return The path written (without its companion), or with `strata` a named list of paths, one per
#'   stratum, which [cox_fit_stream()] takes as a stratified source. With
#'   `partitions`, a list of partitions (each a path) instead of the path, or
#'   a named list of them per stratum, as `cox_fit_stream(cluster = )` takes
#'   them.
#' @examples
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   lung <- survival::lung
#'   path <- cox_write_arrow(lung, tempfile(fileext = ".arrows"),
#'                           time = "time", status = lung$status == 2,
#'                           covariates = c("age", "sex", "ph.ecog"))
#'   cox_eval_stream(path, beta = c(0, 0, 0))$loglik
#' }
#' @export
cox_write_arrow <- function(data, path, time, status, covariates,
                            batch_rows = 65536, strata = NULL,
                            partitions = NULL, weights = NULL, offset = NULL,
                            cluster = NULL, start = NULL) {
  if (missing(data)) stop("`data` is missing", call. = FALSE)
  if (!is.character(path) || length(path) != 1L || is.na(path) || path == "") {
    stop("`path` must be a single file path", call. = FALSE)
  }
  if (!dir.exists(dirname(path))) {
    stop(sprintf("`path`: folder does not exist: %s", dirname(path)),
         call. = FALSE)
  }
  if (path_extension(path) == "zip") {
    stop(sprintf("`path`: cannot write a zip file (%s); use an uncompressed, .gz or .bz2 file",
                 path), call. = FALSE)
  }
  batch_rows <- check_count(batch_rows, "batch_rows")
  if (!is.data.frame(data)) {
    return(write_arrow_source(data, path, time, status,
                              if (missing(covariates)) NULL else covariates, batch_rows,
                              strata, partitions, weights, offset, cluster, start))
  }
  if (!is.null(partitions)) partitions <- check_count(partitions, "partitions")
  n <- nrow(data)
  time_values <- data_column(data, time, "time")
  if (!is.numeric(time_values)) stop("`time` must be numeric", call. = FALSE)
  status_values <- data_column(data, status, "status")
  if (!is.numeric(status_values) && !is.logical(status_values)) {
    stop("`status` must be numeric or logical", call. = FALSE)
  }
  # NaN is a missing value, as in coxph(), not an unknown status code.
  if (is.double(status_values)) status_values[is.nan(status_values)] <- NA
  check_status_values(status_values, "`status`")
  stratum <- if (is.null(strata)) NULL else data_column(data, strata, "strata")
  weight_values <- extra_column(data, weights, "weights")
  offset_values <- extra_column(data, offset, "offset")
  cluster_values <- cluster_column(data, cluster)
  start_values <- extra_column(data, start, "start")
  if (!is.null(start_values)) start_values[is.nan(start_values)] <- NA

  if (missing(covariates)) {
    used <- c(if (is.character(time)) time, if (is.character(status)) status,
              if (is.character(strata)) strata, if (is.character(weights)) weights,
              if (is.character(offset)) offset,
              if (is.character(cluster) && length(cluster) == 1L) cluster,
              if (is.character(start)) start)
    covariates <- setdiff(names(data), used)
  }
  x <- covariate_matrix(data, covariates)

  complete <- !is.na(time_values) & !is.na(status_values) &
    stats::complete.cases(x) & (if (is.null(stratum)) TRUE else !is.na(stratum)) &
    (if (is.null(weight_values)) TRUE else !is.na(weight_values)) &
    (if (is.null(offset_values)) TRUE else !is.na(offset_values)) &
    (if (is.null(cluster_values)) TRUE else !is.na(cluster_values)) &
    (if (is.null(start_values)) TRUE else !is.na(start_values))
  if (!is.null(weight_values)) {
    bad <- complete & !(is.finite(weight_values) & weight_values > 0)
    if (any(bad)) {
      stop(sprintf("`weights` must be positive and finite, as coxph() requires; found %s in row %d",
                   format(weight_values[bad][1L]), which(bad)[1L]), call. = FALSE)
    }
  }
  if (!is.null(offset_values)) {
    bad <- complete & !is.finite(offset_values)
    if (any(bad)) {
      stop(sprintf("`offset` must be finite; found %s in row %d",
                   format(offset_values[bad][1L]), which(bad)[1L]), call. = FALSE)
    }
  }
  infinite <- complete & is.infinite(time_values)
  if (any(infinite)) {
    stop(sprintf("`time` must be finite, as coxph() requires; found %s in %d row(s) (first in row %d)",
                 format(time_values[infinite][1L]), sum(infinite), which(infinite)[1L]),
         call. = FALSE)
  }
  if (!is.null(start_values)) {
    bad <- complete & is.infinite(start_values)
    if (any(bad)) {
      stop(sprintf("`start` must be finite, as coxph() requires; found %s in %d row(s) (first in row %d)",
                   format(start_values[bad][1L]), sum(bad), which(bad)[1L]), call. = FALSE)
    }
    bad <- complete & !(start_values < time_values)
    if (any(bad)) {
      stop(sprintf("`start` must be less than `time` in every row, as Surv() requires: %d row(s) are not (first in row %d, start %s and time %s)",
                   sum(bad), which(bad)[1L], format(start_values[bad][1L]),
                   format(time_values[bad][1L])), call. = FALSE)
    }
  }
  if (!all(complete)) {
    message(sprintf("cox_write_arrow(): dropped %d row(s) with missing values",
                    sum(!complete)))
  }
  groups <- if (is.null(stratum)) list(which(complete)) else
    split(which(complete), stratum[complete], drop = TRUE)
  time_name <- if (is.character(time)) time else "time"
  status_name <- if (is.character(status)) status else "status"
  column_names <- c(time_name, status_name, colnames(x))
  roles <- c("time", "status", rep("covariate", ncol(x)))
  if (!is.null(weight_values)) {
    column_names <- c(column_names, if (is.character(weights)) weights else "(weights)")
    roles <- c(roles, "weights")
  }
  if (!is.null(offset_values)) {
    column_names <- c(column_names, if (is.character(offset)) offset else "(offset)")
    roles <- c(roles, "offset")
  }
  if (!is.null(cluster_values)) {
    column_names <- c(column_names,
                      if (is.character(cluster) && length(cluster) == 1L) cluster else "(cluster)")
    roles <- c(roles, "cluster")
  }
  if (!is.null(start_values)) {
    column_names <- c(column_names, if (is.character(start)) start else "start")
    roles <- c(roles, "start")
  }
  paths <- if (is.null(stratum)) path else
    numbered_paths(path, seq_along(groups))
  written <- vector("list", length(groups))
  targets <- character()
  # The rows of each file's companion, by decreasing start.
  leaving <- list()
  for (k in seq_along(groups)) {
    rows <- groups[[k]]
    rows <- rows[order(time_values[rows], decreasing = TRUE, method = "radix")]
    if (is.null(partitions)) {
      groups[[k]] <- list(rows)
      if (!is.null(start_values)) {
        leaving <- c(leaving, list(rows[order(start_values[rows], decreasing = TRUE,
                                              method = "radix")]))
      }
    } else {
      cuts <- partition_rows(time_values[rows], partitions)
      groups[[k]] <- lapply(cuts, function(part) rows[part])
      if (!is.null(start_values)) {
        leaving <- c(leaving, lapply(
          partition_companions(time_values[rows], start_values[rows], cuts),
          function(part) rows[part]))
      }
    }
    piece_paths <- if (is.null(partitions)) paths[k] else
      numbered_paths(paths[k], seq_along(groups[[k]]), "part")
    targets <- c(targets, piece_paths)
    written[[k]] <- if (is.null(partitions)) piece_paths else as.list(piece_paths)
  }
  pieces <- lapply(unlist(groups, recursive = FALSE), function(rows) list(rows = rows))
  if (!is.null(start_values)) {
    # Each file's rows again, sorted by decreasing start, in a companion file
    # beside it (with partitions, the rows whose start lies in the
    # partition's range of times); the two name each other in their metadata.
    companions <- companion_path(targets)
    for (q in seq_along(targets)) {
      pieces[[q]]$metadata <- list(basename(companions[q]))
      names(pieces[[q]]$metadata) <- companion_key
      pieces[[length(targets) + q]] <- list(
        rows = leaving[[q]],
        metadata = stats::setNames(list(basename(targets[q])), companion_of_key))
    }
    targets <- c(targets, companions)
  }
  check_write_targets(targets)
  write_ipc_files(function(q) {
    rows <- pieces[[q]]$rows
    extra <- list(if (!is.null(weight_values)) weight_values[rows],
                  if (!is.null(offset_values)) offset_values[rows],
                  if (!is.null(cluster_values)) cluster_values[rows],
                  if (!is.null(start_values)) start_values[rows])
    extra <- extra[!vapply(extra, is.null, logical(1))]
    columns <- x[rows, , drop = FALSE]
    # Built as a matrix: cbind() of vectors without elements makes more
    # columns than it is given.
    if (length(extra)) {
      columns <- cbind(columns, matrix(as.double(unlist(extra)), length(rows),
                                       length(extra)))
    }
    typed <- cox_typed_frame(time_values[rows], status_values[rows], columns,
                             column_names)
    # Each column's role is recorded in the schema, for cox_fit_stream().
    metadata <- c(stats::setNames(list(paste(roles, collapse = ",")), roles_key),
                  pieces[[q]]$metadata)
    schema <- nanoarrow::nanoarrow_schema_modify(
      nanoarrow::infer_nanoarrow_schema(typed), list(metadata = metadata))
    nanoarrow::basic_array_stream(cox_batches(typed, batch_rows, schema), schema,
                                  validate = FALSE)
  }, targets)
  if (is.null(stratum)) return(written[[1L]])
  stats::setNames(written, names(groups))
}

# cox_write_arrow() for a source other than a data frame (files, a query, a
# stream, an Arrow object): the columns by name, the rows sorted out of core
# (stable, as a data frame's are), then each stratum's sorted files joined
# into its target file, batch by batch, under the schema and column roles a
# data frame's file has.
write_arrow_source <- function(data, path, time, status, covariates, batch_rows, strata,
                               partitions, weights, offset, cluster, start) {
  one_source <- function(x) {
    is.character(x) || is.function(x) || inherits(x, "cox_query") || has_stream_method(x)
  }
  listed <- is.list(data) && !inherits(data, "cox_query") && !has_stream_method(data)
  known <- if (listed) length(data) && all(vapply(data, one_source, logical(1))) else
    one_source(data)
  if (!known) {
    stop(sprintf("`data` must be a data frame or another source that cox_fit_stream() reads (files, a query from cox_query(), a function returning streams, an Arrow stream or object, or a named list of these); got an object of class %s",
                 paste(class(data), collapse = "/")), call. = FALSE)
  }
  for (arg in c("partitions", "cluster", "start")) {
    if (!is.null(get(arg))) {
      stop(sprintf("`%s` can be written from a data frame only; `data` is another kind of source",
                   arg), call. = FALSE)
    }
  }
  names_only <- list(time = time, status = status, strata = strata, weights = weights,
                     offset = offset)
  for (arg in names(names_only)) {
    value <- names_only[[arg]]
    if (!is.null(value) && (!is.character(value) || length(value) != 1L)) {
      stop(sprintf("`%s` must be a column name when `data` is not a data frame", arg),
           call. = FALSE)
    }
  }
  if (!is.null(covariates) && !is.character(covariates)) {
    stop("`covariates` must be column names when `data` is not a data frame", call. = FALSE)
  }
  columns <- cox_columns(time, status, covariates, strata, weights, offset)
  sources <- cox_sources(data, batch_rows, columns)
  sorted <- lapply(sources, function(stratum) {
    if (isTRUE(stratum$sorted)) stratum else sort_stratum(stratum, batch_rows)[[1L]]
  })
  on.exit(for (stratum in sorted) unlink(stratum$store$dir, recursive = TRUE))
  # The checks a data frame's rows get (weights, offsets, finite values),
  # made by the fits' own checking pass.
  cox_sources_census(sorted)
  runs <- lapply(sorted, function(stratum) {
    vapply(stratum$streams(), `[[`, "", "path")
  })
  schema <- nanoarrow::read_nanoarrow(runs[[1L]][1L])$get_schema()
  extra <- length(columns$weights) + length(columns$offset)
  p <- length(schema$children) - 2L - extra
  roles <- paste(c("time", "status", rep("covariate", p), if (!is.null(weights)) "weights",
                   if (!is.null(offset)) "offset"), collapse = ",")
  header <- ipc_schema_bytes(schema_with_roles(schema, roles))
  targets <- if (is.null(strata) && length(runs) == 1L) path else
    numbered_paths(path, seq_along(runs))
  check_write_targets(targets)
  write_ipc_files(function(q) runs[[q]], targets, writer = function(files, con) {
    writeBin(header, con)
    for (file in files) writeBin(ipc_batch_bytes(file), con)
    writeBin(ipc_end_marker, con)
  })
  if (length(targets) == 1L && is.null(strata)) return(targets)
  stats::setNames(as.list(targets), names(sources))
}

ipc_end_marker <- as.raw(c(0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0))

# The schema message of an Arrow IPC stream with `schema`.
ipc_schema_bytes <- function(schema) {
  file <- tempfile("mirrowfen-schema-", fileext = ".arrows")
  on.exit(unlink(file))
  nanoarrow::write_nanoarrow(nanoarrow::basic_array_stream(list(), schema, validate = FALSE),
                             file)
  bytes <- readBin(file, "raw", file.size(file))
  bytes[seq_len(length(bytes) - length(ipc_end_marker))]
}

# The record batch messages of an Arrow IPC stream file written by the sort:
# its bytes after the schema message and before the end-of-stream marker.
ipc_batch_bytes <- function(path) {
  size <- file.size(path)
  bytes <- readBin(path, "raw", size)
  metadata_length <- readBin(bytes[5:8], "integer", size = 4L, endian = "little")
  from <- 8 + metadata_length
  if (!identical(bytes[1:4], ipc_end_marker[1:4]) || from > size - 8 ||
      !identical(bytes[seq.int(size - 7, size)], ipc_end_marker)) {
    stop(sprintf("internal error: %s is not an Arrow IPC stream of the sort", path),
         call. = FALSE)
  }
  bytes[seq.int(from + 1, size - 8)]
}

# Refuses, before anything is written, targets that cannot be replaced.
check_write_targets <- function(targets) {
  folders <- targets[dir.exists(targets)]
  if (length(folders)) {
    stop(sprintf("`path`: cannot write %s: it is a folder, not a file", folders[1L]),
         call. = FALSE)
  }
  folder <- dirname(targets[1L])
  if (file.access(folder, 2L) != 0L) {
    stop(sprintf("`path`: cannot write into folder %s: it is not writable", folder),
         call. = FALSE)
  }
  # A rename would replace a read-only file; its owner made it read-only to
  # keep it, so it is refused as a direct write would be.
  locked <- targets[file.exists(targets) & file.access(targets, 2L) != 0L]
  if (length(locked)) {
    stop(sprintf("`path`: cannot write %s: the file is not writable", locked[1L]),
         call. = FALSE)
  }
}

# Each file is written in full to a temporary file beside its target and checked
# to be a complete Arrow IPC stream; only when all are, they are renamed over
# their targets (a rename within a folder is atomic on POSIX). So a failed or
# interrupted write leaves every target as it was and no temporary file behind.
# Only a failing rename, after all files were written, can leave the first
# targets replaced and the others not; the error then names them.
# `make_stream(i)` returns the stream for `targets[i]`.
write_ipc_files <- function(make_stream, targets,
                            writer = nanoarrow::write_nanoarrow) {
  staged <- character()
  on.exit(unlink(staged))
  for (i in seq_along(targets)) {
    staged[i] <- tempfile(paste0(".", basename(targets[i]), "-"),
                          dirname(targets[i]), ".partial")
    stage_ipc_file(make_stream(i), staged[i], targets[i], writer)
  }
  for (i in seq_along(targets)) {
    problem <- NULL
    renamed <- withCallingHandlers(
      file.rename(staged[i], targets[i]),
      warning = function(w) {
        problem <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    if (!renamed) {
      done <- if (i > 1L) sprintf("; already replaced: %s",
                                  paste(targets[seq_len(i - 1L)], collapse = ", ")) else ""
      stop(sprintf("`path`: could not replace %s with the file written%s%s",
                   targets[i], if (is.null(problem)) "" else paste0(" (", problem, ")"),
                   done), call. = FALSE)
    }
  }
  invisible(targets)
}

# Writes `stream` into the new file `staged`, with the compression nanoarrow
# would choose for `target`, and checks the result. Any warning (a full disk
# gives only warnings) or error is an error naming `target`.
stage_ipc_file <- function(stream, staged, target,
                           writer = nanoarrow::write_nanoarrow) {
  fail <- function(why) {
    stop(sprintf("`path`: could not write %s (a file already there is left unchanged): %s",
                 target, why), call. = FALSE)
  }
  tryCatch(
    withCallingHandlers(
      write_and_close(stream, staged, target, writer),
      warning = function(w) stop(conditionMessage(w), call. = FALSE)),
    error = function(e) fail(conditionMessage(e)))
  tryCatch(check_ipc_file(staged, "written", path_extension(target)),
           error = function(e) fail(conditionMessage(e)))
  invisible(staged)
}

write_and_close <- function(stream, staged, target, writer) {
  con <- switch(path_extension(target),
                gz = gzfile(staged, "wb"),
                bz2 = bzfile(staged, "wb"),
                file(staged, "wb", raw = TRUE))
  open <- TRUE
  on.exit(if (open) suppressWarnings(close(con)))
  writer(stream, con)
  open <- FALSE
  close(con)
}

# An optional numeric column (weights, offset): NULL, a column name of
# `data`, or a vector with one element per row.
extra_column <- function(data, value, arg) {
  if (is.null(value)) return(NULL)
  values <- integer64_to_double(data_column(data, value, arg), arg)
  if (!is.numeric(values)) stop(sprintf("`%s` must be numeric", arg), call. = FALSE)
  as.double(values)
}

# Cluster ids as float64 values (NA where missing): numbers as they are,
# factors as their codes, anything else as its rank among the distinct ids.
cluster_column <- function(data, value) {
  if (is.null(value)) return(NULL)
  ids <- data_column(data, value, "cluster")
  if (!is.atomic(ids) || !is.null(dim(ids))) {
    stop("`cluster` must be a column name of `data` or a vector of ids (numbers, strings, factor levels, ...)",
         call. = FALSE)
  }
  if (inherits(ids, "integer64")) return(integer64_to_double(ids, "cluster"))
  if (is.factor(ids)) return(as.double(as.integer(ids)))
  if (is.numeric(ids) || is.logical(ids)) {
    values <- as.double(ids)
    values[is.nan(values)] <- NA
    if (any(is.infinite(values))) {
      stop(sprintf("`cluster` ids must be finite; found %s in row %d",
                   format(values[is.infinite(values)][1L]), which(is.infinite(values))[1L]),
           call. = FALSE)
    }
    return(values)
  }
  as.double(match(ids, sort(unique(ids[!is.na(ids)]))))
}

data_column <- function(data, value, arg) {
  if (is.character(value) && length(value) == 1L) {
    if (!value %in% names(data)) {
      stop(sprintf("`%s`: no column \"%s\" in `data`", arg, value), call. = FALSE)
    }
    return(data[[value]])
  }
  if (length(value) != nrow(data) || !is.null(dim(value))) {
    stop(sprintf("`%s` must be a column name of `data` or a vector with one element per row (got %d, expected %d)",
                 arg, length(value), nrow(data)), call. = FALSE)
  }
  value
}

covariate_matrix <- function(data, covariates) {
  if (is.matrix(covariates)) {
    if (!is.numeric(covariates) && !is.logical(covariates)) {
      stop("`covariates` must be a numeric matrix", call. = FALSE)
    }
    if (nrow(covariates) != nrow(data)) {
      stop(sprintf("`covariates` must have one row per row of `data` (got %d, expected %d)",
                   nrow(covariates), nrow(data)), call. = FALSE)
    }
    if (is.null(colnames(covariates)) || any(colnames(covariates) == "")) {
      stop("`covariates` must have column names", call. = FALSE)
    }
    return(covariates)
  }
  if (!is.character(covariates) || !length(covariates)) {
    stop("`covariates` must name at least one column of `data`, or be a numeric matrix",
         call. = FALSE)
  }
  unknown <- setdiff(covariates, names(data))
  if (length(unknown)) {
    stop(sprintf("`covariates`: no column %s in `data`",
                 paste0("\"", unknown, "\"", collapse = ", ")), call. = FALSE)
  }
  usable <- vapply(data[covariates], function(column) {
    (is.numeric(column) || is.logical(column)) && is.null(dim(column))
  }, logical(1))
  if (!all(usable)) {
    stop(sprintf("`covariates` must be numeric or logical columns; expand factors first (e.g. with model.matrix()): %s",
                 paste(covariates[!usable], collapse = ", ")), call. = FALSE)
  }
  x <- matrix(0, nrow(data), length(covariates),
              dimnames = list(NULL, covariates))
  for (j in seq_along(covariates)) x[, j] <- as.double(integer64_to_double(data[[covariates[j]]], covariates[j]))
  x
}

# The companion of a file of start-stop rows: its name with "-bystart"
# before the extension (which keeps the compression the extension asks for).
companion_path <- function(path) {
  vapply(path, function(one) {
    extension <- regmatches(basename(one), regexpr("\\.[^.]*$", basename(one)))
    if (!length(extension)) extension <- ""
    paste0(substr(one, 1L, nchar(one) - nchar(extension)), "-bystart", extension)
  }, character(1), USE.NAMES = FALSE)
}

numbered_paths <- function(path, numbers, prefix = "") {
  extension <- regmatches(basename(path), regexpr("\\.[^.]*$", basename(path)))
  if (!length(extension)) extension <- ""
  stem <- substr(path, 1L, nchar(path) - nchar(extension))
  sprintf("%s-%s%d%s", stem, prefix, numbers, extension)
}
