#' Write data as Arrow IPC stream files for an out-of-core fit
#'
#' Prepares data for [cox_fit_stream()]: keeps the used columns, drops rows
#' with missing values in them (as [stats::na.omit()] does, with a message
#' counting them), sorts the rows by decreasing time and writes them through
#' nanoarrow as an Arrow IPC stream of batches of `batch_rows` rows, with
#' columns time (float64), status (int32) and the covariates (float64).
#'
#' @param data A data frame.
#' @param path The file to write. With `strata`, one file per stratum is
#'   written, named after `path` with the stratum's number before the
#'   extension.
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
#' @return The path written, or with `strata` a named list of paths, one per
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
                            partitions = NULL) {
  if (!is.data.frame(data)) stop("`data` must be a data frame", call. = FALSE)
  if (!is.character(path) || length(path) != 1L || is.na(path) || path == "") {
    stop("`path` must be a single file path", call. = FALSE)
  }
  if (!dir.exists(dirname(path))) {
    stop(sprintf("`path`: folder does not exist: %s", dirname(path)),
         call. = FALSE)
  }
  batch_rows <- check_count(batch_rows, "batch_rows")
  if (!is.null(partitions)) partitions <- check_count(partitions, "partitions")
  n <- nrow(data)
  time_values <- data_column(data, time, "time")
  if (!is.numeric(time_values)) stop("`time` must be numeric", call. = FALSE)
  status_values <- data_column(data, status, "status")
  if (!is.numeric(status_values) && !is.logical(status_values)) {
    stop("`status` must be numeric or logical", call. = FALSE)
  }
  check_status_values(status_values, "`status`")
  stratum <- if (is.null(strata)) NULL else data_column(data, strata, "strata")

  if (missing(covariates)) {
    used <- c(if (is.character(time)) time, if (is.character(status)) status,
              if (is.character(strata)) strata)
    covariates <- setdiff(names(data), used)
  }
  x <- covariate_matrix(data, covariates)

  complete <- !is.na(time_values) & !is.na(status_values) &
    stats::complete.cases(x) & (if (is.null(stratum)) TRUE else !is.na(stratum))
  if (!all(complete)) {
    message(sprintf("cox_write_arrow(): dropped %d row(s) with missing values",
                    sum(!complete)))
  }
  groups <- if (is.null(stratum)) list(which(complete)) else
    split(which(complete), stratum[complete], drop = TRUE)
  time_name <- if (is.character(time)) time else "time"
  status_name <- if (is.character(status)) status else "status"
  column_names <- c(time_name, status_name, colnames(x))
  paths <- if (is.null(stratum)) path else
    numbered_paths(path, seq_along(groups))
  written <- vector("list", length(groups))

  for (k in seq_along(groups)) {
    rows <- groups[[k]]
    rows <- rows[order(time_values[rows], decreasing = TRUE, method = "radix")]
    pieces <- if (is.null(partitions)) list(rows) else
      lapply(partition_rows(time_values[rows], partitions),
             function(part) rows[part])
    piece_paths <- if (is.null(partitions)) paths[k] else
      numbered_paths(paths[k], seq_along(pieces), "part")
    for (q in seq_along(pieces)) {
      typed <- cox_typed_frame(time_values[pieces[[q]]],
                               status_values[pieces[[q]]],
                               x[pieces[[q]], , drop = FALSE], column_names)
      stream <- nanoarrow::basic_array_stream(
        cox_batches(typed, batch_rows),
        nanoarrow::infer_nanoarrow_schema(typed), validate = FALSE)
      nanoarrow::write_nanoarrow(stream, piece_paths[q])
    }
    written[[k]] <- if (is.null(partitions)) piece_paths else as.list(piece_paths)
  }
  if (is.null(stratum)) return(written[[1L]])
  stats::setNames(written, names(groups))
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

numbered_paths <- function(path, numbers, prefix = "") {
  extension <- regmatches(basename(path), regexpr("\\.[^.]*$", basename(path)))
  if (!length(extension)) extension <- ""
  stem <- substr(path, 1L, nchar(path) - nchar(extension))
  sprintf("%s-%s%d%s", stem, prefix, numbers, extension)
}
