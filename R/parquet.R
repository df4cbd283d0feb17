# Parquet files as a source, read through the nanoparquet package: one file
# at a time, only the selected columns, handed to the passes in batches of
# `batch_rows` rows. nanoparquet reads whole columns of a file, so memory
# follows the largest file rather than the whole source: large data belong
# in a folder of several files.

# Whether `source` names Parquet data: files ending in .parquet, or a single
# folder holding some.
is_parquet_source <- function(source) {
  if (!is.character(source) || !length(source) || anyNA(source)) return(FALSE)
  if (length(source) == 1L && dir.exists(source)) {
    return(length(list.files(source, pattern = "\\.parquet$", ignore.case = TRUE)) > 0L)
  }
  all(grepl("\\.parquet$", source, ignore.case = TRUE))
}

parquet_source <- function(paths, label, columns, batch_rows) {
  if (!requireNamespace("nanoparquet", quietly = TRUE)) {
    stop(sprintf("%s: reading Parquet files needs the nanoparquet package; install it with install.packages(\"nanoparquet\")",
                 label), call. = FALSE)
  }
  if (length(paths) == 1L && dir.exists(paths)) {
    paths <- sort(list.files(paths, pattern = "\\.parquet$", ignore.case = TRUE,
                             full.names = TRUE))
  }
  missing_files <- paths[!file.exists(paths)]
  if (length(missing_files)) {
    stop(sprintf("%s: file not found: %s", label, paste(missing_files, collapse = ", ")),
         call. = FALSE)
  }
  entries <- lapply(normalizePath(paths), function(path) {
    file_label <- sprintf("%s: Parquet file %s", label, path)
    list(label = file_label,
         verify = function() parquet_names(path, file_label),
         open = function() parquet_reader(path, file_label, columns, batch_rows))
  })
  list(label = label, count = length(entries), streams = function() entries)
}

# The column names of a Parquet file, or an error naming it.
parquet_names <- function(path, label) {
  if (!file.exists(path)) {
    stop(sprintf("%s: file not found (it was there when the source was first read)", label),
         call. = FALSE)
  }
  schema <- tryCatch(nanoparquet::read_parquet_schema(path), error = function(e) {
    stop(sprintf("%s cannot be read as Parquet: %s", label, conditionMessage(e)),
         call. = FALSE)
  })
  # The first row is the root of the schema, the others its columns.
  schema$name[-1L]
}

# A reader of one-batch streams over one Parquet file: its selected columns
# (all of them, by position, without a selection) are read at once, checked
# to be numeric, then cut into batches.
parquet_reader <- function(path, label, columns, batch_rows) {
  available <- parquet_names(path, label)
  wanted <- if (is.null(columns)) available else selected_names(columns, available, label)
  data <- tryCatch(
    nanoparquet::read_parquet(path, col_select = wanted,
                              options = nanoparquet::parquet_options(class = character())),
    error = function(e) {
      stop(sprintf("%s cannot be read as Parquet: %s", label, conditionMessage(e)),
           call. = FALSE)
    })
  data <- as.data.frame(data)
  model_columns <- if (is.null(columns$strata)) names(data) else wanted[-length(wanted)]
  for (name in model_columns) {
    column <- data[[name]]
    if (is.logical(column)) column <- as.integer(column)
    if (!is.numeric(column) || !is.null(dim(column))) {
      stop(sprintf("%s: column \"%s\" must be numeric or logical (it is %s)", label, name,
                   paste(class(column), collapse = "/")), call. = FALSE)
    }
    data[[name]] <- column
  }
  if (!is.null(columns$strata)) data[[columns$strata]] <- stratum_values(data[[columns$strata]])
  n <- nrow(data)
  schema <- nanoarrow::infer_nanoarrow_schema(data)
  starts <- seq(1L, max(n, 1L), by = batch_rows)
  k <- 0L
  function() {
    k <<- k + 1L
    if (k > length(starts)) return(NULL)
    rows <- seq.int(starts[k], length.out = min(batch_rows, max(n - starts[k] + 1L, 0L)))
    batch <- nanoarrow::as_nanoarrow_array(data[rows, , drop = FALSE], schema = schema)
    nanoarrow::basic_array_stream(list(batch), schema, validate = FALSE)
  }
}

# A stratum column as plain values: factors by their labels.
stratum_values <- function(values) {
  if (is.factor(values)) as.character(values) else values
}
