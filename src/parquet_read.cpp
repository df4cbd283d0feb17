// The native Parquet reader of src/parquet_read.h, giving R vectors.
#include <Rcpp.h>

#include "nanoarrow.h"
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
  std::ifstream input(path, std::ios::binary);
  if (!input || !(rows >= 0)) return R_NilValue;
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

// Buffers of the native reader of a pass, kept from row group to row group:
// two sets of columns, used in turn, so that a batch stays valid while the
// next is read.
struct group_reader {
  mirrowfen::parquet::scratch buffers;
  std::vector<std::vector<uint8_t>> columns[2];
  int turn = 0;
};

}  // namespace

//' @noRd
// [[Rcpp::export]]
SEXP cox_parquet_reader_new_cpp() {
  XPtr<group_reader> xp(new group_reader(), true);
  return xp;
}

// Reads one row group natively into one batch of `schema` (a
// nanoarrow_schema of int32 and float64 columns, one per chunk) that views
// the reader's buffers, given as the one-batch stream `stream` (a fresh
// nanoarrow_array_stream). The batch is valid until the reader has read two
// more row groups. FALSE, with `stream` untouched, when a chunk is beyond
// the native reader.
//' @noRd
// [[Rcpp::export]]
bool cox_parquet_group_stream_cpp(SEXP reader, std::string path, NumericVector starts,
                                  NumericVector lengths, IntegerVector types,
                                  IntegerVector codecs, LogicalVector optional, double rows,
                                  SEXP schema, SEXP stream) {
  XPtr<group_reader> xp(reader);
  if (xp.get() == nullptr) stop("internal error: a released Parquet reader");
  if (TYPEOF(schema) != EXTPTRSXP || R_ExternalPtrAddr(schema) == nullptr ||
      TYPEOF(stream) != EXTPTRSXP || R_ExternalPtrAddr(stream) == nullptr)
    stop("internal error: not an Arrow schema and stream");
  ArrowSchema* layout = static_cast<ArrowSchema*>(R_ExternalPtrAddr(schema));
  ArrowArrayStream* out = static_cast<ArrowArrayStream*>(R_ExternalPtrAddr(stream));
  const R_xlen_t n = starts.size();
  if (layout->n_children != n || !(rows >= 0) || out->release != nullptr) return false;
  std::ifstream input(path, std::ios::binary);
  if (!input) return false;
  std::vector<std::vector<uint8_t>>& columns = xp->columns[xp->turn];
  if (columns.size() < static_cast<size_t>(n)) columns.resize(n);
  const int64_t count = static_cast<int64_t>(rows);
  for (R_xlen_t k = 0; k < n; ++k) {
    const int size = types[k] == 1 ? 4 : 8;
    columns[k].resize(static_cast<size_t>(count) * size);
    if (!mirrowfen::parquet::read_column_chunk(input, starts[k], lengths[k], types[k], codecs[k],
                                               optional[k] == TRUE, count, columns[k].data(),
                                               xp->buffers))
      return false;
  }
  ArrowError error;
  ArrowArray array;
  if (ArrowArrayInitFromSchema(&array, layout, &error) != NANOARROW_OK) return false;
  for (R_xlen_t k = 0; k < n; ++k) {
    ArrowArray* child = array.children[k];
    ArrowBuffer* values = ArrowArrayBuffer(child, 1);
    if (ArrowBufferSetAllocator(values, ArrowBufferDeallocator(
                                            [](ArrowBufferAllocator*, uint8_t*, int64_t) {},
                                            nullptr)) != NANOARROW_OK) {
      array.release(&array);
      return false;
    }
    values->data = columns[k].data();
    values->size_bytes = static_cast<int64_t>(columns[k].size());
    values->capacity_bytes = values->size_bytes;
    child->length = count;
    child->null_count = 0;
  }
  array.length = count;
  array.null_count = 0;
  ArrowSchema copy;
  if (ArrowArrayFinishBuildingDefault(&array, &error) != NANOARROW_OK ||
      ArrowSchemaDeepCopy(layout, &copy) != NANOARROW_OK) {
    array.release(&array);
    return false;
  }
  if (ArrowBasicArrayStreamInit(out, &copy, 1) != NANOARROW_OK) {
    copy.release(&copy);
    array.release(&array);
    return false;
  }
  ArrowBasicArrayStreamSetArray(out, 0, &array);
  xp->turn = 1 - xp->turn;
  return true;
}
