// cox_eval()'s checks of its inputs in one native sweep, without the
// full-length temporaries that the same in vectorised R allocates.
#include <Rcpp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "column_summary.h"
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
constexpr double kCheckBytesPerThread = 2.0 * 1024 * 1024;

// What one chunk of rows holds in the exact sweep, taken when the quick one
// saw something wrong: the first problem of each input (0 none) and the
// partial sums of the columns.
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


// The quick sweep: counts and flags without branches, so that the loops run
// at the speed of memory, and each column's sum in four running sums (added
// in a fixed order), which a missing or infinite value turns non-finite. Only when a
// flag is raised does the exact sweep above look for the first problem.
struct QuickChunk {
  bool time_ok = true;
  bool sorted = true;
  bool status_ok = true;
  bool x_ok = true;
  std::vector<double> sum;
};

inline bool time_ok(double v) { return std::fabs(v) <= DBL_MAX; }
inline bool time_ok(int v) { return v != NA_INTEGER; }
inline bool status_ok(double v) { return (v == 0.0) | (v == 1.0); }
inline bool status_ok(int v) { return static_cast<unsigned>(v) <= 1u; }
inline bool x_ok(int v) { return v != NA_INTEGER; }
inline bool x_ok(double) { return true; }

template <class T, class S, class X>
void quick_chunk(const T* time, const S* status, const X* x, R_xlen_t n, R_xlen_t p,
                 R_xlen_t first, R_xlen_t last, QuickChunk& out) {
  // Counts rather than flags: branch-free sums that the compiler vectorises.
  int64_t bad = 0, unsorted = 0;
  if (first > 0 && first < last) unsorted += time[first] > time[first - 1];
  for (R_xlen_t i = first; i < last; ++i) bad += !time_ok(time[i]);
  for (R_xlen_t i = first + 1; i < last; ++i) unsorted += time[i] > time[i - 1];
  out.time_ok = bad == 0;
  out.sorted = unsorted == 0;
  bad = 0;
  for (R_xlen_t i = first; i < last; ++i) bad += !status_ok(status[i]);
  out.status_ok = bad == 0;
  // Sized beforehand when run as a prelude, which must not allocate.
  if (out.sum.size() != static_cast<size_t>(p)) out.sum.assign(static_cast<size_t>(p), 0.0);
  bool ok = true;
  for (R_xlen_t c = 0; c < p; ++c) {
    const X* v = x + c * n;
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    R_xlen_t i = first;
    for (; i + 4 <= last; i += 4) {
      for (int l = 0; l < 4; ++l) {
        ok &= x_ok(v[i + l]);
        s[l] += static_cast<double>(v[i + l]);
      }
    }
    double sum = (s[0] + s[1]) + (s[2] + s[3]);
    for (; i < last; ++i) {
      ok &= x_ok(v[i]);
      sum += static_cast<double>(v[i]);
    }
    ok &= std::fabs(sum) <= DBL_MAX;
    out.sum[c] = sum;
  }
  out.x_ok = ok;
}

// Calls f(time, status, x) with the inputs' own element types.
template <class F>
void with_types(SEXP time, SEXP status, SEXP x, const F& f) {
  auto with_x = [&](auto t, auto s) {
    if (TYPEOF(x) == REALSXP)
      f(t, s, static_cast<const double*>(REAL(x)));
    else
      f(t, s, static_cast<const int*>(INTEGER(x)));
  };
  auto with_status = [&](auto t) {
    if (TYPEOF(status) == REALSXP)
      with_x(t, static_cast<const double*>(REAL(status)));
    else if (TYPEOF(status) == INTSXP)
      with_x(t, static_cast<const int*>(INTEGER(status)));
    else
      with_x(t, static_cast<const int*>(LOGICAL(status)));
  };
  if (TYPEOF(time) == REALSXP)
    with_status(static_cast<const double*>(REAL(time)));
  else
    with_status(static_cast<const int*>(INTEGER(time)));
}

// The first problem as the exact sweep finds it, chunk by chunk in order.
void exact_problem(SEXP time, SEXP status, SEXP x, R_xlen_t n, R_xlen_t p, int threads,
                   mirrowfen::EvalChecked& out) {
  std::vector<CheckChunk> chunks(static_cast<size_t>((n + kCheckRows - 1) / kCheckRows));
  if (TYPEOF(time) == REALSXP)
    check_chunks_status(REAL(time), status, x, n, p, chunks, threads);
  else
    check_chunks_status(INTEGER(time), status, x, n, p, chunks, threads);
  for (const CheckChunk& chunk : chunks) {
    if (chunk.time_problem != 0) {
      out.problem = chunk.time_problem;
      return;
    }
  }
  for (const CheckChunk& chunk : chunks) {
    if (chunk.status_problem != 0) {
      out.problem = 2 + chunk.status_problem;
      out.value = chunk.status_value;
      return;
    }
  }
  for (R_xlen_t k = 0; k < p; ++k) {
    for (const CheckChunk& chunk : chunks) {
      if (chunk.x_problem[k] != 0) {
        out.problem = 4 + chunk.x_problem[k];
        return;
      }
    }
  }
}

// The quick sweep as the prelude of the pass, over rows of the types the pass
// reads: its chunks are taken by the pass's threads before the parts, and
// finish() gives the pass its centre, the columns' means, when the rows are
// clean and sorted (otherwise the pass is not run).
struct CheckPrelude {
  const double* time;
  const int* status;
  const double* x;
  R_xlen_t n, p;
  std::vector<QuickChunk>* chunks;
  double* center;
  bool* clean;
  bool* sorted;

  int count() const { return static_cast<int>(chunks->size()); }
  void run(int c) const {
    const R_xlen_t first = static_cast<R_xlen_t>(c) * kCheckRows;
    const R_xlen_t last = std::min(n, first + kCheckRows);
    quick_chunk(time, status, x, n, p, first, last, (*chunks)[c]);
  }
  bool finish() const {
    *clean = true;
    *sorted = true;
    for (const QuickChunk& chunk : *chunks) {
      *sorted = *sorted && chunk.sorted;
      *clean = *clean && chunk.time_ok && chunk.status_ok && chunk.x_ok;
    }
    for (R_xlen_t k = 0; k < p; ++k) {
      double sum = 0.0;
      for (const QuickChunk& chunk : *chunks) sum += chunk.sum[k];
      center[k] = n > 0 ? sum / static_cast<double>(n) : 0.0;
    }
    return *clean && *sorted;
  }
};

}  // namespace

namespace mirrowfen {

EvalChecked check_eval_columns(SEXP time, SEXP status, SEXP x, int threads) {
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
  const int count = static_cast<int>((n + kCheckRows - 1) / kCheckRows);
  std::vector<QuickChunk> chunks(static_cast<size_t>(count));
  with_types(time, status, x, [&](auto t, auto s, auto v) {
    run_indexed(count, std::max(1, std::min(threads, count)), [&](int c, int) {
      const R_xlen_t first = static_cast<R_xlen_t>(c) * kCheckRows;
      const R_xlen_t last = std::min(n, first + kCheckRows);
      quick_chunk(t, s, v, n, p, first, last, chunks[c]);
    });
  });

  EvalChecked out;
  bool clean = true;
  for (const QuickChunk& chunk : chunks) {
    out.sorted = out.sorted && chunk.sorted;
    clean = clean && chunk.time_ok && chunk.status_ok && chunk.x_ok;
  }
  // Columns whose sums overflow raise the flag too, and pass the exact sweep.
  if (!clean) exact_problem(time, status, x, n, p, threads, out);
  out.mean.assign(static_cast<size_t>(p), 0.0);
  for (R_xlen_t k = 0; k < p && out.problem == 0; ++k) {
    double sum = 0.0;
    for (const QuickChunk& chunk : chunks) sum += chunk.sum[k];
    out.mean[k] = n > 0 ? sum / static_cast<double>(n) : 0.0;
  }
  return out;
}

}  // namespace mirrowfen

// cox_eval()'s checks and, when they pass on rows sorted by decreasing time
// of the types the pass reads, the pass itself on the same threads, with the
// covariates centred at their means: one call, no copies, one wake of the
// threads. Otherwise `ll` is NULL, and `problem`, `sorted` and `mean` are
// those of check_eval_columns(), for cox_eval() to refuse the inputs or
// convert and sort them.
//' @noRd
// [[Rcpp::export]]
List cox_eval_cpp(SEXP time, SEXP status, SEXP x, SEXP beta, int threads) {
  const R_xlen_t n = Rf_xlength(time);
  const bool native = TYPEOF(time) == REALSXP && TYPEOF(x) == REALSXP &&
                      (TYPEOF(status) == INTSXP || TYPEOF(status) == LGLSXP) &&
                      Rf_xlength(status) == n && Rf_isMatrix(x) && Rf_nrows(x) == n &&
                      TYPEOF(beta) == REALSXP && n <= INT_MAX &&
                      Rf_xlength(beta) == Rf_ncols(x) && threads != NA_INTEGER &&
                      threads >= 1;
  if (native) {
    const int p = Rf_ncols(x);
    std::vector<QuickChunk> chunks(static_cast<size_t>((n + kCheckRows - 1) / kCheckRows));
    for (QuickChunk& chunk : chunks) chunk.sum.assign(static_cast<size_t>(p), 0.0);
    NumericVector mean(p);
    bool clean = false, sorted = false;
    // A checked logical status holds 0 and 1 in int storage, as the pass reads.
    const int* status_values = TYPEOF(status) == LGLSXP ? LOGICAL(status) : INTEGER(status);
    const CheckPrelude prelude{REAL(time), status_values, REAL(x), n, p, &chunks,
                               mean.begin(), &clean, &sorted};
    NumericVector score(p);
    NumericMatrix neg_hessian(p, p);
    mirrowfen::PassInput in{static_cast<int>(n), p, REAL(time), status_values, REAL(x),
                            static_cast<int64_t>(n), REAL(beta), mean.begin()};
    const double ll = mirrowfen::efron_pass_parts_after<false>(
        prelude, in, score.begin(), neg_hessian.begin(), threads, mirrowfen::kPartRows);
    if (clean && sorted)
      return List::create(Named("problem") = 0, Named("value") = 0.0, Named("sorted") = true,
                          Named("mean") = mean, Named("ll") = ll, Named("score") = score,
                          Named("neg_hessian") = neg_hessian);
    if (clean)
      return List::create(Named("problem") = 0, Named("value") = 0.0, Named("sorted") = false,
                          Named("mean") = mean, Named("ll") = R_NilValue);
  }
  const mirrowfen::EvalChecked checked = mirrowfen::check_eval_columns(time, status, x, threads);
  return List::create(Named("problem") = checked.problem, Named("value") = checked.value,
                      Named("sorted") = checked.sorted,
                      Named("mean") = NumericVector(checked.mean.begin(), checked.mean.end()),
                      Named("ll") = R_NilValue);
}

// The first row (1-based) whose linear predictor from `x` (a double matrix
// or a list of double columns) at `beta`, less `centre`, differs from
// `fitted` by more than 1e-8 times the size of its terms (the products
// |x * beta|, `centre_size` and |fitted|), or 0 when none does. A row whose
// predictor or bound is not finite (a missing value, an overflow) is not
// compared. The rows are taken in chunks on up to `threads` threads; the
// first failing row is the same whatever the threads.
// [[Rcpp::export]]
double fit_lp_mismatch_cpp(SEXP x, NumericVector beta, double centre, double centre_size,
                           NumericVector fitted, int threads) {
  const R_xlen_t n = fitted.size();
  const int p = static_cast<int>(beta.size());
  std::vector<const double*> column(static_cast<size_t>(p));
  if (Rf_isMatrix(x)) {
    if (TYPEOF(x) != REALSXP || Rf_nrows(x) != n || Rf_ncols(x) != p)
      stop("the covariates must be a double matrix of the fit's rows and coefficients");
    for (int j = 0; j < p; ++j) column[static_cast<size_t>(j)] = REAL(x) + static_cast<R_xlen_t>(j) * n;
  } else {
    if (TYPEOF(x) != VECSXP || Rf_xlength(x) != p)
      stop("the covariates must be a list of one column per coefficient");
    for (int j = 0; j < p; ++j) {
      SEXP c = VECTOR_ELT(x, j);
      if (TYPEOF(c) != REALSXP || Rf_xlength(c) != n)
        stop("each covariate column must be a double vector of the fit's rows");
      column[static_cast<size_t>(j)] = REAL(c);
    }
  }
  const double* b = beta.begin();
  const double* f = fitted.begin();
  constexpr R_xlen_t kRows = 65536;
  const int count = static_cast<int>((n + kRows - 1) / kRows);
  std::vector<R_xlen_t> first_bad(static_cast<size_t>(std::max(count, 1)), 0);
  mirrowfen::run_indexed(count, std::max(1, std::min(threads, count)), [&](int c, int) {
    const R_xlen_t lo = static_cast<R_xlen_t>(c) * kRows, hi = std::min(n, lo + kRows);
    for (R_xlen_t i = lo; i < hi; ++i) {
      double lp = 0.0, size = 0.0;
      for (int j = 0; j < p; ++j) {
        const double term = column[static_cast<size_t>(j)][i] * b[j];
        lp += term;
        size += std::fabs(term);
      }
      lp -= centre;
      const double bound = 1e-8 * (size + centre_size + std::fabs(f[i])) + DBL_MIN;
      if (std::isfinite(lp) && std::isfinite(bound) && !(std::fabs(lp - f[i]) <= bound)) {
        first_bad[static_cast<size_t>(c)] = i + 1;
        return;
      }
    }
  });
  for (R_xlen_t bad : first_bad)
    if (bad) return static_cast<double>(bad);
  return 0.0;
}
