// R entries of the out-of-core sort (external_sort.h), and the writer of its
// sorted rows as Arrow IPC stream files of one batch each.
#include <Rcpp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "external_sort.h"
#include "nanoarrow.h"
#include "nanoarrow_ipc.h"

using namespace Rcpp;

namespace {

void release_nothing(ArrowArray* array) { array->release = nullptr; }

// Writes rows handed one at a time as files of `batch_rows` rows each, named
// `stem`-000001.arrows and on, under `schema` (time float64, status int32,
// the other columns float64): each file is written beside its name and
// renamed once complete, so that no file is ever seen half-written. The
// bytes are those nanoarrow's IPC writer makes (its encoder's), but the
// encoder and its buffers serve every file: a writer per file would fault in
// fresh pages for every batch's body.
class ipc_batch_files {
 public:
  ipc_batch_files(const ArrowSchema* schema, int ncol, int64_t batch_rows, std::string stem)
      : ncol_(ncol), batch_rows_(batch_rows), stem_(std::move(stem)),
        values_(static_cast<size_t>(ncol)), status_(static_cast<size_t>(batch_rows)) {
    for (int c = 0; c < ncol_; ++c)
      if (c != 1) values_[static_cast<size_t>(c)].resize(static_cast<size_t>(batch_rows));
    ArrowBufferInit(&header_);
    ArrowBufferInit(&message_);
    ArrowBufferInit(&body_);
    ArrowArrayViewInitFromType(&view_, NANOARROW_TYPE_UNINITIALIZED);
    if (ArrowIpcEncoderInit(&encoder_) != NANOARROW_OK)
      throw std::bad_alloc();
    encoder_ready_ = true;
    ArrowError error;
    error.message[0] = '\0';
    if (ArrowArrayViewInitFromSchema(&view_, schema, &error) != NANOARROW_OK ||
        ArrowIpcEncoderEncodeSchema(&encoder_, schema, &error) != NANOARROW_OK ||
        ArrowIpcEncoderFinalizeBuffer(&encoder_, 1, &header_) != NANOARROW_OK)
      throw mirrowfen::stream_error(std::string("internal error: the sorted files' schema: ") +
                                    error.message);
  }
  ipc_batch_files(const ipc_batch_files&) = delete;
  ipc_batch_files& operator=(const ipc_batch_files&) = delete;
  ~ipc_batch_files() {
    if (encoder_ready_) ArrowIpcEncoderReset(&encoder_);
    ArrowArrayViewReset(&view_);
    ArrowBufferReset(&header_);
    ArrowBufferReset(&message_);
    ArrowBufferReset(&body_);
    if (!partial_.empty()) std::remove(partial_.c_str());
  }

  void add(const double* row) {
    const size_t at = static_cast<size_t>(fill_);
    for (int c = 0; c < ncol_; ++c) {
      if (c == 1) {
        status_[at] = static_cast<int32_t>(row[1]);
      } else {
        values_[static_cast<size_t>(c)][at] = row[c];
      }
    }
    if (++fill_ == batch_rows_) flush();
  }
  void finish() { flush(); }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  void flush() {
    if (fill_ == 0) return;
    char number[32];
    std::snprintf(number, sizeof number, "-%06d.arrows", static_cast<int>(paths_.size()) + 1);
    const std::string path = stem_ + number;
    partial_ = path + ".partial";
    write_batch(partial_);
    if (std::rename(partial_.c_str(), path.c_str()) != 0)
      throw mirrowfen::stream_error("cannot rename " + partial_ + " to " + path);
    partial_.clear();
    paths_.push_back(path);
    fill_ = 0;
  }

  void encode_batch() {
    std::vector<ArrowArray> children(static_cast<size_t>(ncol_));
    std::vector<ArrowArray*> child_pointers(static_cast<size_t>(ncol_));
    std::vector<const void*> buffers(2 * static_cast<size_t>(ncol_));
    for (int c = 0; c < ncol_; ++c) {
      ArrowArray& child = children[static_cast<size_t>(c)];
      buffers[2 * c] = nullptr;
      buffers[2 * c + 1] = c == 1 ? static_cast<const void*>(status_.data())
                                  : static_cast<const void*>(values_[static_cast<size_t>(c)].data());
      child = ArrowArray{fill_, 0, 0, 2, 0, &buffers[2 * c], nullptr, nullptr, release_nothing,
                         nullptr};
      child_pointers[static_cast<size_t>(c)] = &child;
    }
    const void* struct_buffers[1] = {nullptr};
    ArrowArray batch{fill_, 0, 0, 1, ncol_, struct_buffers, child_pointers.data(), nullptr,
                     release_nothing, nullptr};
    ArrowError error;
    error.message[0] = '\0';
    ArrowBufferResize(&message_, 0, 0);
    ArrowBufferResize(&body_, 0, 0);
    if (ArrowArrayViewSetArray(&view_, &batch, &error) != NANOARROW_OK ||
        ArrowIpcEncoderEncodeSimpleRecordBatch(&encoder_, &view_, &body_, &error) != NANOARROW_OK)
      throw mirrowfen::stream_error(std::string("internal error: a sorted batch: ") + error.message);
    if (ArrowIpcEncoderFinalizeBuffer(&encoder_, 1, &message_) != NANOARROW_OK)
      throw std::bad_alloc();
  }

  void write_batch(const std::string& path) {
    encode_batch();
    const int32_t end_of_stream[2] = {-1, 0};
    mirrowfen::file_handle out;
    out.file = std::fopen(path.c_str(), "wb");
    if (out.file == nullptr) throw mirrowfen::stream_error("cannot open " + path + " for writing");
    auto put = [&](const void* data, int64_t size) {
      return size == 0 || std::fwrite(data, 1, static_cast<size_t>(size), out.file) ==
                              static_cast<size_t>(size);
    };
    const bool ok = put(header_.data, header_.size_bytes) &&
                    put(message_.data, message_.size_bytes) &&
                    put(body_.data, body_.size_bytes) &&
                    put(end_of_stream, sizeof end_of_stream);
    const bool closed = out.close();
    if (!ok) throw mirrowfen::stream_error("cannot write " + path);
    if (!closed) throw mirrowfen::stream_error("cannot finish writing " + path);
  }

  int ncol_;
  int64_t batch_rows_;
  std::string stem_;
  std::vector<std::vector<double>> values_;
  std::vector<int32_t> status_;
  int64_t fill_ = 0;
  std::vector<std::string> paths_;
  std::string partial_;
  ArrowIpcEncoder encoder_;
  bool encoder_ready_ = false;
  ArrowBuffer header_;
  ArrowBuffer message_;
  ArrowBuffer body_;
  ArrowArrayView view_;
};

mirrowfen::external_sort* sorter_of(SEXP sorter) {
  XPtr<mirrowfen::external_sort> xp(sorter);
  if (xp.get() == nullptr) stop("internal error: the sort was already finished");
  return xp.get();
}

}  // namespace

// A sort of rows of `ncol` columns (time, status, then the others): runs of
// `run_rows` rows in memory, written under `dir` in blocks of `block_rows`.
//' @noRd
// [[Rcpp::export]]
SEXP cox_sort_new_cpp(int ncol, double run_rows, double block_rows, std::string dir,
                      int threads) {
  if (ncol < 2 || run_rows < 1 || block_rows < 1 || run_rows > 1e9)
    stop("internal error: bad sort sizes");
  XPtr<mirrowfen::external_sort> xp(
      new mirrowfen::external_sort(ncol, static_cast<int64_t>(run_rows),
                                   static_cast<int64_t>(block_rows), dir, threads),
      true);
  return xp;
}

// Appends rows: `columns` a list of `ncol` numeric or logical vectors of one
// length (checked complete by the caller), `codes` NULL or the rows' strata
// as codes from 1.
//' @noRd
// [[Rcpp::export]]
void cox_sort_append_cpp(SEXP sorter, List columns, SEXP codes) {
  mirrowfen::external_sort* sort = sorter_of(sorter);
  if (columns.size() != sort->ncol())
    stop("internal error: %d columns for a sort of %d", static_cast<int>(columns.size()),
         sort->ncol());
  const R_xlen_t n = Rf_xlength(columns[0]);
  for (R_xlen_t c = 0; c < columns.size(); ++c) {
    SEXP column = columns[c];
    const int type = TYPEOF(column);
    if ((type != REALSXP && type != INTSXP && type != LGLSXP) || Rf_xlength(column) != n)
      stop("internal error: a sort column of another type or length");
  }
  const bool coded = !Rf_isNull(codes);
  if (coded && (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != n))
    stop("internal error: stratum codes of another type or length");
  const int ncol = sort->ncol();
  try {
    // Integer and logical columns as doubles first, then the rows side by
    // side, a stretch of rows at a time so that every column is read in order.
    std::vector<std::vector<double>> converted(static_cast<size_t>(ncol));
    std::vector<const double*> from(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      SEXP column = columns[c];
      if (TYPEOF(column) == REALSXP) {
        from[static_cast<size_t>(c)] = REAL(column);
      } else {
        const int* values = TYPEOF(column) == INTSXP ? INTEGER(column) : LOGICAL(column);
        converted[static_cast<size_t>(c)].assign(values, values + n);
        from[static_cast<size_t>(c)] = converted[static_cast<size_t>(c)].data();
      }
    }
    sort->begin_rows(static_cast<int64_t>(n), coded);
    double* to = sort->appended_rows();
    for (R_xlen_t i = 0; i < n; ++i)
      for (int c = 0; c < ncol; ++c) to[static_cast<size_t>(i) * ncol + c] = from[static_cast<size_t>(c)][i];
    if (coded) std::copy(INTEGER(codes), INTEGER(codes) + n, sort->appended_codes());
    sort->end_rows();
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    stop("out of memory sorting the rows out of core");
  }
}

//' @noRd
// [[Rcpp::export]]
double cox_sort_rows_cpp(SEXP sorter) {
  return static_cast<double>(sorter_of(sorter)->rows_read());
}

// Writes the sorted rows of stratum `code` as files `stem`-000001.arrows and
// on, of `batch_rows` rows each, under `schema` (a nanoarrow_schema); merges
// at most `fan_in` runs at once. Returns the paths.
//' @noRd
// [[Rcpp::export]]
CharacterVector cox_sort_write_cpp(SEXP sorter, int code, std::string stem, SEXP schema,
                                   double batch_rows, int fan_in) {
  mirrowfen::external_sort* sort = sorter_of(sorter);
  if (fan_in < 2) stop("internal error: a merge of fewer than two runs at once");
  if (TYPEOF(schema) != EXTPTRSXP || R_ExternalPtrAddr(schema) == nullptr)
    stop("internal error: not a schema");
  const ArrowSchema* arrow_schema = static_cast<const ArrowSchema*>(R_ExternalPtrAddr(schema));
  if (arrow_schema->n_children != sort->ncol()) stop("internal error: a schema of other columns");
  std::string failure;
  std::vector<std::string> paths;
  try {
    ipc_batch_files sink(arrow_schema, sort->ncol(), static_cast<int64_t>(batch_rows), stem);
    try {
      sort->merge_stratum(code, sink, fan_in);
      paths = sink.paths();
    } catch (...) {
      for (const std::string& path : sink.paths()) std::remove(path.c_str());
      throw;
    }
  } catch (const mirrowfen::stream_error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = "out of memory merging the sorted runs";
  }
  if (!failure.empty()) stop(failure);
  return wrap(paths);
}

// Lets go of the sort's memory and of any run file left.
//' @noRd
// [[Rcpp::export]]
void cox_sort_free_cpp(SEXP sorter) {
  XPtr<mirrowfen::external_sort> xp(sorter);
  xp.release();
}
