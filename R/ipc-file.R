# Reading an Arrow IPC stream file stops quietly at the end of the last whole
# batch, so a file cut short reads as fewer rows (and, sorted by decreasing
# time, as a biased sample: only the longest follow-ups). check_ipc_file()
# walks the message framing without decoding any data, seeking past bodies, and
# refuses a file that does not end exactly with the end-of-stream marker.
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
    bytes <- readBin(reader$con, "raw", n)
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
    if (messages == 0 && identical(word, charToRaw("ARRO"))) {
      fail("is in the Arrow IPC file format (Feather v2), not the Arrow IPC stream format")
    }
    metadata_length <- le_int32(word)
    if (identical(metadata_length, -1L)) {
      word <- read_bytes(4L)
      if (length(word) < 4L) truncated(sprintf("inside a message header at byte %.0f", start))
      metadata_length <- le_int32(word)
    }
    if (metadata_length == 0L) break
    # Message metadata is a few kilobytes, even for wide schemas; a larger or
    # negative length is a corrupt file (or not an Arrow stream at all).
    if (metadata_length < 0L || metadata_length > 64 * 1024^2) {
      fail("is not a valid Arrow IPC stream: message %.0f at byte %.0f has an invalid metadata length (%d)",
           messages + 1, start, metadata_length)
    }
    if (metadata_length > size - pos) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f and needs %d bytes of metadata where %.0f remain",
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
    if (messages == 0 && header$type != 1L) {
      fail("is not a valid Arrow IPC stream: it does not begin with a schema message")
    }
    if (header$body > size - pos) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f and needs a body of %.0f bytes where %.0f remain",
                        messages + 1, start, header$body, size - pos))
    }
    skipped <- reader$skip(header$body)
    pos <- pos + skipped
    if (skipped < header$body) {
      truncated(sprintf("inside message %.0f, which starts at byte %.0f and needs a body of %.0f bytes where %.0f remain",
                        messages + 1, start, header$body, skipped))
    }
    messages <- messages + 1
    if (header$type == 3L) batches <- batches + 1
  }
  trailing <- if (is.finite(size)) size - pos else length(readBin(reader$con, "raw", 1L))
  if (trailing > 0) {
    fail("has data after the Arrow end-of-stream marker at byte %.0f", pos - 4)
  }
  invisible(c(batches = batches, bytes = pos))
}

# A connection that reads the file as nanoarrow::read_nanoarrow() does (gz and
# bz2 files decompressed, a zip file's single member), and a way to skip bytes:
# seek on a plain file, read and discard on a compressed one, whose size is
# unknown until read.
ipc_reader <- function(path, extension) {
  if (extension %in% c("gz", "bz2", "zip")) {
    con <- if (extension == "zip") {
      members <- utils::unzip(path, list = TRUE)$Name
      if (length(members) != 1L) {
        stop(sprintf("file %s must hold exactly one file (holds %d)", path,
                     length(members)), call. = FALSE)
      }
      unz(path, members)
    } else {
      gzfile(path)
    }
    open(con, "rb")
    skip <- function(n) {
      done <- 0
      while (done < n) {
        got <- length(readBin(con, "raw", min(n - done, 1024^2)))
        if (!got) break
        done <- done + got
      }
      done
    }
    return(list(con = con, size = Inf, skip = skip))
  }
  con <- file(path, "rb")
  list(con = con, size = file.size(path), skip = function(n) {
    seek(con, seek(con, rw = "read") + n, rw = "read")
    n
  })
}

# The header type (1 schema, 2 dictionary batch, 3 record batch) and body length
# of a flatbuffer `Message` table, reached through the root offset and the
# vtable with every offset checked against the buffer; NULL if any is outside.
ipc_message_header <- function(metadata) {
  n <- length(metadata)
  inside <- function(at, width) !is.na(at) && at >= 0 && at + width <= n
  u16 <- function(at) {
    readBin(metadata[at + 1:2], "integer", size = 2L, signed = FALSE,
            endian = "little")
  }
  u32 <- function(at) {
    value <- le_int32(metadata[at + 1:4])
    if (value < 0L) value + 2^32 else as.double(value)
  }
  if (!inside(0, 4L)) return(NULL)
  table <- u32(0)
  if (!inside(table, 4L)) return(NULL)
  vtable <- table - le_int32(metadata[table + 1:4])
  if (!inside(vtable, 4L)) return(NULL)
  vtable_size <- u16(vtable)
  table_size <- u16(vtable + 2)
  if (vtable_size < 4L || !inside(vtable, vtable_size) || !inside(table, table_size)) {
    return(NULL)
  }
  field <- function(index, width) {
    slot <- 4L + 2L * index
    if (slot + 2L > vtable_size) return(NA)
    offset <- u16(vtable + slot)
    if (offset == 0L) return(NA)
    if (offset + width > table_size) return(NULL)
    table + offset
  }
  type_at <- field(1L, 1L)
  body_at <- field(3L, 8L)
  if (is.null(type_at) || is.null(body_at)) return(NULL)
  type <- if (is.na(type_at)) 0L else as.integer(metadata[type_at + 1])
  body <- if (is.na(body_at)) 0 else {
    high <- le_int32(metadata[body_at + 5:8])
    if (high < 0L) return(NULL)
    high * 2^32 + u32(body_at)
  }
  list(type = type, body = body)
}

le_int32 <- function(bytes) {
  readBin(bytes, "integer", size = 4L, endian = "little")
}

# The extension as nanoarrow reads it to choose a (de)compressing connection.
path_extension <- function(path) {
  at <- regexpr("\\.([[:alnum:]]+)$", path)
  ifelse(at > -1L, substring(path, at + 1L), "")
}
