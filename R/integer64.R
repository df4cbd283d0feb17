# bit64's integer64 stores each int64 in the 8 bytes of a double; read as a
# double it is garbage. Without depending on bit64, the bytes are reread as two
# 32-bit words and put together again. Every int64 of magnitude up to 2^53 is a
# double exactly; larger ones are refused rather than rounded. The most
# negative int64 is bit64's NA.
integer64_to_double <- function(x, label) {
  if (!inherits(x, "integer64")) return(x)
  bytes <- writeBin(as.double(unclass(x)), raw(), size = 8L, endian = "little")
  words <- readBin(bytes, "integer", n = 2L * length(x), size = 4L,
                   endian = "little")
  # readBin() gives NA for the word 0x80000000, which is -2^31.
  words <- ifelse(is.na(words), -2^31, as.double(words))
  odd <- seq.int(1L, by = 2L, length.out = length(x))
  low <- words[odd]
  low <- low + ifelse(low < 0, 2^32, 0)
  high <- words[odd + 1L]
  missing_value <- high == -2^31 & low == 0
  exact <- missing_value | (high >= -2^21 & (high < 2^21 | (high == 2^21 & low == 0)))
  if (!all(exact)) {
    stop(sprintf("integer64 column `%s` has values beyond 2^53 in magnitude, which a double cannot hold exactly (first at position %d)",
                 label, which(!exact)[1L]), call. = FALSE)
  }
  out <- high * 2^32 + low
  out[missing_value] <- NA_real_
  attributes(out) <- attributes(x)[setdiff(names(attributes(x)), "class")]
  out
}

# The integer64 columns of a data frame (or list) as doubles.
integer64_frame <- function(data) {
  if (!is.list(data)) return(data)
  wide <- which(vapply(data, inherits, logical(1), what = "integer64"))
  for (j in wide) data[[j]] <- integer64_to_double(data[[j]], names(data)[j])
  data
}
