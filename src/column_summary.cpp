// cox_eval()'s checks of its inputs in one native sweep, without the
// full-length temporaries that the same in vectorised R allocates.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "efron_parts.h"

using namespace Rcpp;

namespace {

// 0 for a value that is 0 or 1, 1 for a missing one, 2 for any other.
inline int status_problem(double value) {
  if (std::isnan(value)) return 1;
  return value == 0.0 || value == 1.0 ? 0 : 2;
}
inline int status_problem(int value) {
  if (value == NA_INTEGER) return 1;
  return value == 0 || value == 1 ? 0 : 2;
}

// 0 for a finite value, 1 for a missing one, 2 for an infinite one.
inline int value_problem(double value) {
  if (std::isnan(value)) return 1;
  return std::isfinite(value) ? 0 : 2;
}
inline int value_problem(int value) { return value == NA_INTEGER ? 1 : 0; }

// Rows per chunk of the checks: a fixed size, so that the columns' sums,
// added chunk by chunk in order, have the same bits on any number of threads.
constexpr R_xlen_t kCheckRows = 65536;
constexpr double kCheckBytesPerThread = 16.0 * 1024 * 1024;

// What one chunk of rows holds: the first problem of each input (0 none) and
// the partial sums of the columns.
struct CheckChunk {
  int time_problem = 0;
  bool sorted = true;
  int status_problem = 0;
  double status_value = 0.0;
  std::vector<int> x_problem;
  std::vector<double> sum;
};

template <class T, class S, class X>
void check_chunk(const T* time, const S* status, const X* x, R_xlen_t n, R_xlen_t p,
                 R_xlen_t first, R_xlen_t last, CheckChunk& out) {
  for (R_xlen_t i = first; i < last; ++i) {
    const int bad = value_problem(time[i]);
    if (bad != 0) {
      out.time_problem = bad;
      break;
    }
    if (i > 0 && time[i] > time[i - 1]) out.sorted = false;
  }
  for (R_xlen_t i = first; i < last; ++i) {
    const int bad = status_problem(status[i]);
    if (bad != 0) {
      out.status_problem = bad;
      out.status_value = static_cast<double>(status[i]);
      break;
    }
  }
  out.x_problem.assign(static_cast<size_t>(p), 0);
  out.sum.assign(static_cast<size_t>(p), 0.0);
  for (R_xlen_t c = 0; c < p; ++c) {
    const X* v = x + c * n;
    double sum = 0.0;
    for (R_xlen_t i = first; i < last; ++i) {
      const int bad = value_problem(v[i]);
      if (bad != 0) {
        out.x_problem[c] = bad;
        break;
      }
      sum += static_cast<double>(v[i]);
    }
    out.sum[c] = sum;
  }
}

template <class T, class S, class X>
void check_chunks(const T* time, const S* status, const X* x, R_xlen_t n, R_xlen_t p,
                  std::vector<CheckChunk>& chunks, int threads) {
  const int count = static_cast<int>(chunks.size());
  mirrowfen::run_indexed(count, std::max(1, std::min(threads, count)), [&](int c, int) {
    const R_xlen_t first = static_cast<R_xlen_t>(c) * kCheckRows;
    const R_xlen_t last = std::min(n, first + kCheckRows);
    check_chunk(time, status, x, n, p, first, last, chunks[c]);
  });
}

template <class T, class S>
void check_chunks_x(const T* time, const S* status, SEXP x, R_xlen_t n, R_xlen_t p,
                    std::vector<CheckChunk>& chunks, int threads) {
  if (TYPEOF(x) == REALSXP)
    check_chunks(time, status, REAL(x), n, p, chunks, threads);
  else
    check_chunks(time, status, INTEGER(x), n, p, chunks, threads);
}

template <class T>
void check_chunks_status(const T* time, SEXP status, SEXP x, R_xlen_t n, R_xlen_t p,
                         std::vector<CheckChunk>& chunks, int threads) {
  if (TYPEOF(status) == REALSXP)
    check_chunks_x(time, REAL(status), x, n, p, chunks, threads);
  else if (TYPEOF(status) == INTSXP)
    check_chunks_x(time, INTEGER(status), x, n, p, chunks, threads);
  else
    check_chunks_x(time, LOGICAL(status), x, n, p, chunks, threads);
}

}  // namespace

// cox_eval()'s checks in one sweep over each input, without R's temporaries,
// on up to `threads` threads: `problem` names the first input that fails (0
// none; 1 time missing, 2 time infinite, 3 status missing, 4 status not 0 or
// 1 (`value` holds it), 5 x missing, 6 x infinite); `sorted` tells whether
// the times do not increase; `mean` holds the columns' means.
//' @noRd
// [[Rcpp::export]]
List cox_eval_check_cpp(SEXP time, SEXP status, SEXP x, int threads) {
  const R_xlen_t n = Rf_xlength(time);
  if (TYPEOF(time) != REALSXP && TYPEOF(time) != INTSXP)
    stop("`time` must be a numeric vector");
  if (Rf_xlength(status) != n) stop("`status` must have one element per time");
  if (TYPEOF(status) != REALSXP && TYPEOF(status) != INTSXP && TYPEOF(status) != LGLSXP)
    stop("`status` must be a numeric or logical vector");
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) stop("`x` must be a numeric matrix");
  if (!Rf_isMatrix(x) || Rf_nrows(x) != n)
    stop("`x` must be a matrix with one row per time");
  if (threads == NA_INTEGER || threads < 1)
    stop("`threads` must be a whole number of at least 1");
  const R_xlen_t p = Rf_ncols(x);
  // A thread for about every kCheckBytesPerThread bytes read: a smaller sweep
  // ends before more threads would have started, and on a busy machine each
  // thread more is one more to wait for.
  const double bytes = static_cast<double>(n) *
      ((TYPEOF(time) == REALSXP ? 8.0 : 4.0) +
       (TYPEOF(status) == REALSXP ? 8.0 : 4.0) + (TYPEOF(x) == REALSXP ? 8.0 : 4.0) * p);
  threads = std::min(threads, std::max(1, static_cast<int>(bytes / kCheckBytesPerThread)));
  std::vector<CheckChunk> chunks(static_cast<size_t>((n + kCheckRows - 1) / kCheckRows));
  if (TYPEOF(time) == REALSXP)
    check_chunks_status(REAL(time), status, x, n, p, chunks, threads);
  else
    check_chunks_status(INTEGER(time), status, x, n, p, chunks, threads);

  int problem = 0;
  double value = 0.0;
  bool sorted = true;
  for (const CheckChunk& chunk : chunks) {
    sorted = sorted && chunk.sorted;
    if (chunk.time_problem != 0) {
      problem = chunk.time_problem;
      break;
    }
  }
  for (size_t c = 0; c < chunks.size() && problem == 0; ++c) {
    if (chunks[c].status_problem != 0) {
      problem = 2 + chunks[c].status_problem;
      value = chunks[c].status_value;
    }
  }
  NumericVector mean(p);
  for (R_xlen_t k = 0; k < p && problem == 0; ++k) {
    double sum = 0.0;
    for (const CheckChunk& chunk : chunks) {
      if (chunk.x_problem[k] != 0) {
        problem = 4 + chunk.x_problem[k];
        break;
      }
      sum += chunk.sum[k];
    }
    mean[k] = n > 0 ? sum / static_cast<double>(n) : 0.0;
  }
  return List::create(Named("problem") = problem, Named("value") = value,
                      Named("sorted") = sorted, Named("mean") = mean);
}
