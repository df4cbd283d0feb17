# Parquet files as a source: one file at a time and one row group at a
# time, only the selected columns, decoded natively (src/parquet_read.h) when
# the columns and pages allow, else through the nanoparquet package and
# handed to the passes in batches of `batch_rows` rows. Memory follows the
# largest row group, whatever the number of rows.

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
    # The footer is parsed once, and again only if the file changes.
    layout <- NULL
    seen <- NULL
    layout_now <- function() {
      now <- file.info(path)[c("size", "mtime")]
      if (is.na(now$size)) {
        stop(sprintf("%s: file not found (it was there when the source was first read)",
                     file_label), call. = FALSE)
      }
      if (is.null(layout) || !identical(now, seen)) {
        layout <<- parquet_layout(path, file_label)
        seen <<- now
      }
      layout
    }
    copy <- parquet_copy_store()
    list(label = file_label,
         verify = function() invisible(layout_now()),
         # Files the native reader takes are decoded on every pass. Others
         # cost far more to decode through nanoparquet than Arrow IPC to
         # read, so the first whole pass also writes what it reads to a
         # temporary IPC copy, which later passes read instead while the file
         # is unchanged; a changed file is read again (and the passes after
         # the fit then see that its rows differ).
         open = function() {
           now <- layout_now()
           if (copy$complete && identical(copy$seen, seen)) return(ipc_copy_reader(copy, file_label))
           if (!identical(copy$native_failed, seen)) {
             reader <- parquet_native_reader(path, file_label, columns, batch_rows, now,
                                             function() copy$native_failed <- seen)
             if (!is.null(reader)) return(reader)
           }
           readers <- parquet_readers(length(now$groups))
           if (readers > 0L) {
             return(parquet_reader_ahead(path, file_label, columns, batch_rows, now, copy, seen,
                                         readers))
           }
           parquet_reader(path, file_label, columns, batch_rows, now, copy, seen)
         },
         # For a single read (the out-of-core sort), without a copy, as data
         # frames: the sort would turn Arrow batches back into data frames.
         open_frames = function() parquet_frames(path, file_label, columns, layout_now()))
  })
  list(label = label, count = length(entries), streams = function() entries)
}

# A reader of one-batch streams over a Parquet file that the native reader
# takes (see src/parquet_read.h), one row group each, decoded on every
# pass: about as fast as reading Arrow IPC, and with nothing on disk. NULL
# when the file's columns, codecs or row groups are beyond it. A row group
# it gives up on (a null, pages of another version) is read through
# nanoparquet, and `give_up` is called: later passes make a copy instead.
parquet_native_reader <- function(path, label, columns, batch_rows, layout, give_up) {
  wanted <- if (is.null(columns)) layout$names else selected_names(columns, layout$names, label)
  schema <- parquet_native_schema(layout, columns, wanted)
  groups <- length(layout$groups)
  if (is.null(schema) || groups == 0L) return(NULL)
  at <- match(wanted, layout$native$name)
  chunks <- layout$chunks[layout$chunks$name %in% wanted, , drop = FALSE]
  if (anyNA(chunks$codec) || !all(chunks$codec %in% 0:1)) return(NULL)
  types <- layout$native$type[at]
  optional <- layout$native$optional[at]
  reader <- cox_parquet_reader_new_cpp()
  # Each row group's chunks, in the order of `wanted`.
  by_group <- lapply(split(chunks, chunks$group), function(here) {
    here[match(wanted, here$name), c("start", "length", "codec")]
  })
  group <- 0L
  given <- NULL
  function() {
    # The stream given last has been read by now: let it go now rather
    # than at R's next collection.
    if (!is.null(given)) nanoarrow::nanoarrow_pointer_release(given)
    given <<- NULL
    group <<- group + 1L
    if (group > groups) return(NULL)
    here <- by_group[[group]]
    stream <- nanoarrow::nanoarrow_allocate_array_stream()
    if (cox_parquet_group_stream_cpp(reader, path, here$start, here$length, types,
                                     as.integer(here$codec), optional, layout$groups[group],
                                     schema, stream)) {
      given <<- stream
      return(stream)
    }
    give_up()
    data <- if (groups > 1L) {
      read_parquet_group(path, label, layout, group, wanted)
    } else {
      read_parquet_file(path, label, layout, wanted)
    }
    made <- parquet_batches(data, columns, wanted, batch_rows, label)
    nanoarrow::basic_array_stream(made$batches, made$schema, validate = FALSE)
  }
}

# Where a Parquet file's IPC copy lives: a temporary folder, made on the
# first write and removed when the source (kept by a fit) is garbage
# collected or at the end of the session; also the background readers that
# write it (see parquet_reader_ahead()).
parquet_copy_store <- function() {
  store <- new.env(parent = emptyenv())
  store$dir <- NULL
  store$files <- character()
  store$complete <- FALSE
  store$seen <- NULL
  store$jobs <- list()
  reg.finalizer(store, function(e) {
    parquet_copy_stop(e)
    if (!is.null(e$dir)) unlink(e$dir, recursive = TRUE)
  }, onexit = TRUE)
  store
}

parquet_copy_reset <- function(copy) {
  parquet_copy_stop(copy)
  unlink(copy$files)
  if (!is.null(copy$dir)) unlink(list.files(copy$dir, full.names = TRUE))
  copy$files <- character()
  copy$complete <- FALSE
  copy$seen <- NULL
  if (is.null(copy$dir) || !dir.exists(copy$dir)) {
    copy$dir <- tempfile("mirrowfen-parquet-")
    dir.create(copy$dir)
  }
}

# Ends the background readers still running (a pass left before the end)
# and reaps them.
parquet_copy_stop <- function(copy) {
  jobs <- copy$jobs
  copy$jobs <- list()
  if (!length(jobs)) return(invisible())
  for (job in jobs) tools::pskill(job$pid, tools::SIGKILL)
  # Ended here, they deliver nothing, as expected.
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  invisible()
}

# A copy left unfinished (a pass that failed or was interrupted) is of no
# use: its readers are ended and its folder removed now, not when the source
# is collected.
parquet_copy_discard <- function(copy) {
  if (isTRUE(copy$complete)) return(invisible())
  parquet_copy_stop(copy)
  if (!is.null(copy$dir)) unlink(copy$dir, recursive = TRUE)
  copy$dir <- NULL
  copy$files <- character()
  copy$seen <- NULL
  invisible()
}

# A reader of the copy's files, one stream each, read natively.
ipc_copy_reader <- function(copy, label) {
  files <- copy$files
  k <- 0L
  function() {
    k <<- k + 1L
    if (k > length(files)) return(NULL)
    ipc_file_stream(files[k], label)
  }
}

# A reader of one-batch streams over one Parquet file, one row group at a
# time when it has several (see below), else whole; without a selection,
# every column by position. With `copy`, every row group read is also
# written to an IPC file of the copy, which is complete once the reader has
# given every batch.
parquet_reader <- function(path, label, columns, batch_rows, layout, copy = NULL,
                           seen = NULL) {
  available <- layout$names
  wanted <- if (is.null(columns)) available else selected_names(columns, available, label)
  groups <- max(length(layout$groups), 1L)
  if (!is.null(copy)) parquet_copy_reset(copy)
  group <- 0L
  batches <- list()
  schema <- NULL
  given <- NULL
  native_schema <- parquet_native_schema(layout, columns, wanted)
  # One writer for the copy's files, whose buffers serve every row group.
  writer <- NULL
  # A pass that leaves early leaves a copy of no use (see parquet_reader_ahead()).
  close <- function() {
    if (!is.null(writer)) {
      cox_ipc_writer_free_cpp(writer)
      writer <<- NULL
    }
    if (!is.null(copy)) parquet_copy_discard(copy)
  }
  structure(function() {
    # The batch given last has been read by now (by a native pass, with a
    # copy; a sort may still hold R vectors that view it). Its buffers are
    # released here rather than at R's next collection, which they do not
    # hasten: left to it, memory would grow with the number of row groups.
    if (!is.null(given) && !is.null(copy)) nanoarrow::nanoarrow_pointer_release(given)
    given <<- NULL
    while (!length(batches)) {
      group <<- group + 1L
      if (group > groups) {
        if (!is.null(writer)) {
          cox_ipc_writer_free_cpp(writer)
          writer <<- NULL
        }
        if (!is.null(copy) && group == groups + 1L) {
          copy$complete <- TRUE
          copy$seen <- seen
        }
        return(NULL)
      }
      if (!is.null(copy)) {
        # Row groups the native reader takes go to the copy straight away,
        # and the pass reads the copy.
        file <- copy_group_file(copy$dir, group)
        if (is.null(writer)) writer <<- cox_ipc_writer_new_cpp()
        if (write_parquet_native(writer, path, layout, group, wanted, native_schema,
                                 batch_rows, file)) {
          copy$files <- c(copy$files, file)
          return(ipc_file_stream(file, label))
        }
      }
      data <- if (groups > 1L) {
        read_parquet_group(path, label, layout, group, wanted)
      } else {
        read_parquet_file(path, label, layout, wanted)
      }
      made <- parquet_batches(data, columns, wanted, batch_rows, label)
      rm(data)
      batches <<- made$batches
      schema <<- made$schema
      if (!is.null(copy)) {
        cox_ipc_writer_write_cpp(writer,
                                 nanoarrow::basic_array_stream(batches, schema, validate = FALSE),
                                 file)
        copy$files <- c(copy$files, file)
      }
    }
    given <<- batches[[1L]]
    batches[[1L]] <<- NULL
    nanoarrow::basic_array_stream(list(given), schema, validate = FALSE)
  }, close = close)
}

# Background readers of a file's first pass: decoding Parquet is the bulk
# of a fit from a sorted file and runs on one core, so up to this many
# forked R processes read its row groups and write the copy's IPC files,
# while this session checks the rows from those files as they come. One
# fewer than the threads a pass may use, none with one thread or where
# processes cannot be forked.
parquet_max_readers <- 4L

parquet_readers <- function(groups) {
  if (.Platform$OS.type != "unix" || groups < 2L) return(0L)
  threads <- default_threads()
  if (threads < 2L) return(0L)
  as.integer(min(parquet_max_readers, groups, threads - 1L))
}

copy_group_file <- function(dir, group) file.path(dir, sprintf("group-%06d.arrows", group))

# Reads row groups `groups` of a Parquet file into IPC files of the copy's
# folder `dir`, each written under a temporary name and renamed when whole,
# so that a file that exists is complete. Runs in a background process.
parquet_group_writer <- function(path, label, columns, batch_rows, layout, wanted, dir, groups) {
  writer <- cox_ipc_writer_new_cpp()
  on.exit(cox_ipc_writer_free_cpp(writer))
  native_schema <- parquet_native_schema(layout, columns, wanted)
  for (group in groups) {
    file <- copy_group_file(dir, group)
    part <- paste0(file, ".part")
    if (write_parquet_native(writer, path, layout, group, wanted, native_schema, batch_rows,
                             part)) {
      if (!file.rename(part, file)) {
        stop(sprintf("%s: cannot write the temporary copy %s", label, file), call. = FALSE)
      }
      next
    }
    data <- read_parquet_group(path, label, layout, group, wanted,
                               scratch = file.path(dir, sprintf("group-%06d.parquet", group)))
    made <- parquet_batches(data, columns, wanted, batch_rows, label)
    rm(data)
    cox_ipc_writer_write_cpp(writer,
                             nanoarrow::basic_array_stream(made$batches, made$schema,
                                                           validate = FALSE),
                             part)
    for (batch in made$batches) nanoarrow::nanoarrow_pointer_release(batch)
    rm(made)
    if (!file.rename(part, file)) {
      stop(sprintf("%s: cannot write the temporary copy %s", label, file), call. = FALSE)
    }
  }
  TRUE
}

# A reader of a Parquet file of several row groups for the pass that makes
# its copy: `readers` background processes take the row groups in turn
# (reader k the groups k, k + readers, ...) and write them as IPC files of
# the copy; this reader waits for each file in row order and gives it as a
# stream, natively read. Memory: a row group per background process. An
# error of a background process is raised when its row group is reached, so
# errors come in row order, as in parquet_reader(). The reader's attribute
# "close", called when the pass leaves, ends the processes and removes the
# copy if the pass did not reach the end.
parquet_reader_ahead <- function(path, label, columns, batch_rows, layout, copy, seen,
                                 readers) {
  wanted <- if (is.null(columns)) layout$names else selected_names(columns, layout$names, label)
  groups <- length(layout$groups)
  parquet_copy_reset(copy)
  dir <- copy$dir
  jobs <- lapply(seq_len(readers), function(k) {
    parallel::mcparallel(
      parquet_group_writer(path, label, columns, batch_rows, layout, wanted, dir,
                           seq.int(k, groups, by = readers)),
      silent = TRUE, mc.set.seed = FALSE)
  })
  copy$jobs <- jobs
  outcome <- vector("list", readers)
  group <- 0L
  reader <- function() {
    group <<- group + 1L
    if (group > groups) {
      parquet_copy_stop(copy)
      copy$complete <- TRUE
      copy$seen <- seen
      return(NULL)
    }
    file <- copy_group_file(dir, group)
    k <- (group - 1L) %% readers + 1L
    while (!file.exists(file)) {
      if (is.null(outcome[[k]])) {
        got <- parallel::mccollect(jobs[[k]], wait = FALSE)
        if (!is.null(got)) {
          # Reaped: its process id is no longer ours to end.
          copy$jobs <- Filter(function(job) job$pid != jobs[[k]]$pid, copy$jobs)
          outcome[k] <<- list(got[[1L]])
          if (is.null(outcome[[k]])) outcome[[k]] <<- "ended"
        }
      }
      if (!is.null(outcome[[k]])) {
        if (file.exists(file)) break
        if (inherits(outcome[[k]], "try-error")) {
          stop(conditionMessage(attr(outcome[[k]], "condition")), call. = FALSE)
        }
        stop(sprintf("%s: the background process reading row group %d ended without writing it",
                     label, group), call. = FALSE)
      }
      Sys.sleep(0.002)
    }
    copy$files <- c(copy$files, file)
    ipc_file_stream(file, label)
  }
  structure(reader, close = function() parquet_copy_discard(copy))
}

# A reader of a Parquet file's rows as data frames of the selected columns,
# one row group at a time (see parquet_reader()); NULL at the end. The
# reader's attribute "roles" holds the column roles of the selection.
parquet_frames <- function(path, label, columns, layout) {
  wanted <- if (is.null(columns)) layout$names else selected_names(columns, layout$names, label)
  groups <- max(length(layout$groups), 1L)
  group <- 0L
  structure(function() {
    group <<- group + 1L
    if (group > groups) return(NULL)
    data <- if (groups > 1L) {
      read_parquet_group(path, label, layout, group, wanted)
    } else {
      read_parquet_file(path, label, layout, wanted)
    }
    data <- parquet_columns(data, columns, wanted, label)
    structure(data, class = "data.frame", row.names = c(NA_integer_, -length(data[[1L]])))
  }, roles = selection_roles(columns, wanted))
}

# Columns are selected by position: nanoparquet takes about twice as long
# to read a row group when they are named.
read_parquet_file <- function(path, label, layout, wanted) {
  if (length(layout$groups) == 1L) {
    native <- read_parquet_native(path, layout, 1L, wanted)
    if (!is.null(native)) return(native)
  }
  tryCatch(
    nanoparquet::read_parquet(path, col_select = match(wanted, layout$names),
                              options = nanoparquet::parquet_options(class = character())),
    error = function(e) {
      stop(sprintf("%s cannot be read as Parquet: %s", label, conditionMessage(e)),
           call. = FALSE)
    })
}

# Rows read from a Parquet file as Arrow arrays (one empty array for no
# rows), the model's columns checked to be numeric, and their schema. A row
# group, already in memory, goes whole unless it holds more than
# `group_batches` x `batch_rows` rows, when it is cut column by column into
# batches of `batch_rows` rows (cutting costs about as much as converting).
group_batches <- 8L

parquet_batches <- function(data, columns, wanted, batch_rows, label) {
  data <- parquet_columns(data, columns, wanted, label)
  n <- length(data[[1L]])
  frame <- function(columns) {
    structure(columns, class = "data.frame",
              row.names = c(NA_integer_, -length(columns[[1L]])))
  }
  schema <- schema_with_roles(nanoarrow::infer_nanoarrow_schema(frame(lapply(data, `[`, 0L))),
                              selection_roles(columns, wanted))
  if (n <= group_batches * batch_rows) {
    return(list(batches = list(nanoarrow::as_nanoarrow_array(frame(data), schema = schema)),
                schema = schema))
  }
  batches <- lapply(seq(1L, n, by = batch_rows), function(first) {
    rows <- seq.int(first, min(first + batch_rows - 1L, n))
    nanoarrow::as_nanoarrow_array(frame(lapply(data, `[`, rows)), schema = schema)
  })
  list(batches = batches, schema = schema)
}

# The schema of the batches of the columns `wanted` read natively (as
# parquet_batches() makes it), or NULL when some column is beyond the native
# reader.
parquet_native_schema <- function(layout, columns, wanted) {
  types <- layout$native$type[match(wanted, layout$native$name)]
  if (is.null(layout$native) || anyNA(types)) return(NULL)
  empty <- lapply(types, function(type) if (type == 1L) integer() else double())
  empty <- structure(empty, names = wanted, class = "data.frame", row.names = integer())
  schema_with_roles(nanoarrow::infer_nanoarrow_schema(empty), selection_roles(columns, wanted))
}

# Writes row group `group` natively to the IPC file `to` as one batch, when
# the native reader takes it and it is not long enough to be cut into
# batches (see parquet_batches()); FALSE otherwise, having written nothing.
write_parquet_native <- function(writer, path, layout, group, wanted, schema, batch_rows, to) {
  if (is.null(schema) || group > length(layout$groups) ||
      layout$groups[group] > group_batches * batch_rows) {
    return(FALSE)
  }
  at <- match(wanted, layout$native$name)
  chunks <- layout$chunks[layout$chunks$group == group - 1L, , drop = FALSE]
  chunks <- chunks[match(wanted, chunks$name), , drop = FALSE]
  if (anyNA(chunks$codec)) return(FALSE)
  cox_parquet_group_ipc_cpp(writer, path, chunks$start, chunks$length, layout$native$type[at],
                            as.integer(chunks$codec), layout$native$optional[at],
                            layout$groups[group], schema, to)
}

# The columns read from a Parquet file as a list: the model's checked to be
# numeric (logical ones as integers), a stratum column as plain values.
parquet_columns <- function(data, columns, wanted, label) {
  data <- as.list(data)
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
  data
}

# A stratum column as plain values: factors by their labels.
stratum_values <- function(values) {
  if (is.factor(values)) as.character(values) else values
}

# Reading one row group at a time. nanoparquet reads whole files, so a row
# group is handed to it as a file of its own: a sparse copy that holds, at
# their original offsets, the byte ranges of the row group's selected column
# chunks, followed by the original footer listing that row group alone. The
# footer's bytes are reused as they are (offsets stay valid); only the
# number of rows and the list of row groups are rewritten. nanoparquet reads
# each chunk by its offset, so the holes are never read, and the copy takes
# the disk space of the chunks alone.

# The layout of a Parquet file for row-group reads: its footer split into
# the fields of its Thrift FileMetaData, the byte range of each row group in
# the footer, and the offsets of each row group's column chunks.
parquet_layout <- function(path, label) {
  size <- file.size(path)
  fail <- function(why) {
    stop(sprintf("%s cannot be read as Parquet: %s", label, why), call. = FALSE)
  }
  if (is.na(size)) {
    stop(sprintf("%s: file not found (it was there when the source was first read)", label),
         call. = FALSE)
  }
  if (size < 12) fail("too short to be a Parquet file")
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, size - 8)
  tail <- readBin(con, "raw", 8L)
  if (!identical(tail[5:8], charToRaw("PAR1"))) fail("no Parquet end marker")
  footer_length <- readBin(tail[1:4], "integer", size = 4L, endian = "little")
  if (footer_length <= 0 || footer_length > size - 12) fail("a footer length out of the file")
  seek(con, size - 8 - footer_length)
  footer <- readBin(con, "raw", footer_length)
  parsed <- tryCatch(thrift_footer(footer), error = function(e) fail(conditionMessage(e)))
  chunks <- do.call(rbind, lapply(seq_along(parsed$groups), function(g) {
    group <- parsed$groups[[g]]
    if (length(group$chunks) != length(parsed$names)) {
      fail(sprintf("row group %d has %d column chunks for %d columns", g,
                   length(group$chunks), length(parsed$names)))
    }
    meta <- lapply(group$chunks, function(chunk) chunk[["3"]])
    int <- function(key) vapply(meta, function(m) {
      if (is.null(m[[key]])) NA_real_ else as.double(m[[key]])
    }, double(1))
    data <- int("9")
    dictionary <- int("11")
    if (anyNA(data) || anyNA(int("7"))) fail(sprintf("row group %d lacks chunk offsets", g))
    data.frame(group = g - 1L, name = parsed$names,
               start = ifelse(is.na(dictionary), data, pmin(dictionary, data)),
               length = int("7"), codec = int("4"))
  }))
  list(footer = footer, fields = parsed, names = parsed$names,
       groups = vapply(parsed$groups, function(g) as.double(g$rows), double(1)),
       chunks = chunks,
       native = cbind(name = parsed$names, parquet_native_columns(parsed$types)))
}

# Which columns the native reader (src/parquet_read.h) may read: those that
# nanoparquet returns as plain doubles (DOUBLE values without a logical
# type) or plain integers (INT32 values, without a logical type or as signed
# integers of 8, 16 or 32 bits), flat (required or optional). `type` is the
# physical type's code (5 DOUBLE, 1 INT32), NA for the others.
parquet_native_columns <- function(types) {
  plain <- !types$logical & is.na(types$converted)
  signed <- types$converted %in% 15:17
  type <- ifelse(types$type %in% 5L & plain, 5L,
                 ifelse(types$type %in% 1L & (plain | signed), 1L, NA_integer_))
  type[!types$repetition %in% 0:1] <- NA_integer_
  data.frame(type = type, optional = types$repetition %in% 1L)
}

# Row group `group` read natively, the columns `wanted` as a named list, or
# NULL where the native reader does not apply (nanoparquet reads it then).
read_parquet_native <- function(path, layout, group, wanted) {
  at <- match(wanted, layout$native$name)
  if (is.null(layout$native) || anyNA(layout$native$type[at])) return(NULL)
  chunks <- layout$chunks[layout$chunks$group == group - 1L, , drop = FALSE]
  chunks <- chunks[match(wanted, chunks$name), , drop = FALSE]
  if (anyNA(chunks$codec)) return(NULL)
  columns <- cox_parquet_read_chunks_cpp(path, chunks$start, chunks$length,
                                         layout$native$type[at], as.integer(chunks$codec),
                                         layout$native$optional[at], layout$groups[group])
  if (is.null(columns)) return(NULL)
  names(columns) <- wanted
  columns
}

read_parquet_group <- function(path, label, layout, group, wanted,
                               scratch = tempfile("mirrowfen-group-", fileext = ".parquet")) {
  native <- read_parquet_native(path, layout, group, wanted)
  if (!is.null(native)) return(native)
  chunks <- layout$chunks[layout$chunks$group == group - 1L &
                            layout$chunks$name %in% wanted, , drop = FALSE]
  copy <- scratch
  on.exit(unlink(copy))
  tryCatch(
    cox_write_parquet_group_cpp(path, copy, chunks$start, chunks$length,
                                parquet_group_footer(layout, group)),
    error = function(e) {
      stop(sprintf("%s cannot be read as Parquet (row group %d): %s", label, group,
                   conditionMessage(e)), call. = FALSE)
    })
  data <- tryCatch(
    nanoparquet::read_parquet(copy, col_select = match(wanted, layout$names),
                              options = nanoparquet::parquet_options(class = character())),
    error = function(e) {
      stop(sprintf("%s cannot be read as Parquet (row group %d): %s", label, group,
                   conditionMessage(e)), call. = FALSE)
    })
  data
}

# The footer with row group `group` alone: FileMetaData fields 3 (num_rows)
# and 4 (row_groups) rewritten, the others copied.
parquet_group_footer <- function(layout, group) {
  fields <- layout$fields$fields
  footer <- layout$footer
  pieces <- lapply(seq_len(nrow(fields)), function(k) {
    f <- fields[k, ]
    header <- footer[seq.int(f$header, f$value - 1L)]
    if (f$id == 3L) return(c(header, thrift_varint_bytes(2 * layout$groups[group])))
    if (f$id == 4L) {
      element <- layout$fields$groups[[group]]
      return(c(header, as.raw(0x1C), footer[seq.int(element$from, element$to - 1L)]))
    }
    footer[seq.int(f$header, f$end - 1L)]
  })
  c(unlist(pieces), as.raw(0))
}

# The footer's Thrift compact-protocol FileMetaData, read for what the
# row-group reads need: per top-level field its id and the positions of its
# header, value and end; the byte range of each row group (field 4); the
# column names (the schema's leaves, field 2) and, per row group, its number
# of rows and the offsets and sizes of its column chunks. Other values are
# skipped, not decoded.
thrift_footer <- function(bytes) {
  b <- as.integer(bytes)
  n <- length(b)
  at <- 1L
  cut_short <- function() stop("a footer cut short", call. = FALSE)
  varint <- function() {
    value <- 0
    scale <- 1
    repeat {
      if (at > n) cut_short()
      byte <- b[at]
      at <<- at + 1L
      value <- value + (byte %% 128) * scale
      scale <- scale * 128
      if (byte < 128) return(value)
    }
  }
  zigzag <- function() {
    z <- varint()
    if (z %% 2 == 0) z / 2 else -(z + 1) / 2
  }
  list_header <- function() {
    if (at > n) cut_short()
    header <- b[at]
    at <<- at + 1L
    size <- header %/% 16L
    if (size == 15L) size <- varint()
    list(size = size, type = header %% 16L)
  }
  # Reads a value of Thrift type `type`; `spec` says what to keep: "int",
  # "string", list(list_of = spec) for a list, a named list (by field id)
  # for a struct, NULL to skip it.
  value <- function(type, spec = NULL, element = FALSE) {
    if (type == 1L || type == 2L) {
      # Booleans are in the field header; list elements take a byte each.
      if (element) at <<- at + 1L
      return(NULL)
    }
    out <- switch(as.character(type),
      "3" = { at <<- at + 1L; NULL },
      "4" = , "5" = , "6" = if (identical(spec, "int")) zigzag() else { varint(); NULL },
      "7" = { at <<- at + 8L; NULL },
      "8" = {
        length <- varint()
        from <- at
        at <<- at + as.integer(length)
        if (at > n + 1L) cut_short()
        if (identical(spec, "string")) rawToChar(bytes[seq_len(length) + from - 1L])
      },
      "9" = , "10" = {
        h <- list_header()
        items <- vector("list", if (is.null(spec)) 0L else h$size)
        for (i in seq_len(h$size)) {
          item <- value(h$type, spec$list_of, element = TRUE)
          if (!is.null(spec)) items[i] <- list(item)
        }
        if (!is.null(spec)) items
      },
      "11" = {
        size <- varint()
        if (size > 0) {
          kinds <- b[at]
          at <<- at + 1L
          for (i in seq_len(size)) {
            value(kinds %/% 16L, element = TRUE)
            value(kinds %% 16L, element = TRUE)
          }
        }
        NULL
      },
      "12" = struct(spec),
      stop(sprintf("an unknown Thrift type %d in the footer", type), call. = FALSE))
    if (at > n + 1L) cut_short()
    out
  }
  struct <- function(spec) {
    out <- list()
    id <- 0L
    repeat {
      if (at > n) cut_short()
      header <- b[at]
      at <<- at + 1L
      if (header == 0L) return(out)
      id <- if (header %/% 16L == 0L) as.integer(zigzag()) else id + header %/% 16L
      key <- as.character(id)
      got <- value(header %% 16L, spec[[key]])
      if (!is.null(got)) out[[key]] <- got
    }
  }
  chunk_spec <- list("3" = list("4" = "int", "7" = "int", "9" = "int", "11" = "int"))
  group_spec <- list("1" = list(list_of = chunk_spec), "3" = "int")
  schema_spec <- list(list_of = list("1" = "int", "3" = "int", "4" = "string", "5" = "int",
                                     "6" = "int", "10" = list()))
  fields <- list()
  groups <- list()
  schema <- NULL
  id <- 0L
  repeat {
    if (at > n) cut_short()
    header_at <- at
    header <- b[at]
    at <- at + 1L
    if (header == 0L) break
    id <- if (header %/% 16L == 0L) as.integer(zigzag()) else id + header %/% 16L
    value_at <- at
    type <- header %% 16L
    if (id == 4L && type == 9L) {
      h <- list_header()
      for (i in seq_len(h$size)) {
        from <- at
        group <- value(h$type, group_spec, element = TRUE)
        groups[[i]] <- list(from = from, to = at, rows = group[["3"]],
                            chunks = group[["1"]])
      }
    } else if (id == 2L && type == 9L) {
      schema <- value(type, schema_spec)
    } else {
      value(type)
    }
    fields[[length(fields) + 1L]] <- c(id = id, header = header_at, value = value_at, end = at)
  }
  fields <- as.data.frame(do.call(rbind, fields))
  if (!all(c(2L, 3L, 4L) %in% fields$id)) {
    stop("a footer without schema, rows or row groups", call. = FALSE)
  }
  leaves <- vapply(schema[-1L], function(e) is.null(e[["5"]]), logical(1))
  names <- vapply(schema[-1L], function(e) as.character(e[["4"]]), character(1))[leaves]
  if (length(leaves) != sum(leaves)) {
    stop("nested columns, which streamed fits cannot take", call. = FALSE)
  }
  code <- function(e, key) if (is.null(e[[key]])) NA_integer_ else as.integer(e[[key]])
  leaf_elements <- schema[-1L][leaves]
  types <- data.frame(
    type = vapply(leaf_elements, code, integer(1), "1"),
    repetition = vapply(leaf_elements, code, integer(1), "3"),
    converted = vapply(leaf_elements, code, integer(1), "6"),
    logical = vapply(leaf_elements, function(e) !is.null(e[["10"]]), logical(1)))
  list(fields = fields, groups = groups, names = names, types = types)
}

thrift_varint_bytes <- function(value) {
  out <- integer()
  repeat {
    byte <- value %% 128
    value <- value %/% 128
    if (value > 0) {
      out <- c(out, byte + 128)
    } else {
      return(as.raw(c(out, byte)))
    }
  }
}
