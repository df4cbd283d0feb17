// A writer of Arrow streams to Arrow IPC stream files that keeps its buffers
// from one file to the next: the temporary IPC copy of a Parquet source is
// written a row group at a time.
#include <Rcpp.h>

#include <cstdio>
#include <string>

#include "external_sort.h"
#include "nanoarrow.h"
#include "nanoarrow_ipc.h"
#include "parquet_read.h"

using namespace Rcpp;

namespace {

// Writes Arrow streams to Arrow IPC stream files, the bytes nanoarrow's IPC
// writer makes, through one encoder whose buffers serve every batch and
// every file: a writer per file faults in fresh pages for every body.
class ipc_stream_writer {
 public:
  ipc_stream_writer() {
    ArrowBufferInit(&message_);
    ArrowBufferInit(&body_);
    ArrowArrayViewInitFromType(&view_, NANOARROW_TYPE_UNINITIALIZED);
    if (ArrowIpcEncoderInit(&encoder_) != NANOARROW_OK) throw std::bad_alloc();
  }
  ipc_stream_writer(const ipc_stream_writer&) = delete;
  ipc_stream_writer& operator=(const ipc_stream_writer&) = delete;
  ~ipc_stream_writer() {
    ArrowIpcEncoderReset(&encoder_);
    ArrowArrayViewReset(&view_);
    ArrowBufferReset(&message_);
    ArrowBufferReset(&body_);
  }

  // Writes the stream `in` (consumed) to `path`; failures name the file.
  void write(ArrowArrayStream* in, const std::string& path) {
    mirrowfen::file_handle out;
    out.file = std::fopen(path.c_str(), "wb");
    if (out.file == nullptr) throw mirrowfen::stream_error("cannot open " + path + " for writing");
    ArrowError error;
    error.message[0] = '\0';
    auto fail = [&](const char* what) {
      throw mirrowfen::stream_error("cannot write " + path + ": " +
                                    (error.message[0] != '\0' ? error.message : what));
    };
    auto put = [&](const void* data, int64_t size) {
      if (size > 0 && std::fwrite(data, 1, static_cast<size_t>(size), out.file) !=
                          static_cast<size_t>(size))
        fail("the disk refused the bytes");
    };
    ArrowSchema schema;
    schema.release = nullptr;
    ArrowArray array;
    array.release = nullptr;
    struct releaser {
      ArrowSchema* schema;
      ArrowArray* array;
      ~releaser() {
        if (array->release != nullptr) array->release(array);
        if (schema->release != nullptr) schema->release(schema);
      }
    } release_both{&schema, &array};
    if (in->get_schema(in, &schema) != 0) fail("no schema");
    ArrowBufferResize(&message_, 0, 0);
    ArrowArrayViewReset(&view_);
    if (ArrowArrayViewInitFromSchema(&view_, &schema, &error) != NANOARROW_OK ||
        ArrowIpcEncoderEncodeSchema(&encoder_, &schema, &error) != NANOARROW_OK ||
        ArrowIpcEncoderFinalizeBuffer(&encoder_, 1, &message_) != NANOARROW_OK)
      fail("a schema it cannot encode");
    put(message_.data, message_.size_bytes);
    for (;;) {
      if (in->get_next(in, &array) != 0) fail("the stream failed");
      if (array.release == nullptr) break;
      ArrowBufferResize(&message_, 0, 0);
      ArrowBufferResize(&body_, 0, 0);
      if (ArrowArrayViewSetArray(&view_, &array, &error) != NANOARROW_OK ||
          ArrowIpcEncoderEncodeSimpleRecordBatch(&encoder_, &view_, &body_, &error) !=
              NANOARROW_OK ||
          ArrowIpcEncoderFinalizeBuffer(&encoder_, 1, &message_) != NANOARROW_OK)
        fail("a batch it cannot encode");
      array.release(&array);
      put(message_.data, message_.size_bytes);
      put(body_.data, body_.size_bytes);
    }
    const int32_t end_of_stream[2] = {-1, 0};
    put(end_of_stream, sizeof end_of_stream);
    if (!out.close()) throw mirrowfen::stream_error("cannot finish writing " + path);
  }

  // Buffers for row groups read natively (see cox_parquet_group_ipc_cpp()),
  // kept from group to group.
  mirrowfen::parquet::scratch parquet_;
  std::vector<std::vector<uint8_t>> columns_;

 private:
  ArrowIpcEncoder encoder_;
  ArrowBuffer message_;
  ArrowBuffer body_;
  ArrowArrayView view_;
};

}  // namespace

// A writer of Arrow streams to IPC files that keeps its buffers from one
// file to the next (see ipc_stream_writer).
//' @noRd
// [[Rcpp::export]]
SEXP cox_ipc_writer_new_cpp() {
  XPtr<ipc_stream_writer> xp(new ipc_stream_writer(), true);
  return xp;
}

// Writes the stream (a nanoarrow_array_stream, consumed) to `path`.
//' @noRd
// [[Rcpp::export]]
void cox_ipc_writer_write_cpp(SEXP writer, SEXP stream, std::string path) {
  XPtr<ipc_stream_writer> xp(writer);
  if (xp.get() == nullptr) stop("internal error: a released IPC writer");
  if (TYPEOF(stream) != EXTPTRSXP || R_ExternalPtrAddr(stream) == nullptr)
    stop("internal error: not a live Arrow stream");
  ArrowArrayStream* in = static_cast<ArrowArrayStream*>(R_ExternalPtrAddr(stream));
  std::string failure;
  try {
    xp->write(in, path);
  } catch (const mirrowfen::stream_error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = "out of memory writing " + path;
  }
  if (in->release != nullptr) in->release(in);
  if (!failure.empty()) stop(failure);
}

//' @noRd
// [[Rcpp::export]]
void cox_ipc_writer_free_cpp(SEXP writer) {
  XPtr<ipc_stream_writer> xp(writer);
  xp.release();
}

// Reads one Parquet row group natively (src/parquet_read.h) into one batch
// of `schema` (a nanoarrow_schema of int32 and float64 columns, one per
// chunk) and writes it to the IPC file `to` with `writer`: the copy of a
// row group without R vectors in between. Returns FALSE, having written
// nothing, when a chunk is beyond the native reader.
//' @noRd
// [[Rcpp::export]]
bool cox_parquet_group_ipc_cpp(SEXP writer, std::string path, NumericVector starts,
                               NumericVector lengths, IntegerVector types,
                               IntegerVector codecs, LogicalVector optional, double rows,
                               SEXP schema, std::string to) {
  XPtr<ipc_stream_writer> xp(writer);
  if (xp.get() == nullptr) stop("internal error: a released IPC writer");
  if (TYPEOF(schema) != EXTPTRSXP || R_ExternalPtrAddr(schema) == nullptr)
    stop("internal error: not an Arrow schema");
  ArrowSchema* layout = static_cast<ArrowSchema*>(R_ExternalPtrAddr(schema));
  const R_xlen_t n = starts.size();
  if (!mirrowfen::parquet::chunks_match(n, lengths.size(), types.size(), codecs.size(),
                                        optional.size(), types.begin(), layout))
    stop("internal error: Parquet chunk arguments that do not match the batch's columns");
  if (!(rows >= 0 && rows <= 2147483647.0)) return false;
  std::ifstream input(path, std::ios::binary);
  if (!input) return false;
  ArrowError error;
  ArrowArray array;
  if (ArrowArrayInitFromSchema(&array, layout, &error) != NANOARROW_OK) return false;
  struct array_guard {
    ArrowArray* array;
    ~array_guard() {
      if (array->release != nullptr) array->release(array);
    }
  } guard{&array};
  const int64_t count = static_cast<int64_t>(rows);
  if (xp->columns_.size() < static_cast<size_t>(n)) xp->columns_.resize(n);
  for (R_xlen_t k = 0; k < n; ++k) {
    const int size = types[k] == 1 ? 4 : 8;
    std::vector<uint8_t>& column = xp->columns_[k];
    column.resize(static_cast<size_t>(count) * size);
    if (!mirrowfen::parquet::read_column_chunk(input, starts[k], lengths[k], types[k],
                                               codecs[k], optional[k] == TRUE, count,
                                               column.data(), xp->parquet_))
      return false;
    // The batch views the column's buffer, which outlives the write.
    ArrowArray* child = array.children[k];
    ArrowBuffer* values = ArrowArrayBuffer(child, 1);
    if (ArrowBufferSetAllocator(values, ArrowBufferDeallocator(
                                            [](ArrowBufferAllocator*, uint8_t*, int64_t) {},
                                            nullptr)) != NANOARROW_OK)
      return false;
    values->data = column.data();
    values->size_bytes = static_cast<int64_t>(column.size());
    values->capacity_bytes = static_cast<int64_t>(column.size());
    child->length = count;
    child->null_count = 0;
  }
  array.length = count;
  array.null_count = 0;
  if (ArrowArrayFinishBuildingDefault(&array, &error) != NANOARROW_OK) return false;
  ArrowSchema copy;
  if (ArrowSchemaDeepCopy(layout, &copy) != NANOARROW_OK) throw std::bad_alloc();
  ArrowArrayStream stream;
  if (ArrowBasicArrayStreamInit(&stream, &copy, 1) != NANOARROW_OK) {
    copy.release(&copy);
    throw std::bad_alloc();
  }
  ArrowBasicArrayStreamSetArray(&stream, 0, &array);
  std::string failure;
  try {
    xp->write(&stream, to);
  } catch (const mirrowfen::stream_error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = "out of memory writing " + to;
  }
  stream.release(&stream);
  if (!failure.empty()) stop(failure);
  return true;
}
