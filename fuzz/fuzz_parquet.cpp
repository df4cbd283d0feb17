// libFuzzer target for the native Parquet column-chunk decoder: the input is
// a codec byte (0 none, 1 Snappy), a physical-type byte (1 INT32, 5 DOUBLE),
// an optional-column byte, the row count (two bytes, little-endian) and the
// chunk's bytes. A broken chunk must make the decoder give up, never read or
// write outside the chunk or the output, leak or hit undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../src/parquet_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int codec = data[0] & 1;
  const int value_size = (data[1] & 1) ? 8 : 4;
  const bool optional = data[2] & 1;
  const int64_t rows = data[3] | (data[4] << 8);
  std::vector<uint8_t> chunk(data + 5, data + size);  // exact bounds for ASan
  std::vector<uint8_t> out(static_cast<size_t>(rows) * value_size + 1);
  mirrowfen::parquet::scratch buffers;
  try {
    mirrowfen::parquet::read_chunk(chunk.data(), chunk.size(), codec, value_size, optional,
                                   rows, out.data(), buffers);
  } catch (const mirrowfen::parquet::give_up&) {
  }
  return 0;
}
