// The native Arrow IPC stream reader of ipc_file_reader.h, over nanoarrow's
// IPC decoder (src/vendor/nanoarrow).
#include "ipc_file_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "nanoarrow.h"
#include "nanoarrow_ipc.h"
#include "parallel_sort.h"

namespace mirrowfen {
namespace {

// Message metadata is a few kilobytes, even for wide schemas; more is a
// corrupt file, or not an Arrow stream at all.
constexpr int32_t kMaxMetadata = 64 * 1024 * 1024;
// Buffers of a record batch body start at multiples of 8 bytes.
constexpr uintptr_t kBodyAlignment = 8;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `to`; fewer only at the end of the data.
  virtual size_t read(void* to, size_t n) = 0;
  // Passes over `n` bytes; returns how many there were.
  virtual int64_t skip(int64_t n) = 0;
  // The size at opening, or -1 when unknown.
  virtual int64_t size() const = 0;
};

class FileSource : public ByteSource {
 public:
  FileSource(std::FILE* file, int64_t size) : file_(file), size_(size) {
    // Headers of many small batches then cost one read each 64 KB; a large
    // body is read straight into the caller's buffer.
    std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  }
  ~FileSource() override { std::fclose(file_); }
  size_t read(void* to, size_t n) override { return n ? std::fread(to, 1, n, file_) : 0; }
  int64_t skip(int64_t n) override {
    char scratch[4096];
    int64_t done = 0;
    while (done < n) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(n - done, sizeof scratch));
      const size_t got = std::fread(scratch, 1, want, file_);
      done += static_cast<int64_t>(got);
      if (got < want) break;
    }
    return done;
  }
  int64_t size() const override { return size_; }

 private:
  std::FILE* file_;
  int64_t size_;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t read(void* to, size_t n) override {
    const size_t got = std::min(n, size_ - at_);
    if (got) std::memcpy(to, data_ + at_, got);
    at_ += got;
    return got;
  }
  int64_t skip(int64_t n) override {
    const size_t got = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(size_ - at_)));
    at_ += got;
    return static_cast<int64_t>(got);
  }
  int64_t size() const override { return static_cast<int64_t>(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// What one exported batch points into: the body bytes and the ArrowArray
// tree. The reader lends it to the batch it exports and takes it back when
// the batch is released; a batch still held when the reader goes away (or
// gives up on it) keeps its storage, which it then frees itself. The state is
// atomic because a consumer may release its batch on another thread: of the
// batch's release and the reader's giving up, whichever comes second frees.
struct BatchStorage {
  static constexpr int kLent = 1;
  static constexpr int kOrphaned = 2;

  std::unique_ptr<uint8_t[]> body;
  int64_t capacity = 0;
  std::vector<ArrowArray> nodes;
  std::vector<ArrowArray*> children;
  std::vector<const void*> buffers;
  std::atomic<int> state{0};

  void reserve(int64_t bytes) {
    if (bytes <= capacity) return;
    // Grown by half again at least, so that slowly growing batches settle.
    const int64_t grown = std::max<int64_t>(bytes, capacity + capacity / 2);
    body.reset(new uint8_t[static_cast<size_t>(grown)]);
    capacity = grown;
    // On huge pages where it is large: first touches of fresh small pages
    // can cost more than reading the bytes into them.
    advise_huge_pages(body.get(), static_cast<size_t>(grown));
  }

  bool lent() const { return (state.load(std::memory_order_acquire) & kLent) != 0; }

  // The reader lets go of it: freed now unless a batch still holds it.
  static void orphan(BatchStorage* storage) {
    if ((storage->state.fetch_or(kOrphaned, std::memory_order_acq_rel) & kLent) == 0)
      delete storage;
  }
};

void release_child(ArrowArray* array) { array->release = nullptr; }

void release_batch(ArrowArray* array) {
  BatchStorage* storage = static_cast<BatchStorage*>(array->private_data);
  array->release = nullptr;
  if (storage->state.fetch_and(~BatchStorage::kLent, std::memory_order_acq_rel) &
      BatchStorage::kOrphaned)
    delete storage;
}

int64_t count_nodes(const ArrowArrayView* view) {
  int64_t n = 1;
  for (int64_t c = 0; c < view->n_children; ++c) n += count_nodes(view->children[c]);
  return n;
}

int64_t count_buffers(const ArrowArrayView* view) {
  int64_t n = NANOARROW_MAX_FIXED_BUFFERS;
  for (int64_t c = 0; c < view->n_children; ++c) n += count_buffers(view->children[c]);
  return n;
}

class IpcReader {
 public:
  IpcReader(std::unique_ptr<ByteSource> source, std::string name)
      : source_(std::move(source)), name_(std::move(name)) {
    schema_.release = nullptr;
    selected_schema_.release = nullptr;
    if (ArrowIpcDecoderInit(&decoder_) != NANOARROW_OK) throw std::bad_alloc();
    try {
      if (!read_message() || message_type() != NANOARROW_IPC_MESSAGE_TYPE_SCHEMA)
        fail("is not a valid Arrow IPC stream: it does not begin with a schema message");
    } catch (...) {
      cleanup();
      throw;
    }
  }
  ~IpcReader() { cleanup(); }
  IpcReader(const IpcReader&) = delete;
  IpcReader& operator=(const IpcReader&) = delete;

  const ArrowSchema* schema() const { return selection_.empty() ? &schema_ : &selected_schema_; }

  const ArrowSchema* file_schema() const { return &schema_; }

  // From now on, batches hold only the file's columns at `columns`, in that
  // order, under a schema of those columns without the file's metadata, or
  // with the one pair `key`: `value` when a key is given.
  void select(const std::vector<int64_t>& columns, const std::string& key,
              const std::string& value) {
    if (batches_ > 0 || !selection_.empty())
      throw stream_error(name_ + ": columns can be selected only once, before any batch is read");
    if (columns.empty()) throw stream_error(name_ + ": a selection needs at least one column");
    for (int64_t c : columns) {
      if (c < 0 || c >= schema_.n_children)
        throw stream_error(format_text("%s: no column at position %lld (it has %lld)",
                                       name_.c_str(), static_cast<long long>(c + 1),
                                       static_cast<long long>(schema_.n_children)));
    }
    ArrowSchemaInit(&selected_schema_);
    const int64_t k = static_cast<int64_t>(columns.size());
    bool made = ArrowSchemaSetFormat(&selected_schema_, "+s") == NANOARROW_OK &&
                ArrowSchemaSetName(&selected_schema_, schema_.name ? schema_.name : "") ==
                    NANOARROW_OK &&
                ArrowSchemaAllocateChildren(&selected_schema_, k) == NANOARROW_OK;
    for (int64_t c = 0; made && c < k; ++c)
      made = ArrowSchemaDeepCopy(schema_.children[columns[static_cast<size_t>(c)]],
                                 selected_schema_.children[c]) == NANOARROW_OK;
    if (made && !key.empty()) {
      ArrowBuffer pairs;
      made = ArrowMetadataBuilderInit(&pairs, nullptr) == NANOARROW_OK;
      if (made) {
        made = ArrowMetadataBuilderAppend(&pairs, ArrowCharView(key.c_str()),
                                          ArrowCharView(value.c_str())) == NANOARROW_OK &&
               ArrowSchemaSetMetadata(&selected_schema_,
                                      reinterpret_cast<const char*>(pairs.data)) == NANOARROW_OK;
        ArrowBufferReset(&pairs);
      }
    }
    if (!made) {
      selected_schema_.release(&selected_schema_);
      selected_schema_.release = nullptr;
      throw std::bad_alloc();
    }
    selected_schema_.flags = schema_.flags;
    selection_ = columns;
  }

  // The next record batch into `out`; false after the end-of-stream marker.
  bool next(ArrowArray* out) {
    while (read_message()) {
      if (message_type() == NANOARROW_IPC_MESSAGE_TYPE_RECORD_BATCH) {
        export_batch(out);
        return true;
      }
    }
    return false;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw stream_error(name_ + " " + what);
  }
  [[noreturn]] void truncated(const std::string& where) const {
    fail("is truncated: it ends " + where + " (was it written completely?)");
  }

  void cleanup() {
    if (schema_.release != nullptr) schema_.release(&schema_);
    schema_.release = nullptr;
    if (selected_schema_.release != nullptr) selected_schema_.release(&selected_schema_);
    selected_schema_.release = nullptr;
    ArrowIpcDecoderReset(&decoder_);
    for (BatchStorage* storage : storages_) BatchStorage::orphan(storage);
    storages_.clear();
  }

  size_t read(void* to, size_t n) {
    const size_t got = source_->read(to, n);
    pos_ += static_cast<int64_t>(got);
    return got;
  }

  int64_t remaining() const {
    const int64_t size = source_->size();
    return size < 0 ? INT64_MAX : size - pos_;
  }

  static int32_t le_int32(const uint8_t* p) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16) |
                       (static_cast<uint32_t>(p[3]) << 24);
    int32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
  }

  // The decoder copies the header type byte of the file into its enum
  // unchecked; read as a plain int, an unknown type is just another number.
  int message_type() const {
    static_assert(sizeof(decoder_.message_type) == sizeof(int), "an enum is an int");
    int type;
    std::memcpy(&type, &decoder_.message_type, sizeof type);
    return type;
  }

  std::string message_at(int64_t start) const {
    return format_text("message %lld at byte %lld", static_cast<long long>(messages_ + 1),
                       static_cast<long long>(start));
  }

  // Reads one message's framing and metadata, and the body of a schema or
  // dictionary message; leaves a record batch's body to export_batch(). False
  // at the end-of-stream marker, after checking that nothing follows it.
  bool read_message() {
    if (ended_) return false;
    const int64_t start = pos_;
    uint8_t prefix[8];
    const size_t got = read(prefix, 4);
    if (got == 0 && messages_ == 0) fail("is empty: it holds no Arrow IPC stream");
    if (got == 0) truncated("without the Arrow end-of-stream marker");
    if (got < 4)
      truncated(format_text("inside a message header at byte %lld", static_cast<long long>(start)));
    if (messages_ == 0 && std::memcmp(prefix, "ARRO", 4) == 0)
      fail("is in the Arrow IPC file format (Feather v2), not the Arrow IPC stream format");
    int32_t prefix_size = 4;
    int32_t metadata_length = le_int32(prefix);
    if (metadata_length == -1) {
      if (read(prefix + 4, 4) < 4)
        truncated(format_text("inside a message header at byte %lld", static_cast<long long>(start)));
      prefix_size = 8;
      metadata_length = le_int32(prefix + 4);
    }
    if (metadata_length == 0) {
      ended_ = true;
      uint8_t extra;
      if (read(&extra, 1) != 0)
        fail(format_text("has data after the Arrow end-of-stream marker at byte %lld",
                         static_cast<long long>(pos_ - 1 - 4)));
      return false;
    }
    if (metadata_length < 0 || metadata_length > kMaxMetadata)
      fail(format_text("is not a valid Arrow IPC stream: %s has an invalid metadata length (%ld)",
                       message_at(start).c_str(), static_cast<long>(metadata_length)));
    if (metadata_length > remaining())
      truncated(format_text(
          "inside message %lld, which starts at byte %lld and needs %ld bytes of metadata where %lld remain",
          static_cast<long long>(messages_ + 1), static_cast<long long>(start),
          static_cast<long>(metadata_length), static_cast<long long>(remaining())));
    // The flatbuffer starts 8 bytes into the buffer, aligned as its verifier
    // requires, whether or not the message has a continuation marker.
    const size_t lead = 8 - static_cast<size_t>(prefix_size);
    metadata_.resize(8 + static_cast<size_t>(metadata_length));
    std::memcpy(metadata_.data() + lead, prefix, static_cast<size_t>(prefix_size));
    if (read(metadata_.data() + 8, static_cast<size_t>(metadata_length)) <
        static_cast<size_t>(metadata_length))
      truncated(format_text("inside message %lld, which starts at byte %lld",
                            static_cast<long long>(messages_ + 1), static_cast<long long>(start)));

    ArrowBufferView header;
    header.data.data = metadata_.data() + lead;
    header.size_bytes = static_cast<int64_t>(metadata_.size() - lead);
    ArrowError error;
    error.message[0] = '\0';
    if (ArrowIpcDecoderVerifyHeader(&decoder_, header, &error) != NANOARROW_OK)
      fail(format_text("is not a valid Arrow IPC stream: %s has corrupt metadata (%s)",
                       message_at(start).c_str(), error.message));
    if (messages_ == 0 && message_type() != NANOARROW_IPC_MESSAGE_TYPE_SCHEMA)
      fail("is not a valid Arrow IPC stream: it does not begin with a schema message");
    body_length_ = decoder_.body_size_bytes;
    if (body_length_ < 0)
      fail(format_text("is not a valid Arrow IPC stream: %s has a negative body length",
                       message_at(start).c_str()));
    if (body_length_ > remaining())
      truncated(format_text(
          "inside message %lld, which starts at byte %lld and needs a body of %lld bytes where %lld remain",
          static_cast<long long>(messages_ + 1), static_cast<long long>(start),
          static_cast<long long>(body_length_), static_cast<long long>(remaining())));
    if (ArrowIpcDecoderDecodeHeader(&decoder_, header, &error) != NANOARROW_OK)
      fail(format_text("cannot be read: %s: %s", message_at(start).c_str(), error.message));
    message_start_ = start;

    switch (message_type()) {
      case NANOARROW_IPC_MESSAGE_TYPE_SCHEMA:
        if (messages_ != 0)
          fail(format_text("is not a valid Arrow IPC stream: %s is a second schema",
                           message_at(start).c_str()));
        if (ArrowIpcDecoderDecodeSchema(&decoder_, &schema_, &error) != NANOARROW_OK) {
          schema_.release = nullptr;
          fail(format_text("cannot be read: its schema (%s): %s", message_at(start).c_str(),
                           error.message));
        }
        if (ArrowIpcDecoderSetSchema(&decoder_, &schema_, &error) != NANOARROW_OK)
          fail(format_text("cannot be read: its schema (%s): %s", message_at(start).c_str(),
                           error.message));
        skip_body(start);
        break;
      case NANOARROW_IPC_MESSAGE_TYPE_RECORD_BATCH:
        // Counted once its body is read.
        return true;
      case NANOARROW_IPC_MESSAGE_TYPE_DICTIONARY_BATCH:
        fail(format_text("cannot be read: %s is a dictionary batch; dictionary-encoded columns are not supported",
                         message_at(start).c_str()));
      default:
        fail(format_text("is not a valid Arrow IPC stream: %s is neither a schema nor a record batch",
                         message_at(start).c_str()));
    }
    ++messages_;
    return true;
  }

  void skip_body(int64_t start) {
    const int64_t skipped = source_->skip(body_length_);
    pos_ += skipped;
    if (skipped < body_length_) body_cut(start, skipped);
  }

  [[noreturn]] void body_cut(int64_t start, int64_t got) const {
    truncated(format_text(
        "inside message %lld, which starts at byte %lld and needs a body of %lld bytes where %lld remain",
        static_cast<long long>(messages_ + 1), static_cast<long long>(start),
        static_cast<long long>(body_length_), static_cast<long long>(got)));
  }

  void export_batch(ArrowArray* out) {
    const int64_t start = message_start_;
    BatchStorage& st = free_storage();
    st.reserve(std::max<int64_t>(body_length_, 8));
    const size_t got = read(st.body.get(), static_cast<size_t>(body_length_));
    if (static_cast<int64_t>(got) < body_length_) body_cut(start, static_cast<int64_t>(got));

    ArrowBufferView body;
    body.data.data = st.body.get();
    body.size_bytes = body_length_;
    ArrowArrayView* view = nullptr;
    ArrowError error;
    error.message[0] = '\0';
    const bool decoded =
        ArrowIpcDecoderDecodeArrayView(&decoder_, body, -1, &view, &error) == NANOARROW_OK;
    if (decoded && !sizes_fit(view)) {
      fail(format_text("is not a valid Arrow IPC stream: record batch %lld (%s) has a column whose offset or length is negative or beyond any buffer size",
                       static_cast<long long>(batches_ + 1), message_at(start).c_str()));
    }
    if (decoded && !aligned(view, st.body.get())) {
      fail(format_text("is not a valid Arrow IPC stream: record batch %lld (%s) has a buffer that does not start at a multiple of 8 bytes into its body",
                       static_cast<long long>(batches_ + 1), message_at(start).c_str()));
    }
    if (!decoded || !valid(view, &error))
      fail(format_text("is not a valid Arrow IPC stream: record batch %lld (%s): %s",
                       static_cast<long long>(batches_ + 1), message_at(start).c_str(),
                       error.message));
    if (st.nodes.empty()) {
      st.nodes.resize(static_cast<size_t>(count_nodes(view)));
      st.children.resize(st.nodes.size());
      st.buffers.resize(static_cast<size_t>(count_buffers(view)));
    }
    size_t next_node = 1;
    size_t next_buffer = 0;
    fill(view, &st.nodes[0], st, next_node, next_buffer, start,
         selection_.empty() ? nullptr : &selection_);
    ++messages_;
    ++batches_;
    *out = st.nodes[0];
    out->release = release_batch;
    out->private_data = &st;
    st.state.fetch_or(BatchStorage::kLent, std::memory_order_acq_rel);
  }

  // Storage that no batch holds. Consumers that hold a batch or two while
  // reading the next (to check one beside the reading of another) find theirs
  // among a few kept; one that holds more makes the reader give up on the
  // oldest held, which its batch then frees.
  BatchStorage& free_storage() {
    for (BatchStorage* storage : storages_)
      if (!storage->lent()) return *storage;
    std::unique_ptr<BatchStorage> fresh(new BatchStorage());
    if (storages_.size() >= kKeptStorages) {
      BatchStorage::orphan(storages_.front());
      storages_.erase(storages_.begin());
    }
    storages_.push_back(fresh.get());
    return *fresh.release();
  }

  // The values of the columns handed out are checked in full; those of the
  // others, never read, only as far as their buffers' sizes.
  bool valid(ArrowArrayView* view, ArrowError* error) const {
    if (selection_.empty())
      return ArrowArrayViewValidate(view, NANOARROW_VALIDATION_LEVEL_FULL, error) == NANOARROW_OK;
    if (ArrowArrayViewValidate(view, NANOARROW_VALIDATION_LEVEL_DEFAULT, error) != NANOARROW_OK)
      return false;
    for (int64_t c : selection_) {
      if (ArrowArrayViewValidate(view->children[c], NANOARROW_VALIDATION_LEVEL_FULL, error) !=
          NANOARROW_OK)
        return false;
    }
    return true;
  }

  // Whether every buffer of `view` with bytes in it starts at a multiple of 8
  // bytes into the body (which is allocated aligned), as the format requires:
  // values are read in place as the types they hold.
  static bool aligned(const ArrowArrayView* view, const uint8_t* body) {
    for (int b = 0; b < NANOARROW_MAX_FIXED_BUFFERS; ++b) {
      const ArrowBufferView& buffer = view->buffer_views[b];
      if (buffer.size_bytes > 0 && buffer.data.as_uint8 != nullptr &&
          (buffer.data.as_uint8 - body) % 8 != 0)
        return false;
    }
    for (int64_t c = 0; c < view->n_children; ++c)
      if (!aligned(view->children[c], body)) return false;
    return view->dictionary == nullptr || aligned(view->dictionary, body);
  }

  // Whether every node's offset and length are non-negative and small
  // enough that the buffer sizes they imply (validation multiplies them by
  // the element width in bits) are 64-bit numbers.
  static bool sizes_fit(const ArrowArrayView* view) {
    if (view->offset < 0 || view->length < 0 || view->offset > INT64_MAX / 4 - view->length)
      return false;
    const int64_t elements = view->offset + view->length + 1;
    for (int b = 0; b < NANOARROW_MAX_FIXED_BUFFERS; ++b) {
      const int64_t bits = view->layout.element_size_bits[b];
      if (bits > 0 && elements > INT64_MAX / 4 / bits) return false;
    }
    for (int64_t c = 0; c < view->n_children; ++c)
      if (!sizes_fit(view->children[c])) return false;
    return true;
  }

  // Fills `to` from `view`; with `pick`, its children are those of `view`
  // at the positions `pick` holds.
  void fill(const ArrowArrayView* view, ArrowArray* to, BatchStorage& st, size_t& next_node,
            size_t& next_buffer, int64_t start, const std::vector<int64_t>* pick = nullptr) {
    const int64_t n_children =
        pick != nullptr ? static_cast<int64_t>(pick->size()) : view->n_children;
    if (n_children > 0 && next_node + static_cast<size_t>(n_children) > st.nodes.size())
      fail(format_text("is not a valid Arrow IPC stream: record batch %lld (%s) changes the layout of its columns",
                       static_cast<long long>(batches_ + 1), message_at(start).c_str()));
    int64_t n_buffers = 0;
    const void** buffers = st.buffers.data() + next_buffer;
    const uint8_t* base = st.body.get();
    for (int b = 0; b < NANOARROW_MAX_FIXED_BUFFERS; ++b) {
      if (view->layout.buffer_type[b] == NANOARROW_BUFFER_TYPE_NONE) break;
      const void* data = view->buffer_views[b].data.data;
      const uint8_t* at = static_cast<const uint8_t*>(data);
      // Values are read in place as their own type: their buffer must be
      // aligned as the format requires.
      if (at != nullptr && at >= base && at < base + body_length_ &&
          static_cast<uintptr_t>(at - base) % kBodyAlignment != 0)
        fail(format_text("is not a valid Arrow IPC stream: record batch %lld (%s) has a buffer at body offset %lld, not a multiple of 8",
                         static_cast<long long>(batches_ + 1), message_at(start).c_str(),
                         static_cast<long long>(at - base)));
      buffers[n_buffers++] = data;
    }
    if (view->n_variadic_buffers > 0)
      fail(format_text("cannot be read: record batch %lld (%s) holds a column of a type with variadic buffers",
                       static_cast<long long>(batches_ + 1), message_at(start).c_str()));
    next_buffer += NANOARROW_MAX_FIXED_BUFFERS;
    to->length = view->length;
    to->null_count = view->null_count;
    to->offset = view->offset;
    to->n_buffers = n_buffers;
    to->buffers = buffers;
    to->n_children = n_children;
    to->dictionary = nullptr;
    to->release = release_child;
    to->private_data = nullptr;
    ArrowArray** children = st.children.data() + next_node;
    to->children = n_children > 0 ? children : nullptr;
    const size_t first = next_node;
    next_node += static_cast<size_t>(n_children);
    for (int64_t c = 0; c < n_children; ++c) {
      ArrowArray* child = &st.nodes[first + static_cast<size_t>(c)];
      children[c] = child;
      const int64_t from = pick != nullptr ? (*pick)[static_cast<size_t>(c)] : c;
      fill(view->children[from], child, st, next_node, next_buffer, start);
    }
  }

  std::unique_ptr<ByteSource> source_;
  std::string name_;
  ArrowIpcDecoder decoder_;
  ArrowSchema schema_;
  // The columns handed out (all of them when empty) and their schema.
  std::vector<int64_t> selection_;
  ArrowSchema selected_schema_;
  std::vector<uint8_t> metadata_;
  static constexpr size_t kKeptStorages = 3;
  std::vector<BatchStorage*> storages_;
  int64_t pos_ = 0;
  int64_t messages_ = 0;
  int64_t batches_ = 0;
  int64_t body_length_ = 0;
  int64_t message_start_ = 0;
  bool ended_ = false;
};

struct StreamData {
  std::unique_ptr<IpcReader> reader;
  std::string error;
};

StreamData* data_of(ArrowArrayStream* stream) {
  return static_cast<StreamData*>(stream->private_data);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamData* data = data_of(stream);
  if (ArrowSchemaDeepCopy(data->reader->schema(), out) != NANOARROW_OK) {
    data->error = "out of memory copying the schema";
    return ENOMEM;
  }
  return 0;
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamData* data = data_of(stream);
  // A reader that failed stays failed: the file is not read past the fault.
  if (!data->error.empty()) return EIO;
  try {
    if (!data->reader->next(out)) out->release = nullptr;
    return 0;
  } catch (const stream_error& e) {
    data->error = e.what();
    return EIO;
  } catch (const std::bad_alloc&) {
    data->error = "out of memory reading a record batch";
    return ENOMEM;
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  StreamData* data = data_of(stream);
  return data->error.empty() ? nullptr : data->error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  delete data_of(stream);
  stream->release = nullptr;
}

void export_stream(std::unique_ptr<ByteSource> source, const std::string& name,
                   ArrowArrayStream* out) {
  std::unique_ptr<StreamData> data(new StreamData());
  data->reader.reset(new IpcReader(std::move(source), name));
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
  out->private_data = data.release();
}

}  // namespace

void open_ipc_file_stream(const std::string& path, const std::string& name,
                          ArrowArrayStream* out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    throw stream_error(name + " cannot be opened: " + std::strerror(errno));
  int64_t size = -1;
#if defined(_WIN32)
  if (_fseeki64(file, 0, SEEK_END) == 0) size = _ftelli64(file);
  _fseeki64(file, 0, SEEK_SET);
#else
  if (fseeko(file, 0, SEEK_END) == 0) size = static_cast<int64_t>(ftello(file));
  fseeko(file, 0, SEEK_SET);
#endif
  std::unique_ptr<ByteSource> source(new FileSource(file, size));
  export_stream(std::move(source), name, out);
}

bool is_ipc_file_stream(const ArrowArrayStream* stream) {
  return stream != nullptr && stream->get_next == stream_get_next;
}

const ArrowSchema* ipc_file_schema(ArrowArrayStream* stream) {
  if (!is_ipc_file_stream(stream) || stream->release == nullptr)
    throw stream_error("not an open stream of the native IPC file reader");
  return data_of(stream)->reader->file_schema();
}

void select_ipc_file_columns(ArrowArrayStream* stream, const std::vector<int64_t>& columns,
                             const std::string& key, const std::string& value) {
  if (!is_ipc_file_stream(stream) || stream->release == nullptr)
    throw stream_error("not an open stream of the native IPC file reader");
  data_of(stream)->reader->select(columns, key, value);
}

void open_ipc_bytes_stream(const uint8_t* data, size_t size, const std::string& name,
                           ArrowArrayStream* out) {
  std::unique_ptr<ByteSource> source(new MemorySource(data, size));
  export_stream(std::move(source), name, out);
}

namespace {

struct ChainData {
  std::vector<ArrowArrayStream> parts;
  std::vector<std::string> names;
  ArrowSchema schema;
  size_t current = 0;
  std::string error;

  ~ChainData() {
    for (ArrowArrayStream& part : parts)
      if (part.release != nullptr) part.release(&part);
    if (schema.release != nullptr) schema.release(&schema);
  }
};

ChainData* chain_of(ArrowArrayStream* stream) {
  return static_cast<ChainData*>(stream->private_data);
}

int chain_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  ChainData* data = chain_of(stream);
  if (ArrowSchemaDeepCopy(&data->schema, out) != NANOARROW_OK) {
    data->error = "out of memory copying the schema";
    return ENOMEM;
  }
  return 0;
}

int chain_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  ChainData* data = chain_of(stream);
  if (!data->error.empty()) return EIO;
  while (data->current < data->parts.size()) {
    ArrowArrayStream& part = data->parts[data->current];
    const int code = part.get_next(&part, out);
    if (code != 0) {
      const char* text = part.get_last_error != nullptr ? part.get_last_error(&part) : nullptr;
      data->error = text != nullptr ? std::string(text)
                                    : data->names[data->current] +
                                          format_text(": cannot read a batch (error %d)", code);
      return code;
    }
    if (out->release != nullptr) return 0;
    // Its last batch is released already, or keeps its own storage.
    part.release(&part);
    part.release = nullptr;
    data->current += 1;
  }
  out->release = nullptr;
  return 0;
}

const char* chain_get_last_error(ArrowArrayStream* stream) {
  ChainData* data = chain_of(stream);
  return data->error.empty() ? nullptr : data->error.c_str();
}

void chain_release(ArrowArrayStream* stream) {
  delete chain_of(stream);
  stream->release = nullptr;
}

std::string schema_columns(const ArrowSchema& schema) {
  std::string text;
  for (int64_t c = 0; c < schema.n_children; ++c) {
    const ArrowSchema* child = schema.children[c];
    if (c > 0) text += ", ";
    text += std::string(child->name != nullptr ? child->name : "") + " (" + child->format + ")";
  }
  return text;
}

bool same_columns(const ArrowSchema& a, const ArrowSchema& b) {
  if (a.n_children != b.n_children) return false;
  for (int64_t c = 0; c < a.n_children; ++c) {
    const ArrowSchema* x = a.children[c];
    const ArrowSchema* y = b.children[c];
    if (std::strcmp(x->format, y->format) != 0 ||
        std::strcmp(x->name != nullptr ? x->name : "", y->name != nullptr ? y->name : "") != 0)
      return false;
  }
  return true;
}

}  // namespace

void chain_streams(std::vector<ArrowArrayStream>& parts, const std::vector<std::string>& names,
                   ArrowArrayStream* out) {
  std::unique_ptr<ChainData> data(new ChainData());
  data->schema.release = nullptr;
  data->parts.swap(parts);  // released with `data` from here on
  data->names = names;
  if (data->parts.empty() || data->names.size() != data->parts.size())
    throw stream_error("a chain of streams needs at least one stream, and one name each");
  for (size_t k = 0; k < data->parts.size(); ++k) {
    ArrowArrayStream& part = data->parts[k];
    if (part.release == nullptr)
      throw stream_error(data->names[k] + ": null or already-released Arrow stream");
    ArrowSchema schema;
    schema.release = nullptr;
    if (part.get_schema(&part, &schema) != 0) {
      const char* text = part.get_last_error != nullptr ? part.get_last_error(&part) : nullptr;
      throw stream_error(data->names[k] + ": cannot read its schema: " +
                         (text != nullptr ? text : "?"));
    }
    if (k == 0) {
      data->schema = schema;
      continue;
    }
    const bool same = same_columns(data->schema, schema);
    const std::string found = same ? std::string() : schema_columns(schema);
    schema.release(&schema);
    if (!same)
      throw stream_error(format_text(
          "%s has the columns %s, but %s has %s: the files read in a row must have the same "
          "columns and column types",
          data->names[k].c_str(), found.c_str(), data->names[0].c_str(),
          schema_columns(data->schema).c_str()));
  }
  out->get_schema = chain_get_schema;
  out->get_next = chain_get_next;
  out->get_last_error = chain_get_last_error;
  out->release = chain_release;
  out->private_data = data.release();
}

}  // namespace mirrowfen
