// The native Parquet reader of src/parquet_read.h, giving R vectors.
#include <Rcpp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "nanoarrow.h"
#include "parquet_batch.h"
#include "parquet_read.h"

using namespace Rcpp;

// The column chunks of one row group of `path`, at byte ranges `starts` /
// `lengths`, of physical types `types` (1 INT32, 5 DOUBLE), codecs
// `codecs` (0 none, 1 Snappy) and optional or not, `rows` values each: a
// list of integer and double vectors, or NULL when a chunk is beyond the
// native reader.
//' @noRd
// [[Rcpp::export]]
SEXP cox_parquet_read_chunks_cpp(std::string path, NumericVector starts, NumericVector lengths,
                                 IntegerVector types, IntegerVector codecs,
                                 LogicalVector optional, double rows) {
  const R_xlen_t n = starts.size();
  if (!mirrowfen::parquet::chunks_match(n, lengths.size(), types.size(), codecs.size(),
                                        optional.size(), types.begin(),
                                        static_cast<const ArrowSchema*>(nullptr)))
    stop("internal error: Parquet chunk arguments of different lengths");
  std::ifstream input(path, std::ios::binary);
  if (!input || !(rows >= 0 && rows <= 2147483647.0)) return R_NilValue;
  List out(n);
  mirrowfen::parquet::scratch buffers;
  for (R_xlen_t k = 0; k < n; ++k) {
    if (types[k] != 1 && types[k] != 5) return R_NilValue;
    SEXP column = PROTECT(Rf_allocVector(types[k] == 1 ? INTSXP : REALSXP,
                                         static_cast<R_xlen_t>(rows)));
    uint8_t* dst = types[k] == 1 ? reinterpret_cast<uint8_t*>(INTEGER(column))
                                 : reinterpret_cast<uint8_t*>(REAL(column));
    bool ok = mirrowfen::parquet::read_column_chunk(input, starts[k], lengths[k], types[k],
                                                    codecs[k], optional[k] == TRUE,
                                                    static_cast<int64_t>(rows), dst, buffers);
    if (ok) out[k] = column;
    UNPROTECT(1);
    if (!ok) return R_NilValue;
  }
  return out;
}

namespace {

// Column buffers of a pass's batches, reused from row group to row group:
// fresh ones would fault in new pages for every group. A batch owns its
// buffers until it is released (as Arrow's contract asks), which gives them
// back here; the pool lives as long as the reader or its last batch.
struct buffer_pool {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> free;

  std::vector<uint8_t> take() {
    std::lock_guard<std::mutex> hold(lock);
    if (free.empty()) return {};
    std::vector<uint8_t> buffer = std::move(free.back());
    free.pop_back();
    return buffer;
  }
  void give(std::vector<uint8_t>&& buffer) {
    std::lock_guard<std::mutex> hold(lock);
    free.push_back(std::move(buffer));
  }
};

struct pooled_buffer {
  std::shared_ptr<buffer_pool> pool;
  std::vector<uint8_t> data;
};

void return_to_pool(ArrowBufferAllocator* allocator, uint8_t*, int64_t) {
  pooled_buffer* buffer = static_cast<pooled_buffer*>(allocator->private_data);
  buffer->pool->give(std::move(buffer->data));
  delete buffer;
}

}  // namespace

namespace mirrowfen {
namespace parquet {

class group_reader {
 public:
  scratch buffers;
  std::shared_ptr<buffer_pool> pool = std::make_shared<buffer_pool>();
};

std::unique_ptr<group_reader, void (*)(group_reader*)> new_group_reader() {
  return std::unique_ptr<group_reader, void (*)(group_reader*)>(
      new group_reader(), [](group_reader* r) { delete r; });
}

bool read_group(group_reader& reader, const std::string& path, const double* starts,
                const double* lengths, const int* types, const int* codecs, const int* optional,
                int64_t n, double rows, const ArrowSchema* layout, ArrowArrayStream* out) {
  if (!chunks_match(n, n, n, n, n, types, layout))
    throw std::invalid_argument("Parquet chunk arguments that do not match the batch's columns");
  if (!(rows >= 0 && rows <= 2147483647.0) || out->release != nullptr) return false;
  std::ifstream input(path, std::ios::binary);
  if (!input) return false;
  const int64_t count = static_cast<int64_t>(rows);
  ArrowError error;
  ArrowArray array;
  if (ArrowArrayInitFromSchema(&array, const_cast<ArrowSchema*>(layout), &error) != NANOARROW_OK)
    return false;
  struct array_guard {
    ArrowArray* array;
    ~array_guard() {
      if (array->release != nullptr) array->release(array);
    }
  } guard{&array};
  for (int64_t k = 0; k < n; ++k) {
    const int size = types[k] == 1 ? 4 : 8;
    std::unique_ptr<pooled_buffer> column(new pooled_buffer{reader.pool, reader.pool->take()});
    const int64_t bytes = count * size;
    // Never empty: a buffer without data is freed without its deallocator.
    column->data.resize(std::max<size_t>(static_cast<size_t>(bytes), 1));
    bool ok = read_column_chunk(input, starts[k], lengths[k], types[k], codecs[k],
                                optional[k] == 1, count, column->data.data(), reader.buffers);
    if (!ok) {
      reader.pool->give(std::move(column->data));
      return false;
    }
    ArrowBuffer* values = ArrowArrayBuffer(array.children[k], 1);
    uint8_t* data = column->data.data();
    if (ArrowBufferSetAllocator(values, ArrowBufferDeallocator(&return_to_pool, column.get())) !=
        NANOARROW_OK) {
      reader.pool->give(std::move(column->data));
      return false;
    }
    column.release();  // the buffer's deallocator owns it now
    values->data = data;
    values->size_bytes = bytes;
    values->capacity_bytes = bytes;
    array.children[k]->length = count;
    array.children[k]->null_count = 0;
  }
  array.length = count;
  array.null_count = 0;
  ArrowSchema copy;
  if (ArrowArrayFinishBuildingDefault(&array, &error) != NANOARROW_OK ||
      ArrowSchemaDeepCopy(layout, &copy) != NANOARROW_OK)
    return false;
  if (ArrowBasicArrayStreamInit(out, &copy, 1) != NANOARROW_OK) {
    copy.release(&copy);
    return false;
  }
  ArrowBasicArrayStreamSetArray(out, 0, &array);  // the stream owns the batch now
  return true;
}

}  // namespace parquet
}  // namespace mirrowfen

//' @noRd
// [[Rcpp::export]]
SEXP cox_parquet_reader_new_cpp() {
  XPtr<mirrowfen::parquet::group_reader> xp(mirrowfen::parquet::new_group_reader().release(),
                                            true);
  return xp;
}

// Reads one row group natively into one batch of `schema` (a
// nanoarrow_schema of int32 and float64 columns, one per chunk), given as
// the one-batch stream `stream` (a fresh nanoarrow_array_stream). The batch
// owns buffers of the reader's pool until it is released. FALSE, with `stream` untouched, when a chunk is beyond
// the native reader.
//' @noRd
// [[Rcpp::export]]
bool cox_parquet_group_stream_cpp(SEXP reader, std::string path, NumericVector starts,
                                  NumericVector lengths, IntegerVector types,
                                  IntegerVector codecs, LogicalVector optional, double rows,
                                  SEXP schema, SEXP stream) {
  XPtr<mirrowfen::parquet::group_reader> xp(reader);
  if (xp.get() == nullptr) stop("internal error: a released Parquet reader");
  if (TYPEOF(schema) != EXTPTRSXP || R_ExternalPtrAddr(schema) == nullptr ||
      TYPEOF(stream) != EXTPTRSXP || R_ExternalPtrAddr(stream) == nullptr)
    stop("internal error: not an Arrow schema and stream");
  const R_xlen_t n = starts.size();
  if (lengths.size() != n || types.size() != n || codecs.size() != n || optional.size() != n)
    stop("internal error: Parquet chunk arguments of different lengths");
  try {
    return mirrowfen::parquet::read_group(
        *xp, path, starts.begin(), lengths.begin(), types.begin(), codecs.begin(),
        optional.begin(), n, rows, static_cast<const ArrowSchema*>(R_ExternalPtrAddr(schema)),
        static_cast<ArrowArrayStream*>(R_ExternalPtrAddr(stream)));
  } catch (const std::invalid_argument& e) {
    stop(std::string("internal error: ") + e.what());
  }
}
