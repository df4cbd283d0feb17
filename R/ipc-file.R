# Reading an Arrow IPC stream file with nanoarrow::read_nanoarrow() stops
# quietly at the end of the last whole batch, so a file cut short reads as
# fewer rows (and, sorted by decreasing time, as a biased sample: only the
# longest follow-ups). check_ipc_file() walks the message framing without
# decoding any data, seeking past bodies, and refuses a file that does not end
# exactly with the end-of-stream marker. It checks compressed files, which
# are read through R connections, and the files cox_write_arrow() writes;
# plain files are read by the native reader (ipc_file_stream()), which checks
# the same framing as it reads.
#
# Each message is an optional continuation marker 0xFFFFFFFF (absent in the
# legacy format), an int32 little-endian metadata length, that many bytes of a
# flatbuffer `Message` table, then `bodyLength` bytes of body. A zero length
# is the end-of-stream marker.
#
# `extension` decides the decompression, as nanoarrow::read_nanoarrow() would
# for a file of that name. Returns invisibly the number of record batches and
# the bytes of the stream.
check_ipc_file <- function(path, label, extension = path_extension(path)) {
  fail <- function(...) {
    stop(sprintf("%s: file %s %s", label, path, sprintf(...)), call. = FALSE)
  }
  truncated <- function(where) {
    fail("is truncated: it ends %s (was it written completely?)", where)
  }
  reader <- ipc_reader(path, extension)
  on.exit(close(reader$con))
  size <- reader$size
  pos <- 0
  read_bytes <- function(n) {
    bytes <- reader$take(n)
    pos <<- pos + length(bytes)
    bytes
  }
  messages <- 0
  batches <- 0
  repeat {
    start <- pos
    word <- read_bytes(4L)
    if (!length(word) && messages == 0) fail("is empty: it holds no Arrow IPC stream")
    if (!length(word)) truncated("without the Arrow end-of-stream marker")
    if (length(word) < 4L) truncated(sprintf("inside a message header at byte %.0f", start))
    if (messages == 0 && identical(word, c(65L, 82L, 82L, 79L))) {
      fail("is in the Arrow IPC file format (Feather v2), not the Arrow IPC stream format")
    }
    metadata_length <- le_int32(word, 0L)
    if (metadata_length == -1) {
      word <- read_bytes(4L)
      if (length(word) < 4L) truncated(sprintf("inside a message header at byte %.0f", start))
      metadata_length <- le_int32(word, 0L)
    }
    if (metadata_length == 0) break
    # Message metadata is a few kilobytes, even for wide schemas; a larger or
    # negative length is a corrupt file (or not an Arrow stream at all).
    if (metadata_length < 0 || metadata_length > 64 * 1024^2) {
      fail("is not a valid Arrow IPC stream: message %.0f at byte %.0f has an invalid metadata length (%.0f)",
           messages + 1, start, metadata_length)
    }
    if (metadata_length > size - pos) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f and needs %.0f bytes of metadata where %.0f remain",
                        messages + 1, start, metadata_length, size - pos))
    }
    metadata <- read_bytes(metadata_length)
    if (length(metadata) < metadata_length) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f", messages + 1, start))
    }
    header <- ipc_message_header(metadata)
    if (is.null(header)) {
      fail("is not a valid Arrow IPC stream: message %.0f at byte %.0f has corrupt metadata",
           messages + 1, start)
    }
    if (messages == 0 && header[1L] != 1) {
      fail("is not a valid Arrow IPC stream: it does not begin with a schema message")
    }
    body <- header[2L]
    if (body > size - pos) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f and needs a body of %.0f bytes where %.0f remain",
                        messages + 1, start, body, size - pos))
    }
    skipped <- reader$skip(body)
    pos <- pos + skipped
    if (skipped < body) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f and needs a body of %.0f bytes where %.0f remain",
                        messages + 1, start, body, skipped))
    }
    messages <- messages + 1
    if (header[1L] == 3) batches <- batches + 1
  }
  if (length(reader$take(1L))) {
    fail("has data after the Arrow end-of-stream marker at byte %.0f", pos - 4)
  }
  invisible(c(batches = batches, bytes = pos))
}

# Reads the file as nanoarrow::read_nanoarrow() does (gz and bz2 files
# decompressed, a zip file's single member) in blocks, so that the small
# headers of many small batches cost few reads. `take(n)` returns up to `n`
# bytes as integers 0-255; `skip(n)` passes over `n` bytes (seeking on a plain
# file, whose size is known) and returns how many it passed.
ipc_reader <- function(path, extension) {
  compressed <- extension %in% c("gz", "bz2", "zip")
  if (extension == "zip") {
    members <- utils::unzip(path, list = TRUE)$Name
    if (length(members) != 1L) {
      stop(sprintf("file %s must hold exactly one file (holds %d)", path,
                   length(members)), call. = FALSE)
    }
    con <- unz(path, members, "rb")
  } else if (compressed) {
    con <- gzfile(path, "rb")
  } else {
    con <- file(path, "rb")
  }
  block_size <- 65536L
  block <- integer()
  used <- 0L
  # Bytes of the file read from the connection or sought past.
  consumed <- 0
  take <- function(n) {
    if (length(block) - used < n) {
      fresh <- readBin(con, "raw", max(n - (length(block) - used), block_size))
      consumed <<- consumed + length(fresh)
      block <<- c(block[seq_len(length(block) - used) + used], as.integer(fresh))
      used <<- 0L
    }
    got <- min(n, length(block) - used)
    bytes <- block[used + seq_len(got)]
    used <<- used + got
    bytes
  }
  skip <- function(n) {
    buffered <- length(block) - used
    if (n <= buffered) {
      used <<- used + as.integer(n)
      return(n)
    }
    block <<- integer()
    used <<- 0L
    rest <- n - buffered
    if (!compressed) {
      consumed <<- consumed + rest
      seek(con, consumed, rw = "read")
      return(n)
    }
    done <- 0
    while (done < rest) {
      got <- length(readBin(con, "raw", min(rest - done, 1024^2)))
      if (!got) break
      done <- done + got
    }
    consumed <<- consumed + done
    buffered + done
  }
  list(con = con, take = take, skip = skip,
       size = if (compressed) Inf else file.size(path))
}

# The header type (1 schema, 2 dictionary batch, 3 record batch) and body length
# of a flatbuffer `Message` table held in `metadata` (bytes as integers),
# reached through the root offset and the vtable with every offset checked
# against the buffer; NULL if any points outside.
ipc_message_header <- function(metadata) {
  n <- length(metadata)
  inside <- function(at, width) at >= 0 && at + width <= n
  u16 <- function(at) metadata[at + 1L] + 256 * metadata[at + 2L]
  if (!inside(0, 4L)) return(NULL)
  table <- le_int32(metadata, 0L)
  if (table < 0) table <- table + 2^32
  if (!inside(table, 4L)) return(NULL)
  vtable <- table - le_int32(metadata, table)
  if (!inside(vtable, 4L)) return(NULL)
  vtable_size <- u16(vtable)
  table_size <- u16(vtable + 2)
  if (vtable_size < 4 || !inside(vtable, vtable_size) || !inside(table, table_size)) {
    return(NULL)
  }
  field <- function(index, width) {
    slot <- 4 + 2 * index
    if (slot + 2 > vtable_size) return(NA)
    offset <- u16(vtable + slot)
    if (offset == 0) return(NA)
    if (offset + width > table_size) return(NULL)
    table + offset
  }
  type_at <- field(1, 1)
  body_at <- field(3, 8)
  if (is.null(type_at) || is.null(body_at)) return(NULL)
  type <- if (is.na(type_at)) 0 else metadata[type_at + 1]
  body <- 0
  if (!is.na(body_at)) {
    high <- le_int32(metadata, body_at + 4)
    if (high < 0) return(NULL)
    low <- le_int32(metadata, body_at)
    body <- high * 2^32 + (if (low < 0) low + 2^32 else low)
  }
  c(type, body)
}

# The little-endian int32 at byte offset `at` of `bytes` (integers 0-255).
le_int32 <- function(bytes, at) {
  value <- sum(bytes[at + 1:4] * c(1, 256, 65536, 16777216))
  if (value >= 2^31) value - 2^32 else value
}

# The extension as nanoarrow reads it to choose a (de)compressing connection.
path_extension <- function(path) {
  at <- regexpr("\\.([[:alnum:]]+)$", path)
  ifelse(at > -1L, substring(path, at + 1L), "")
}

# A stream of the record batches of the Arrow IPC stream file `path`, read by
# the package's native reader: it reads the schema now and checks the framing
# of every message as the stream is read, so that a cut or corrupt file stops
# the pass with an error that starts with `label` (which names the file).
# With a column selection (see cox_columns()), its names are resolved against
# the file's schema once, and the reader gives only those columns, in the
# canonical order, without the schema's metadata (the selection says the
# roles).
ipc_file_stream <- function(path, label, columns = NULL) {
  holder <- .Call(`_mirrowfen_cox_open_ipc_file_cpp`, path, label)
  if (!is.null(columns)) {
    file <- .Call(`_mirrowfen_cox_ipc_file_columns_cpp`, holder)
    check_selectable(as.list(file$metadata), label)
    wanted <- selected_names(columns, file$names, label)
    roles <- selection_roles(columns, wanted)
    .Call(`_mirrowfen_cox_ipc_file_select_cpp`, holder, match(wanted, file$names),
          if (is.null(roles)) "" else roles_key, if (is.null(roles)) "" else roles)
  }
  stream <- nanoarrow::nanoarrow_allocate_array_stream()
  nanoarrow::nanoarrow_pointer_move(holder, stream)
  stream
}

# One stream of the nanoarrow streams `streams` read one after the other,
# each released as it ends; they must have the same columns (checked now).
# `labels` name them in errors.
chain_streams <- function(streams, labels) {
  holders <- lapply(streams, function(stream) {
    holder <- .Call(`_mirrowfen_cox_alloc_arrow_array_stream`)
    nanoarrow::nanoarrow_pointer_export(stream, holder)
    holder
  })
  holder <- .Call(`_mirrowfen_cox_chain_streams_cpp`, holders, as.character(labels))
  stream <- nanoarrow::nanoarrow_allocate_array_stream()
  nanoarrow::nanoarrow_pointer_move(holder, stream)
  stream
}
