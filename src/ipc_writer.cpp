// A writer of Arrow streams to Arrow IPC stream files that keeps its buffers
// from one file to the next: the temporary IPC copy of a Parquet source is
// written a row group at a time.
#include <Rcpp.h>

#include <stdexcept>

#include <cstdio>
#include <string>

#include "external_sort.h"
#include "nanoarrow.h"
#include "nanoarrow_ipc.h"
#include "parquet_batch.h"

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

  // The reader of row groups read natively (see cox_parquet_group_ipc_cpp()),
  // its buffers kept from group to group.
  std::unique_ptr<mirrowfen::parquet::group_reader, void (*)(mirrowfen::parquet::group_reader*)>
      parquet_ = mirrowfen::parquet::new_group_reader();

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
  const R_xlen_t n = starts.size();
  if (lengths.size() != n || types.size() != n || codecs.size() != n || optional.size() != n)
    stop("internal error: Parquet chunk arguments of different lengths");
  ArrowArrayStream stream;
  stream.release = nullptr;
  bool read = false;
  try {
    read = mirrowfen::parquet::read_group(
        *xp->parquet_, path, starts.begin(), lengths.begin(), types.begin(), codecs.begin(),
        optional.begin(), n, rows, static_cast<const ArrowSchema*>(R_ExternalPtrAddr(schema)),
        &stream);
  } catch (const std::invalid_argument& e) {
    stop(std::string("internal error: ") + e.what());
  }
  if (!read) return false;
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
