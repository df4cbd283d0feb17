// Reading Arrow IPC stream files natively: the framing is checked as it is
// read (message lengths, body lengths, buffer bounds through the decoder's
// flatbuffer verification, the end-of-stream marker) and the record batches
// come out of an ArrowArrayStream whose arrays point into one body buffer that
// is reused from batch to batch. Free of R; failures throw stream_error.
#ifndef MIRROWFEN_IPC_FILE_READER_H
#define MIRROWFEN_IPC_FILE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arrow_c_abi.h"
#include "arrow_reader.h"

namespace mirrowfen {

// Opens `path`, reads its schema message and moves a stream of its record
// batches into `out`. Every error, here or later from the stream's get_next
// (as its last error), starts with `name` (e.g. "`source`: file /data/a.arrows")
// and says what is wrong with the file and where.
void open_ipc_file_stream(const std::string& path, const std::string& name,
                          ArrowArrayStream* out);

// The same over bytes in memory, which must outlive the stream.
void open_ipc_bytes_stream(const uint8_t* data, size_t size, const std::string& name,
                           ArrowArrayStream* out);

// Whether `stream` is one that open_ipc_file_stream() or
// open_ipc_bytes_stream() made.
bool is_ipc_file_stream(const ArrowArrayStream* stream);

// The schema of the file that `stream` (from open_ipc_file_stream() or
// open_ipc_bytes_stream()) reads, as its schema message gives it, whatever
// columns the stream gives; it lives as long as the stream.
const ArrowSchema* ipc_file_schema(ArrowArrayStream* stream);

// Makes `stream` (as above, before its first batch) give only the file's
// columns at the 0-based positions `columns`, in that order: its schema then
// holds those columns without the file's metadata, and the values of the
// other columns are never checked beyond their buffers' sizes, nor handed
// out. With a `key`, the schema's metadata is that one pair instead (the
// column roles a selection names). Throws stream_error otherwise.
void select_ipc_file_columns(ArrowArrayStream* stream, const std::vector<int64_t>& columns,
                             const std::string& key = std::string(),
                             const std::string& value = std::string());

// Moves the streams `parts` (each named by the same element of `names` in
// errors) into one stream `out` that gives their batches one stream after the
// other, releasing each as it ends: several files read as one, e.g. the
// partitions of a stratum in order. Its schema is the first stream's,
// metadata included; every stream must have the same columns (names and
// formats), which is checked here. `parts` are released either way.
void chain_streams(std::vector<ArrowArrayStream>& parts, const std::vector<std::string>& names,
                   ArrowArrayStream* out);

// A consumer's message for a batch that such a stream could not read, when
// the consumer says "<label>: cannot read a batch: <the stream's error>": the
// stream's error alone, which already names the file (as `label` does) and
// says what is wrong with it.
inline std::string file_read_failure(const std::string& what, const std::string& label) {
  const std::string wrapper = label + ": cannot read a batch: ";
  if (what.compare(0, wrapper.size(), wrapper) == 0 &&
      what.compare(wrapper.size(), label.size(), label) == 0)
    return what.substr(wrapper.size());
  return what;
}

}  // namespace mirrowfen

#endif
