// Parquet row groups read natively (src/parquet_read.h) as one-batch Arrow
// streams, for the stream states and for the IPC copy of a file.
#ifndef MIRROWFEN_PARQUET_BATCH_H
#define MIRROWFEN_PARQUET_BATCH_H

#include <cstdint>
#include <memory>
#include <string>

#include "nanoarrow.h"

namespace mirrowfen {
namespace parquet {

// The buffers of a reading, kept from row group to row group.
class group_reader;
std::unique_ptr<group_reader, void (*)(group_reader*)> new_group_reader();

// The column chunks of one row group (byte ranges `starts` / `lengths` of
// `path`, physical types `types`: 1 INT32, 5 DOUBLE, `codecs`: 0 none,
// 1 Snappy, optional or not), `rows` values each, as one batch of `layout`
// (int32 and float64 columns, one per chunk) in the fresh stream `out`. The
// batch owns buffers of the reader's pool until it is released. False, with
// `out` untouched, when a chunk is beyond the native reader; throws
// std::invalid_argument when the arguments do not match `layout`.
bool read_group(group_reader& reader, const std::string& path, const double* starts,
                const double* lengths, const int* types, const int* codecs, const int* optional,
                int64_t n, double rows, const ArrowSchema* layout, ArrowArrayStream* out);

}  // namespace parquet
}  // namespace mirrowfen

#endif
