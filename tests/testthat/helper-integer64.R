# integer64 vectors as bit64 lays them out (the int64 bits in the 8 bytes of a
# double), built without bit64. `values` are whole doubles; `NA` gives bit64's
# NA, the most negative int64. Words given as `high`/`low` (signed 32-bit,
# as doubles) build values a double cannot hold.
as_integer64 <- function(values, high = NULL, low = NULL) {
  if (is.null(high)) {
    missing_value <- is.na(values)
    values[missing_value] <- 0
    high <- floor(values / 2^32)
    low <- values - high * 2^32
    high[missing_value] <- -2^31
  }
  low <- ifelse(low >= 2^31, low - 2^32, low)
  words <- as.integer(rbind(ifelse(low == -2^31, NA, low),
                            ifelse(high == -2^31, NA, high)))
  bytes <- writeBin(words, raw(), size = 4L, endian = "little")
  structure(readBin(bytes, "double", n = length(high), size = 8L,
                    endian = "little"),
            class = "integer64")
}
