// libFuzzer target for the native Arrow IPC stream reader: the input is the
// bytes of a file, read by the reader into a census state and an evaluation
// state, once more with its columns selected in reverse order (as a selection
// by name does: the others are not handed out nor fully checked), once more
// by a state that checks its rows by their hash alone (a fit's later pass),
// and once more with every batch held until the end (each then keeps its own
// buffers). Broken input must end in a stream_error, never in a read outside
// the bytes or the buffers, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../src/cox_state.h"
#include "../src/ipc_file_reader.h"

namespace {

const char* const kName = "fuzz: file input";

bool open(const uint8_t* data, size_t size, ArrowArrayStream* stream) {
  try {
    mirrowfen::open_ipc_bytes_stream(data, size, kName, stream);
    return true;
  } catch (const mirrowfen::stream_error&) {
    return false;
  }
}

// Covariates as the schema says (the columns after time and status).
int covariates(ArrowArrayStream* stream) {
  mirrowfen::OwnedSchema schema;
  if (stream->get_schema(stream, &schema.s) != 0) {
    schema.s.release = nullptr;
    return -1;
  }
  const int64_t n = schema.s.n_children;
  return n >= 3 && n <= 10 ? static_cast<int>(n - 2) : -1;
}

// The file's columns in reverse order, but the first when there are more
// than three, which is left out.
bool select_reversed(ArrowArrayStream* stream) {
  try {
    const int64_t n = mirrowfen::ipc_file_schema(stream)->n_children;
    if (n < 3) return false;
    std::vector<int64_t> columns;
    for (int64_t c = n - 1; c >= (n > 3 ? 1 : 0); --c) columns.push_back(c);
    mirrowfen::select_ipc_file_columns(stream, columns);
    return true;
  } catch (const mirrowfen::stream_error&) {
    return false;
  }
}

void run_state(const uint8_t* data, size_t size, bool census, bool selected = false,
               int checks = mirrowfen::CoxStreamState::kCheckAll) {
  ArrowArrayStream stream;
  if (!open(data, size, &stream)) return;
  if (selected && !select_reversed(&stream)) {
    mirrowfen::release_stream(&stream);
    return;
  }
  const int p = covariates(&stream);
  if (p < 0) {
    mirrowfen::release_stream(&stream);
    return;
  }
  std::vector<double> beta(static_cast<size_t>(p), 0.25), center(static_cast<size_t>(p), 0.0);
  try {
    std::unique_ptr<mirrowfen::CoxStreamState> state =
        mirrowfen::make_cox_stream_state(p, census, beta, center, mirrowfen::ColumnLayout());
    state->set_checks(checks);
    state->consume(&stream, kName);
    state->finish();
  } catch (const mirrowfen::stream_error&) {
  }
  mirrowfen::release_stream(&stream);
}

void run_held(const uint8_t* data, size_t size) {
  ArrowArrayStream stream;
  if (!open(data, size, &stream)) return;
  std::vector<std::unique_ptr<mirrowfen::OwnedArray>> held;
  volatile double sink = 0;
  for (int k = 0; k < 64; ++k) {
    std::unique_ptr<mirrowfen::OwnedArray> batch(new mirrowfen::OwnedArray());
    if (stream.get_next(&stream, &batch->a) != 0) {
      batch->a.release = nullptr;
      break;
    }
    if (batch->a.release == nullptr) break;
    held.push_back(std::move(batch));
  }
  // The stream goes first: held batches must stay readable after it.
  mirrowfen::release_stream(&stream);
  for (const auto& batch : held) {
    const ArrowArray& a = batch->a;
    for (int64_t c = 0; c < a.n_children; ++c) {
      const ArrowArray* child = a.children[c];
      if (child->n_buffers >= 2 && child->buffers[1] != nullptr && child->length > 0)
        sink = sink + static_cast<const uint8_t*>(child->buffers[1])[0];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_state(data, size, true);
  run_state(data, size, false);
  run_state(data, size, false, true);
  run_state(data, size, false, false, mirrowfen::CoxStreamState::kCheckSame);
  run_held(data, size);
  return 0;
}
