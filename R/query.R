#' A database query as a stream source
#'
#' Makes a source for [cox_fit_stream()] and [cox_eval_stream()] out of a
#' query on a database connection, so that the rows stay in the database and
#' are read again, batch by batch, on every pass. The database does the
#' ordering and the column choice on every pass: the query runs as
#' `SELECT <time>, <status>, <covariates> FROM (<sql>) AS q ORDER BY <time> DESC`,
#' with every column name quoted by the connection, so that a column name
#' cannot change the statement. Filtering, joins and derived columns belong in
#' `sql`, which runs as given.
#'
#' The columns are taken by name: a query source needs the `time`, `status`
#' and `covariates` arguments of [cox_fit_stream()]. Time and covariate
#' columns must be integer, floating-point or boolean; status holds 0
#' (censored) and 1 (an event), or booleans. A row with a missing (`NULL`)
#' value is refused: filter such rows out in `sql`.
#'
#' With `strata = "site"`, the stratum values are first read with
#' `SELECT DISTINCT`, then each pass runs one query per stratum, with the
#' value bound as a query parameter (`?` when `sql` has `?` placeholders for
#' `params`, else `$k` after the user's own parameters, which SQLite,
#' PostgreSQL and DuckDB accept), so the database reads the
#' rows of one stratum at a time (each pass runs the query once per stratum).
#' The strata come in the database's order of the
#' values and are named as `survival::coxph()` names them: the value for a
#' text column, `site=value` for a numeric one. A `NULL` stratum value is
#' refused.
#'
#' ADBC connections ([adbcdrivermanager::adbc_connection_init()], e.g. with
#' the adbcsqlite or adbcpostgresql drivers) stream Arrow batches straight to
#' the native reader; DBI connections ([DBI::dbConnect()]) are read with
#' [DBI::dbSendQuery()] and [DBI::dbFetch()] in chunks of `batch_rows` rows.
#' Memory stays flat in the number of rows either way. The connection must
#' stay open while the fit reads it, and for the methods that read a fit's
#' source again ([survival::survfit()], [survival::concordance()],
#' [cox_residuals_stream()]), which run the query once more and refuse rows
#' that differ from those of the fit.
#'
#' @param con An open ADBC connection (from
#'   [adbcdrivermanager::adbc_connection_init()]) or DBI connection (from
#'   [DBI::dbConnect()]).
#' @param sql A single SQL query (a `SELECT` statement) whose result holds
#'   the model's columns. A trailing semicolon is dropped.
#' @param params Optional values for the placeholders of `sql`, in order: an
#'   unnamed list (or vector) of single values, bound by the database, never
#'   pasted into the statement.
#' @return An object of class `"cox_query"`, to pass as `source`.
#' @seealso [cox_fit_stream()]
#' @examples
#' if (requireNamespace("DBI", quietly = TRUE) &&
#'     requireNamespace("RSQLite", quietly = TRUE)) {
#'   con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   lung <- survival::lung
#'   lung$status <- as.integer(lung$status == 2)
#'   DBI::dbWriteTable(con, "lung", lung)
#'   source <- cox_query(con, 'SELECT * FROM lung WHERE "ph.ecog" IS NOT NULL AND age > ?',
#'                       params = list(40))
#'   cox_fit_stream(source, time = "time", status = "status",
#'                  covariates = c("age", "ph.ecog"), strata = "sex")
#'   DBI::dbDisconnect(con)
#' }
#' @export
cox_query <- function(con, sql, params = NULL) {
  if (missing(con)) stop("`con` is missing", call. = FALSE)
  kind <- query_connection_kind(con)
  if (missing(sql)) stop("`sql` is missing", call. = FALSE)
  if (!is.character(sql) || length(sql) != 1L || is.na(sql) || !nzchar(trimws(sql))) {
    stop("`sql` must be a single, non-empty string of SQL", call. = FALSE)
  }
  # The query becomes a sub-query, where a closing semicolon is a syntax error.
  sql <- sub("[[:space:];]+$", "", sql)
  structure(list(con = con, sql = sql, params = check_query_params(params), kind = kind),
            class = "cox_query")
}

#' @export
print.cox_query <- function(x, ...) {
  cat(sprintf("<cox_query on a%s connection>\n",
              if (x$kind == "adbc") "n ADBC" else " DBI"))
  cat(x$sql, "\n", sep = "")
  if (length(x$params)) cat(sprintf("with %d parameter(s)\n", length(x$params)))
  invisible(x)
}

query_connection_kind <- function(con) {
  if (inherits(con, "adbc_connection")) {
    if (!requireNamespace("adbcdrivermanager", quietly = TRUE)) {
      stop("`con` is an ADBC connection, which needs the adbcdrivermanager package",
           call. = FALSE)
    }
    if (!adbcdrivermanager::adbc_xptr_is_valid(con)) {
      stop("`con` is an ADBC connection that was released", call. = FALSE)
    }
    return("adbc")
  }
  if (isS4(con) && methods::is(con, "DBIConnection")) {
    if (!requireNamespace("DBI", quietly = TRUE)) {
      stop("`con` is a DBI connection, which needs the DBI package", call. = FALSE)
    }
    if (!DBI::dbIsValid(con)) {
      stop("`con` is a DBI connection that is closed or no longer valid", call. = FALSE)
    }
    return("dbi")
  }
  stop(sprintf("`con` must be an ADBC connection (adbcdrivermanager::adbc_connection_init()) or a DBI connection (DBI::dbConnect()); got an object of class %s",
               paste(class(con), collapse = "/")), call. = FALSE)
}

check_query_params <- function(params) {
  if (is.null(params)) return(list())
  if (is.atomic(params) && is.null(dim(params))) params <- as.list(params)
  single <- function(value) is.atomic(value) && length(value) == 1L && is.null(dim(value))
  valid <- is.list(params) && !is.data.frame(params) &&
    (is.null(names(params)) || !any(nzchar(names(params)))) &&
    all(vapply(params, single, logical(1)))
  if (!valid) {
    stop("`params` must be an unnamed list (or vector) of single values, one per placeholder of `sql`",
         call. = FALSE)
  }
  unname(params)
}

# The strata of a query source: one, or one per value of the strata column
# (a list of class "cox_strata", named as coxph names strata).
query_source <- function(query, label, columns, batch_rows) {
  excerpt <- gsub("[[:space:]]+", " ", query$sql)
  if (nchar(excerpt) > 60L) excerpt <- paste0(substr(excerpt, 1L, 57L), "...")
  label <- sprintf("%s (query \"%s\")", label, excerpt)
  if (is.null(columns) || is.null(columns$time) || is.null(columns$status) ||
      !length(columns$covariates)) {
    stop(sprintf("%s: a query source takes its columns by name: give `time`, `status` and `covariates` (columns of the query's result)",
                 label), call. = FALSE)
  }
  quote <- function(name) query_quote(query, name, label)
  selected <- c(columns$time, columns$status, columns$covariates, columns$weights,
                columns$offset)
  roles <- selection_roles(columns, selected)
  select <- sprintf("SELECT %s FROM (%s) AS q",
                    paste(vapply(selected, quote, ""), collapse = ", "), query$sql)
  order <- sprintf("ORDER BY %s DESC", quote(columns$time))
  if (is.null(columns$strata)) {
    return(query_stratum(query, paste(select, order), query$params, label,
                         batch_rows, selected, roles))
  }
  strata_column <- quote(columns$strata)
  values <- query_collect(query, sprintf("SELECT DISTINCT %s FROM (%s) AS q ORDER BY %s",
                                         strata_column, query$sql, strata_column),
                          label)
  check_result_columns(names(values), columns$strata, label)
  values <- values[[1L]]
  if (!length(values)) stop(sprintf("%s has no rows", label), call. = FALSE)
  if (anyNA(values)) {
    stop(sprintf("%s: the strata column `%s` holds NULL values: leave those rows out in the query",
                 label, columns$strata), call. = FALSE)
  }
  values <- integer64_to_double(values, columns$strata)
  names <- make.unique(strata_labels(columns$strata, as.character(values),
                                     is.character(values)))
  # Drivers refuse a statement that mixes placeholder styles: follow the
  # user's `?` where their parameters use it, else number it.
  placeholder <- if (length(query$params) && grepl("?", query$sql, fixed = TRUE)) {
    "?"
  } else {
    sprintf("$%d", length(query$params) + 1L)
  }
  sql <- paste(select, "WHERE", strata_column, "=", placeholder, order)
  strata <- lapply(seq_along(values), function(k) {
    query_stratum(query, sql, c(query$params, list(values[[k]])),
                  sprintf("%s, stratum %s", label, names[k]), batch_rows, selected, roles)
  })
  structure(stats::setNames(strata, names), class = "cox_strata")
}

query_quote <- function(query, name, label) {
  quoted <- tryCatch(
    if (query$kind == "adbc") {
      adbcdrivermanager::adbc_connection_quote_identifier(query$con, name)
    } else {
      as.character(DBI::dbQuoteIdentifier(query$con, name))
    },
    error = function(e) {
      stop(sprintf("%s: the connection could not quote the column name `%s`: %s",
                   label, name, conditionMessage(e)), call. = FALSE)
    })
  as.character(quoted)
}

# `roles` (see selection_roles()) marks the weight and offset columns.
query_stratum <- function(query, sql, params, label, batch_rows, selected, roles = NULL) {
  entry <- list(label = label, verify = NULL, open = function() {
    if (query$kind == "adbc") {
      stream <- adbc_query_stream(query$con, sql, params, label, selected)
      if (is.null(roles)) return(stream)
      # The driver's schema does not say which columns are weights and
      # offsets; the batches are relabelled, not copied.
      relabel_reader(stream, roles)
    } else {
      dbi_query_reader(query$con, sql, params, label, batch_rows, selected, roles)
    }
  })
  list(label = label, count = 1, streams = function() list(entry))
}

# A reader of one-batch streams over `stream`'s batches, under its schema
# with `roles` recorded.
relabel_reader <- function(stream, roles) {
  batch_reader(stream, schema_with_roles(stream$get_schema(), roles))
}

query_failed <- function(label, e) {
  stop(sprintf("%s: the query failed: %s", label, conditionMessage(e)), call. = FALSE)
}

# An ADBC query's result as the driver's own Arrow stream, which the native
# reader consumes batch by batch; releasing the stream releases the statement,
# and a statement that gave no stream is released here.
adbc_query_stream <- function(con, sql, params, label, selected = NULL) {
  statement <- tryCatch(adbcdrivermanager::adbc_statement_init(con),
                        error = function(e) query_failed(label, e))
  stream <- nanoarrow::nanoarrow_allocate_array_stream()
  tryCatch({
    adbcdrivermanager::adbc_statement_set_sql_query(statement, sql)
    if (length(params)) {
      adbcdrivermanager::adbc_statement_bind(
        statement, as.data.frame(stats::setNames(params, paste0("p", seq_along(params))),
                                 stringsAsFactors = FALSE))
    }
    adbcdrivermanager::adbc_statement_execute_query(statement, stream,
                                                    stream_join_parent = TRUE)
  }, error = function(e) {
    adbcdrivermanager::adbc_statement_release(statement)
    query_failed(label, e)
  })
  if (!is.null(selected)) {
    found <- tryCatch(names(stream$get_schema()$children), error = function(e) {
      nanoarrow::nanoarrow_pointer_release(stream)
      query_failed(label, e)
    })
    tryCatch(check_result_columns(found, selected, label),
             error = function(e) {
               nanoarrow::nanoarrow_pointer_release(stream)
               stop(e)
             })
  }
  stream
}

# SQLite reads a double-quoted name that is no column as a string literal,
# so a misspelt column shows as a result column of another name.
check_result_columns <- function(found, selected, label) {
  if (!identical(as.character(found), as.character(selected))) {
    missing_columns <- setdiff(selected, found)
    stop(sprintf("%s: the query's result has no column%s %s",
                 label, if (length(missing_columns) == 1L) "" else "s",
                 paste0("`", if (length(missing_columns)) missing_columns else selected, "`",
                        collapse = ", ")), call. = FALSE)
  }
}

# A DBI query's result in chunks of `batch_rows` rows, each made an Arrow
# batch with the column types of a data frame source (time and covariates
# float64; status float64 too, so that chunks agree whatever type the driver
# guessed for each, and values other than 0 and 1 are refused, not cut).
dbi_query_reader <- function(con, sql, params, label, batch_rows, selected, roles = NULL) {
  result <- tryCatch(
    if (length(params)) DBI::dbSendQuery(con, sql, params = params) else DBI::dbSendQuery(con, sql),
    error = function(e) query_failed(label, e))
  first <- TRUE
  open <- TRUE
  close <- function() {
    if (open) {
      open <<- FALSE
      try(DBI::dbClearResult(result), silent = TRUE)
    }
  }
  next_stream <- function() {
    if (!open || (!first && DBI::dbHasCompleted(result))) return(NULL)
    chunk <- tryCatch(DBI::dbFetch(result, n = batch_rows),
                      error = function(e) query_failed(label, e))
    if (!first && !nrow(chunk)) return(NULL)
    first <<- FALSE
    typed <- query_typed_chunk(chunk, selected, label)
    schema <- schema_with_roles(nanoarrow::infer_nanoarrow_schema(typed), roles)
    nanoarrow::basic_array_stream(list(nanoarrow::as_nanoarrow_array(typed, schema = schema)),
                                  schema, validate = FALSE)
  }
  structure(list(next_stream = next_stream, close = close), class = "cox_stream_reader")
}

query_typed_chunk <- function(chunk, selected, label) {
  check_result_columns(names(chunk), selected, label)
  typed <- vector("list", length(selected))
  for (j in seq_along(selected)) {
    column <- integer64_to_double(chunk[[j]], selected[j])
    if (!(is.numeric(column) || is.logical(column)) || !is.null(dim(column))) {
      stop(sprintf("%s: column `%s` has type %s; only integer, floating-point and boolean columns can be read",
                   label, selected[j], paste(class(column), collapse = "/")),
           call. = FALSE)
    }
    typed[[j]] <- as.double(column)
  }
  names(typed) <- selected
  structure(typed, class = "data.frame", row.names = c(NA_integer_, -nrow(chunk)))
}

# A small query's whole result as a data frame (the strata values).
query_collect <- function(query, sql, label) {
  if (query$kind == "adbc") {
    stream <- adbc_query_stream(query$con, sql, query$params, label)
    on.exit(nanoarrow::nanoarrow_pointer_release(stream))
    tryCatch(as.data.frame(stream), error = function(e) query_failed(label, e))
  } else {
    tryCatch(
      if (length(query$params)) {
        DBI::dbGetQuery(query$con, sql, params = query$params)
      } else {
        DBI::dbGetQuery(query$con, sql)
      },
      error = function(e) query_failed(label, e))
  }
}
