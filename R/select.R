# Column selection: which columns of a source play which role. A selection
# is NULL (time, status and covariates by position, weights and offset as
# the schema's metadata records them) or list(time =, status =, covariates
# =, strata =, weights =, offset =) of column names, where `covariates` NULL
# means every column but the time, status, weight, offset and stratum ones,
# and `strata`, `weights` and `offset` may be NULL. Every source kind takes it
# from cox_sources() / cox_source_one() and hands out streams whose columns
# are time, status, the covariates, the weights and the offset, in that
# order, with those roles in the schema's metadata (selection_roles()), then
# the stratum column when `strata` is set (such a source is always split and
# sorted by sort_stratum(), which takes the last column as the stratum).

cox_columns <- function(time = NULL, status = NULL, covariates = NULL,
                        strata = NULL, weights = NULL, offset = NULL) {
  if (is.null(time) && is.null(status) && is.null(covariates) && is.null(strata) &&
      is.null(weights) && is.null(offset)) {
    return(NULL)
  }
  one_name <- function(value, arg) {
    if (!is.character(value) || length(value) != 1L || is.na(value) || value == "") {
      stop(sprintf("`%s` must be a single column name", arg), call. = FALSE)
    }
    value
  }
  if (is.null(time) || is.null(status)) {
    stop("selecting columns by name needs both `time` and `status` (column names)",
         call. = FALSE)
  }
  time <- one_name(time, "time")
  status <- one_name(status, "status")
  if (!is.null(strata)) strata <- one_name(strata, "strata")
  if (!is.null(weights)) weights <- one_name(weights, "weights")
  if (!is.null(offset)) offset <- one_name(offset, "offset")
  if (!is.null(covariates)) {
    if (!is.character(covariates) || !length(covariates) || anyNA(covariates) ||
        any(covariates == "")) {
      stop("`covariates` must be a character vector of column names", call. = FALSE)
    }
    if (anyDuplicated(covariates)) {
      stop(sprintf("`covariates` names column \"%s\" twice",
                   covariates[anyDuplicated(covariates)]), call. = FALSE)
    }
  }
  used <- c(time, status, covariates, weights, offset, strata)
  if (anyDuplicated(used)) {
    stop(sprintf("column \"%s\" is given more than one role among `time`, `status`, `covariates`, `weights`, `offset` and `strata`",
                 used[anyDuplicated(used)]), call. = FALSE)
  }
  list(time = time, status = status, covariates = covariates, strata = strata,
       weights = weights, offset = offset)
}

# The roles of the selected columns `wanted` (from selected_names()), to be
# recorded in the schema's metadata under `roles_key` so that the passes take
# the weight and offset columns as such; NULL without them, where positions
# say it all.
selection_roles <- function(columns, wanted) {
  if (is.null(columns$weights) && is.null(columns$offset)) return(NULL)
  p <- sum(!wanted %in% c(columns$time, columns$status, columns$weights, columns$offset,
                          columns$strata))
  paste(c("time", "status", rep("covariate", p), if (!is.null(columns$weights)) "weights",
          if (!is.null(columns$offset)) "offset"), collapse = ",")
}

# `schema` with the metadata recording `roles` (none when NULL).
schema_with_roles <- function(schema, roles) {
  metadata <- if (is.null(roles)) list() else stats::setNames(list(roles), roles_key)
  nanoarrow::nanoarrow_schema_modify(schema, list(metadata = metadata))
}

# The names of the columns to take from a source with column names
# `available`, in the canonical order (time, status, covariates, weights,
# offset, then the stratum column if any); refuses a missing one, naming it
# and `label`.
selected_names <- function(columns, available, label) {
  covariates <- columns$covariates
  if (is.null(covariates)) {
    covariates <- setdiff(available, c(columns$time, columns$status, columns$strata,
                                       columns$weights, columns$offset))
    if (!length(covariates)) {
      stop(sprintf("%s has no column besides the time, status, weight, offset and stratum ones to use as a covariate",
                   label), call. = FALSE)
    }
  }
  wanted <- c(columns$time, columns$status, covariates, columns$weights, columns$offset,
              columns$strata)
  missing_names <- setdiff(wanted, available)
  if (length(missing_names)) {
    stop(sprintf("%s has no column %s (its columns: %s)", label,
                 paste0("\"", missing_names, "\"", collapse = ", "),
                 paste(available, collapse = ", ")), call. = FALSE)
  }
  # A name that several columns carry does not say which one to read.
  ambiguous <- intersect(wanted, available[duplicated(available)])
  if (length(ambiguous)) {
    stop(sprintf("%s has %d columns named \"%s\": a column chosen by name must be the only one with its name",
                 label, sum(available == ambiguous[1L]), ambiguous[1L]), call. = FALSE)
  }
  wanted
}

# Start-stop rows are read in step with their companion file, as the schema's
# metadata records them; a selection drops the recorded roles and would fit
# them as rows without a start time, so it refuses them.
check_selectable <- function(metadata, label) {
  roles <- metadata[[roles_key]]
  start <- !is.null(roles) && "start" %in% strsplit(as.character(roles), ",", fixed = TRUE)[[1L]]
  if (start || !is.null(metadata[[companion_key]]) || !is.null(metadata[[companion_of_key]])) {
    stop(sprintf("%s holds start-stop rows (as cox_write_arrow(start = ) writes them, with a companion file), which are read with the columns their metadata records: leave out `time`, `status`, `covariates` and `strata`",
                 label), call. = FALSE)
  }
}

# The columns of a data frame source as the selection names them, in the
# canonical order; the stratum column is left out (see frame_strata()).
select_frame <- function(data, columns, label) {
  if (is.null(columns)) return(data)
  wanted <- selected_names(columns, names(data), label)
  if (!is.null(columns$strata)) wanted <- wanted[-length(wanted)]
  as.data.frame(data)[wanted]
}

# A data frame with a stratum column, split into one data frame per stratum
# (named by the stratum's value, in sorted order) without that column.
frame_strata <- function(data, columns, label) {
  selected_names(columns, names(data), label)
  stratum <- data[[columns$strata]]
  if (!is.null(dim(stratum)) || is.list(stratum)) {
    stop(sprintf("%s: the stratum column \"%s\" must be a plain vector", label,
                 columns$strata), call. = FALSE)
  }
  keep <- !is.na(stratum)
  if (!all(keep)) {
    message(sprintf("%s: dropped %d row(s) with a missing stratum", label, sum(!keep)))
  }
  data <- as.data.frame(data)[keep, , drop = FALSE]
  split(select_frame(data, columns, label), stratum[keep], drop = TRUE)
}

# Makes every stream of a stratum give the selected columns in the canonical
# order. Files that the native reader opens take the selection themselves:
# the names are resolved once per file and the reader hands out only those
# columns, so that the passes read them as they read a plain file. Other
# streams become readers of one-batch streams whose arrays hold the chosen
# children of the original batches (no buffer is copied). Either way the
# schema's recorded roles are replaced by the selection's. A stratum column
# stays, last, for the sort that splits the source by it.
select_stratum <- function(stratum, columns) {
  if (is.null(columns)) return(stratum)
  streams <- stratum$streams
  stratum$streams <- function() {
    lapply(streams(), function(entry) {
      open <- entry$open
      entry$open <- if (isTRUE(entry$native)) {
        function() open(columns)
      } else {
        function() select_reader(open(), columns, entry$label)
      }
      entry
    })
  }
  stratum
}

select_reader <- function(stream, columns, label) {
  if (is.function(stream)) {
    stop(sprintf("%s: internal error: a selection over a selection", label), call. = FALSE)
  }
  schema <- stream$get_schema()
  check_selectable(schema$metadata, label)
  available <- names(schema$children)
  wanted <- selected_names(columns, available, label)
  index <- match(wanted, available)
  out_schema <- schema_with_roles(
    nanoarrow::nanoarrow_schema_modify(schema, list(children = schema$children[index])),
    selection_roles(columns, wanted))
  batch_reader(stream, out_schema, function(array) {
    nanoarrow::nanoarrow_array_modify(array, list(children = array$children[index]),
                                      validate = FALSE)
  })
}

# A reader of one-batch streams over `stream`'s batches, each passed through
# `reshape` and given `schema` (one empty stream when there are none); NULL
# at the end.
batch_reader <- function(stream, schema, reshape = identity) {
  first <- TRUE
  function() {
    array <- stream$get_next()
    if (is.null(array)) {
      if (!first) return(NULL)
      first <<- FALSE
      return(nanoarrow::basic_array_stream(list(), schema, validate = FALSE))
    }
    first <<- FALSE
    shaped <- reshape(array)
    # The stream's schema must be the array's own, or the stream converts it.
    nanoarrow::nanoarrow_array_set_schema(shaped, schema, validate = FALSE)
    nanoarrow::basic_array_stream(list(shaped), schema, validate = FALSE)
  }
}

# The columns a model formula names: Surv(time, status) ~ x1 + x2 +
# strata(site), plain column names only.
formula_columns <- function(formula) {
  if (length(formula) != 3L) {
    stop("`formula` must have a response, as in Surv(time, status) ~ x1 + x2",
         call. = FALSE)
  }
  lhs <- formula[[2L]]
  plain <- function(e) is.name(e)
  if (!is.call(lhs) || !identical(deparse(lhs[[1L]]), "Surv") && 
      !identical(deparse(lhs[[1L]]), "survival::Surv")) {
    stop(sprintf("`formula`: the response must be Surv(time, status); got %s",
                 deparse1(lhs)), call. = FALSE)
  }
  if (length(lhs) != 3L || !is.null(names(lhs)) && any(names(lhs)[-1L] != "") ||
      !plain(lhs[[2L]]) || !plain(lhs[[3L]])) {
    stop(sprintf("`formula`: the response must be Surv(time, status) with two plain column names; got %s",
                 deparse1(lhs)), call. = FALSE)
  }
  terms <- list()
  collect <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      collect(e[[2L]])
      collect(e[[3L]])
    } else {
      terms[[length(terms) + 1L]] <<- e
    }
  }
  collect(formula[[3L]])
  covariates <- character()
  strata <- NULL
  for (term in terms) {
    if (identical(term, as.name("."))) {
      stop("`formula`: `.` cannot stand for the other columns of a stream; name the covariates",
           call. = FALSE)
    }
    if (plain(term)) {
      covariates <- c(covariates, as.character(term))
    } else if (is.call(term) && identical(term[[1L]], as.name("strata")) &&
               length(term) == 2L && plain(term[[2L]]) && is.null(strata)) {
      strata <- as.character(term[[2L]])
    } else {
      stop(sprintf("`formula`: term %s is not a plain column name (or one strata(column)); streamed fits take columns as they are, so transform them when writing the data",
                   deparse1(term)), call. = FALSE)
    }
  }
  if (!length(covariates)) {
    stop("`formula` must name at least one covariate", call. = FALSE)
  }
  cox_columns(as.character(lhs[[2L]]), as.character(lhs[[3L]]), covariates, strata)
}

# Calls `fun` again for a call whose first argument is a formula: the data
# source is the next unnamed argument, the formula gives the columns.
formula_call <- function(call, env, fun) {
  args <- as.list(call)[-1L]
  arg_names <- names(args)
  if (is.null(arg_names)) arg_names <- rep("", length(args))
  unnamed <- which(arg_names == "")
  at_formula <- if ("source" %in% arg_names) which(arg_names == "source") else unnamed[1L]
  formula <- eval(args[[at_formula]], env)
  rest <- setdiff(unnamed, at_formula)
  if (!length(rest)) {
    stop("with a formula, give the data source as the second argument, as in cox_fit_stream(Surv(time, status) ~ x, source)",
         call. = FALSE)
  }
  at_source <- rest[1L]
  if (length(rest) > 1L) {
    stop("with a formula, every argument after the data source must be named",
         call. = FALSE)
  }
  taken <- c("time", "status", "covariates", "strata")
  clash <- intersect(arg_names, taken)
  if (length(clash)) {
    stop(sprintf("with a formula, the formula names the columns: leave out `%s`", clash[1L]),
         call. = FALSE)
  }
  columns <- formula_columns(formula)
  values <- lapply(args[-c(at_formula, at_source)], eval, envir = env)
  values <- c(list(source = eval(args[[at_source]], env)), values,
              Filter(Negate(is.null), columns))
  result <- do.call(fun, values)
  if (inherits(result, "cox_fit")) result$call <- call
  result
}
