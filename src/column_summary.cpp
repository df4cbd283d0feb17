// One native sweep over the covariate columns of an in-memory fit: what the
// modelling code needs of each before it fits (finiteness, means, coxph's
// scale factors and whether a column holds only -1, 0 and 1), without the
// full-length temporaries that the same in vectorised R allocates.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "efron_parts.h"

using namespace Rcpp;

//' @noRd
// [[Rcpp::export]]
List cox_column_summary_cpp(NumericMatrix x, IntegerVector columns) {
  const R_xlen_t n = x.nrow();
  const R_xlen_t k = columns.size();
  NumericVector mean(k), abs_dev(k);
  LogicalVector ternary(k);
  IntegerVector first_bad(k);  // 1-based row of the first non-finite value, 0 if none
  for (R_xlen_t c = 0; c < k; ++c) {
    const int column = columns[c];
    if (column < 1 || column > x.ncol()) stop("column %d is out of range", column);
    const double* v = x.begin() + static_cast<R_xlen_t>(column - 1) * n;
    double sum = 0.0;
    bool only_ternary = true;
    int bad = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double value = v[i];
      if (!std::isfinite(value)) {
        if (bad == 0) bad = static_cast<int>(i + 1);
        continue;
      }
      sum += value;
      if (!(value == 0.0 || value == 1.0 || value == -1.0)) only_ternary = false;
    }
    first_bad[c] = bad;
    ternary[c] = only_ternary;
    mean[c] = n > 0 ? sum / static_cast<double>(n) : 0.0;
    double dev = 0.0;
    if (bad == 0)
      for (R_xlen_t i = 0; i < n; ++i) dev += std::fabs(v[i] - mean[c]);
    abs_dev[c] = n > 0 ? dev / static_cast<double>(n) : 0.0;
  }
  return List::create(Named("mean") = mean, Named("abs_dev") = abs_dev,
                      Named("ternary") = ternary, Named("first_bad") = first_bad);
}

// The weighted means and mean absolute deviations of the same columns, as
// coxph() weighs them with case weights (finite columns, positive weights:
// checked before).
//' @noRd
// [[Rcpp::export]]
List cox_weighted_column_summary_cpp(NumericMatrix x, IntegerVector columns,
                                     NumericVector weights) {
  const R_xlen_t n = x.nrow();
  const R_xlen_t k = columns.size();
  if (weights.size() != n)
    stop("`weights` must have one element per row of `x` (got %lld, expected %lld)",
         static_cast<long long>(weights.size()), static_cast<long long>(n));
  const double* w = weights.begin();
  double total = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) total += w[i];
  NumericVector mean(k), abs_dev(k);
  for (R_xlen_t c = 0; c < k; ++c) {
    const int column = columns[c];
    if (column < 1 || column > x.ncol()) stop("column %d is out of range", column);
    const double* v = x.begin() + static_cast<R_xlen_t>(column - 1) * n;
    double sum = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) sum += w[i] * v[i];
    mean[c] = total > 0 ? sum / total : 0.0;
    double dev = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) dev += w[i] * std::fabs(v[i] - mean[c]);
    abs_dev[c] = total > 0 ? dev / total : 0.0;
  }
  return List::create(Named("mean") = mean, Named("abs_dev") = abs_dev);
}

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

// Columns `keep` (1-based) of x, at rows `rows` (1-based) in that order,
// each centred at its element of `means`: the sorted, centred covariates of
// one stratum, in one sweep without R's temporaries.
//' @noRd
// [[Rcpp::export]]
NumericMatrix cox_centred_rows_cpp(NumericMatrix x, IntegerVector rows, IntegerVector keep,
                                   NumericVector means) {
  const R_xlen_t n = x.nrow();
  const R_xlen_t m = rows.size();
  const R_xlen_t p = keep.size();
  if (means.size() != p)
    stop("`means` must have one element per kept column (got %lld, expected %lld)",
         static_cast<long long>(means.size()), static_cast<long long>(p));
  for (R_xlen_t c = 0; c < p; ++c)
    if (keep[c] < 1 || keep[c] > x.ncol()) stop("column %d is out of range", keep[c]);
  const int* r = rows.begin();
  for (R_xlen_t i = 0; i < m; ++i)
    if (r[i] < 1 || r[i] > n) stop("row %d is out of range", r[i]);
  NumericMatrix out = no_init_matrix(static_cast<int>(m), static_cast<int>(p));
  for (R_xlen_t c = 0; c < p; ++c) {
    const double* from = x.begin() + static_cast<R_xlen_t>(keep[c] - 1) * n - 1;
    double* to = out.begin() + c * m;
    const double mean = means[c];
    for (R_xlen_t i = 0; i < m; ++i) to[i] = from[r[i]] - mean;
  }
  return out;
}
