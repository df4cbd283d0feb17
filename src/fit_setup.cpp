// The set-up of an in-memory fit in native sweeps over the data frame's own
// columns: the columns' summaries and checks, the sort by stratum and
// decreasing time, the sorted and centred copy the passes read, and after
// the fit the linear predictors and the strata's column sums. Each result is
// computed in the same order of operations as the R code it replaces, so its
// bits are the same; the work is spread over threads only where the threads
// write disjoint results.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "efron_parts.h"
#include "parallel_sort.h"

using namespace Rcpp;

namespace {

// Large vectors come from the system in pages that are faulted in one by one
// as they are first written; where faults are slow (virtual machines) that
// costs more than the sweeps that fill the vectors, so the set-up's large
// results ask for huge pages.
SEXP large_vector(SEXPTYPE type, R_xlen_t length) {
  SEXP out = Rf_allocVector(type, length);
  const size_t width = type == REALSXP ? sizeof(double) : sizeof(int);
  mirrowfen::advise_huge_pages(
      type == REALSXP ? static_cast<void*>(REAL(out)) : static_cast<void*>(INTEGER(out)),
      static_cast<size_t>(length) * width);
  return out;
}

// The covariates as column pointers: columns `keep` (1-based) of a double
// matrix, or elements `keep` of a list of double columns.
std::vector<const double*> covariate_columns(SEXP x, const IntegerVector& keep, R_xlen_t* rows) {
  std::vector<const double*> out;
  out.reserve(static_cast<size_t>(keep.size()));
  if (TYPEOF(x) == VECSXP) {
    const R_xlen_t k = Rf_xlength(x);
    R_xlen_t n = -1;
    for (int j : keep) {
      if (j < 1 || j > k) stop("column %d is out of range", j);
      SEXP column = VECTOR_ELT(x, j - 1);
      if (TYPEOF(column) != REALSXP) stop("covariate column %d must be double", j);
      if (n < 0) n = Rf_xlength(column);
      if (Rf_xlength(column) != n) stop("covariate column %d has another length", j);
      out.push_back(REAL(column));
    }
    if (n < 0) n = k > 0 ? Rf_xlength(VECTOR_ELT(x, 0)) : 0;
    *rows = n;
    return out;
  }
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) stop("`x` must be a double matrix or a list of columns");
  const R_xlen_t n = Rf_nrows(x);
  const int k = Rf_ncols(x);
  for (int j : keep) {
    if (j < 1 || j > k) stop("column %d is out of range", j);
    out.push_back(REAL(x) + static_cast<R_xlen_t>(j - 1) * n);
  }
  *rows = n;
  return out;
}

int thread_count(int threads, R_xlen_t tasks) {
  if (threads == NA_INTEGER || threads < 1) stop("`threads` must be a whole number of at least 1");
  return static_cast<int>(std::max<R_xlen_t>(1, std::min<R_xlen_t>(threads, tasks)));
}

constexpr R_xlen_t kChunkRows = 65536;
// The sort moves little data per row: beyond four threads they would wait on
// memory and on each other.
constexpr int kSortThreads = 4;

}  // namespace

// Each covariate column's mean, mean absolute deviation about it, whether it
// holds only -1, 0 and 1, the row (1-based) of its first value that is not
// finite (0 if none) and the largest magnitude of its values; columns of a
// matrix or a list, on up to `threads` threads, one column per thread.
//' @noRd
// [[Rcpp::export]]
List cox_column_summary_cpp(SEXP x, IntegerVector columns, int threads = 1) {
  R_xlen_t n = 0;
  const std::vector<const double*> cols = covariate_columns(x, columns, &n);
  const R_xlen_t k = columns.size();
  NumericVector mean(k), abs_dev(k), largest(k);
  LogicalVector ternary(k);
  IntegerVector first_bad(k);
  std::vector<double> mean_v(k), dev_v(k), largest_v(k);
  std::vector<int> ternary_v(k), bad_v(k);
  mirrowfen::run_indexed(static_cast<int>(k), thread_count(threads, k), [&](int c, int) {
    const double* v = cols[c];
    double sum = 0.0;
    double big = 0.0;
    bool only_ternary = true;
    int bad = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double value = v[i];
      if (!std::isfinite(value)) {
        if (bad == 0) bad = static_cast<int>(i + 1);
        continue;
      }
      sum += value;
      big = std::max(big, std::fabs(value));
      if (!(value == 0.0 || value == 1.0 || value == -1.0)) only_ternary = false;
    }
    const double m = n > 0 ? sum / static_cast<double>(n) : 0.0;
    double dev = 0.0;
    if (bad == 0)
      for (R_xlen_t i = 0; i < n; ++i) dev += std::fabs(v[i] - m);
    bad_v[c] = bad;
    ternary_v[c] = only_ternary;
    mean_v[c] = m;
    dev_v[c] = n > 0 ? dev / static_cast<double>(n) : 0.0;
    largest_v[c] = big;
  });
  for (R_xlen_t c = 0; c < k; ++c) {
    mean[c] = mean_v[c];
    abs_dev[c] = dev_v[c];
    ternary[c] = ternary_v[c];
    first_bad[c] = bad_v[c];
    largest[c] = largest_v[c];
  }
  return List::create(Named("mean") = mean, Named("abs_dev") = abs_dev,
                      Named("ternary") = ternary, Named("first_bad") = first_bad,
                      Named("largest") = largest);
}

// The case-weighted means and mean absolute deviations of the same columns,
// as coxph() weighs them (finite columns, positive weights: checked before).
//' @noRd
// [[Rcpp::export]]
List cox_weighted_column_summary_cpp(SEXP x, IntegerVector columns, NumericVector weights) {
  R_xlen_t n = 0;
  const std::vector<const double*> cols = covariate_columns(x, columns, &n);
  const R_xlen_t k = columns.size();
  if (weights.size() != n)
    stop("`weights` must have one element per row of `x` (got %lld, expected %lld)",
         static_cast<long long>(weights.size()), static_cast<long long>(n));
  const double* w = weights.begin();
  double total = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) total += w[i];
  NumericVector mean(k), abs_dev(k);
  for (R_xlen_t c = 0; c < k; ++c) {
    const double* v = cols[c];
    double sum = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) sum += w[i] * v[i];
    mean[c] = total > 0 ? sum / total : 0.0;
    double dev = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) dev += w[i] * std::fabs(v[i] - mean[c]);
    abs_dev[c] = total > 0 ? dev / total : 0.0;
  }
  return List::create(Named("mean") = mean, Named("abs_dev") = abs_dev);
}

// The response's checks and counts in one sweep over the columns of a
// right-censored Surv matrix: the row (1-based) of the first time that is
// not finite and how many are not, how many statuses are missing, and the
// number of events.
//' @noRd
// [[Rcpp::export]]
List cox_response_summary_cpp(NumericMatrix y) {
  const R_xlen_t n = y.nrow();
  if (y.ncol() < 2) stop("`y` must have a time and a status column");
  const double* time = y.begin();
  const double* status = y.begin() + n;
  int first_bad_time = 0, bad_times = 0, missing_status = 0, events = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!std::isfinite(time[i])) {
      if (first_bad_time == 0) first_bad_time = static_cast<int>(i + 1);
      ++bad_times;
    }
    if (std::isnan(status[i])) ++missing_status;
    else if (static_cast<int>(status[i]) == 1) ++events;
  }
  return List::create(Named("first_bad_time") = first_bad_time,
                      Named("bad_times") = bad_times,
                      Named("missing_status") = missing_status,
                      Named("events") = events);
}

// The rows of each stratum (codes 1..strata, or NULL for one) sorted by
// decreasing time, rows of equal times in data order: their time, status as
// integers, covariates `keep` centred at `means`, and weights and offsets
// when given: what the in-memory passes read. Gathered column by column in
// chunks of rows, on up to `threads` threads.
//' @noRd
// [[Rcpp::export]]
List cox_sorted_blocks_cpp(SEXP time_values, SEXP status_values, SEXP x, IntegerVector keep,
                           NumericVector means, SEXP codes, int strata, SEXP weights,
                           SEXP offset, int threads) {
  if (TYPEOF(time_values) != REALSXP) stop("`time` must be double");
  const bool surv = Rf_isNull(status_values);
  const R_xlen_t n = surv ? Rf_nrows(time_values) : Rf_xlength(time_values);
  if (surv && (!Rf_isMatrix(time_values) || Rf_ncols(time_values) < 2))
    stop("`time` must be a matrix of times and statuses when `status` is NULL");
  if (!surv && ((TYPEOF(status_values) != REALSXP && TYPEOF(status_values) != INTSXP) ||
                Rf_xlength(status_values) != n))
    stop("`status` must be a numeric vector with one element per time");
  const double* time = REAL(time_values);
  const double* status_double =
      surv ? time + n : TYPEOF(status_values) == REALSXP ? REAL(status_values) : nullptr;
  const int* status_int = status_double == nullptr ? INTEGER(status_values) : nullptr;
  R_xlen_t rows = 0;
  const std::vector<const double*> cols = covariate_columns(x, keep, &rows);
  const int p = static_cast<int>(cols.size());
  if (rows != n) stop("`x` must have one row per row of `y`");
  if (means.size() != p) stop("`means` must have one element per kept column");
  const int* code = nullptr;
  if (!Rf_isNull(codes)) {
    if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != n)
      stop("`codes` must be an integer vector with one element per row");
    code = INTEGER(codes);
    for (R_xlen_t i = 0; i < n; ++i)
      if (code[i] < 1 || code[i] > strata) stop("stratum code %d is out of range", code[i]);
  } else {
    strata = 1;
  }
  const double* weight = nullptr;
  const double* shift = nullptr;
  if (!Rf_isNull(weights)) {
    if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n) stop("`weights` must be double, one per row");
    weight = REAL(weights);
  }
  if (!Rf_isNull(offset)) {
    if (TYPEOF(offset) != REALSXP || Rf_xlength(offset) != n) stop("`offset` must be double, one per row");
    shift = REAL(offset);
  }
  // Read on the threads as plain values, not through R's objects.
  const std::vector<double> centre(means.begin(), means.end());
  // Row numbers (0-based) by stratum code, then decreasing time, rows of
  // equal keys in data order, as R's radix order() gives them.
  const mirrowfen::index_buffer order_memory = mirrowfen::sorted_rows(
      time, code, static_cast<size_t>(n), std::min(threads, kSortThreads));
  const int* order = order_memory.get();
  std::vector<R_xlen_t> sizes(static_cast<size_t>(strata), 0);
  if (code == nullptr) {
    sizes[0] = n;
  } else {
    for (R_xlen_t i = 0; i < n; ++i) ++sizes[code[i] - 1];
  }

  struct Block {
    R_xlen_t first, size;
    double* time;
    int* status;
    double* x;
    double* weight;
    double* offset;
  };
  std::vector<Block> blocks;
  R_xlen_t first = 0;
  for (int s = 0; s < strata; ++s) {
    if (sizes[s] > 0) blocks.push_back(Block{first, sizes[s], nullptr, nullptr, nullptr, nullptr, nullptr});
    first += sizes[s];
  }
  const int block_count = static_cast<int>(blocks.size());
  List out(block_count);
  for (int b = 0; b < block_count; ++b) {
    Block& block = blocks[b];
    const R_xlen_t m = block.size;
    SEXP block_time = PROTECT(large_vector(REALSXP, m));
    SEXP block_status = PROTECT(large_vector(INTSXP, m));
    SEXP block_x = PROTECT(large_vector(REALSXP, m * p));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(m);
    INTEGER(dim)[1] = p;
    Rf_setAttrib(block_x, R_DimSymbol, dim);
    SEXP block_weight = PROTECT(weight != nullptr ? large_vector(REALSXP, m) : R_NilValue);
    SEXP block_offset = PROTECT(shift != nullptr ? large_vector(REALSXP, m) : R_NilValue);
    block.time = REAL(block_time);
    block.status = INTEGER(block_status);
    block.x = REAL(block_x);
    block.weight = weight != nullptr ? REAL(block_weight) : nullptr;
    block.offset = shift != nullptr ? REAL(block_offset) : nullptr;
    out[b] = List::create(Named("time") = block_time, Named("status") = block_status,
                          Named("x") = block_x, Named("weights") = block_weight,
                          Named("offset") = block_offset);
    UNPROTECT(6);
  }

  // Tasks: a chunk of one block's rows times one column (time and status
  // together first, then weights, offsets and each covariate).
  struct Chunk {
    int block;
    R_xlen_t first, last;
  };
  std::vector<Chunk> chunks;
  for (int b = 0; b < block_count; ++b)
    for (R_xlen_t i = 0; i < blocks[b].size; i += kChunkRows)
      chunks.push_back(Chunk{b, i, std::min(blocks[b].size, i + kChunkRows)});
  const int columns = p + 3;
  const R_xlen_t tasks = static_cast<R_xlen_t>(chunks.size()) * columns;
  if (tasks > 0) {
    mirrowfen::run_indexed(static_cast<int>(tasks), thread_count(threads, tasks), [&](int t, int) {
      // Column by column, so that the threads read one column at a time.
      const Chunk& chunk = chunks[static_cast<size_t>(t % chunks.size())];
      const int column = static_cast<int>(t / chunks.size());
      const Block& block = blocks[chunk.block];
      const int* from = order + block.first;
      if (column == 0) {
        for (R_xlen_t i = chunk.first; i < chunk.last; ++i) {
          const int r = from[i];
          block.time[i] = time[r];
          block.status[i] = status_int != nullptr ? status_int[r] : static_cast<int>(status_double[r]);
        }
      } else if (column == 1) {
        if (weight != nullptr)
          for (R_xlen_t i = chunk.first; i < chunk.last; ++i) block.weight[i] = weight[from[i]];
      } else if (column == 2) {
        if (shift != nullptr)
          for (R_xlen_t i = chunk.first; i < chunk.last; ++i) block.offset[i] = shift[from[i]];
      } else {
        const int c = column - 3;
        const double* v = cols[c];
        const double mean = centre[c];
        double* to = block.x + static_cast<R_xlen_t>(c) * block.size;
        for (R_xlen_t i = chunk.first; i < chunk.last; ++i) to[i] = v[from[i]] - mean;
      }
    });
  }
  return out;
}

// The linear predictors x %*% beta - centre (+ offset) of the rows in data
// order, each row's products added from the first column on as the
// reference BLAS's matrix-vector product adds them, so the bits equal those
// of R's %*% over the same columns (finite values whose pairwise sums do not
// overflow: the caller checks their magnitude).
//' @noRd
// [[Rcpp::export]]
NumericVector cox_linear_predictors_cpp(SEXP x, IntegerVector keep, NumericVector beta,
                                        double centre, SEXP offset, int threads) {
  R_xlen_t n = 0;
  const std::vector<const double*> cols = covariate_columns(x, keep, &n);
  const int p = static_cast<int>(cols.size());
  if (beta.size() != p) stop("`beta` must have one element per kept column");
  const double* shift = nullptr;
  if (!Rf_isNull(offset)) {
    if (TYPEOF(offset) != REALSXP || Rf_xlength(offset) != n) stop("`offset` must be double, one per row");
    shift = REAL(offset);
  }
  NumericVector out(large_vector(REALSXP, n));
  double* lp = out.begin();
  const double* b = beta.begin();
  const R_xlen_t chunks = (n + kChunkRows - 1) / kChunkRows;
  if (chunks > 0) {
    mirrowfen::run_indexed(static_cast<int>(chunks), thread_count(threads, chunks), [&](int t, int) {
      const R_xlen_t first = static_cast<R_xlen_t>(t) * kChunkRows;
      const R_xlen_t last = std::min(n, first + kChunkRows);
      for (R_xlen_t i = first; i < last; ++i) lp[i] = 0.0;
      for (int c = 0; c < p; ++c) {
        const double* v = cols[c];
        const double bc = b[c];
        for (R_xlen_t i = first; i < last; ++i) lp[i] = lp[i] + bc * v[i];
      }
      for (R_xlen_t i = first; i < last; ++i) lp[i] = lp[i] - centre;
      if (shift != nullptr)
        for (R_xlen_t i = first; i < last; ++i) lp[i] = lp[i] + shift[i];
    });
  }
  return out;
}

// The sums of each covariate over the rows of each stratum (codes
// 1..strata), added in data order as rowsum() adds them.
//' @noRd
// [[Rcpp::export]]
NumericMatrix cox_stratum_sums_cpp(SEXP x, IntegerVector keep, IntegerVector codes, int strata) {
  R_xlen_t n = 0;
  const std::vector<const double*> cols = covariate_columns(x, keep, &n);
  const int p = static_cast<int>(cols.size());
  if (codes.size() != n) stop("`codes` must have one element per row");
  NumericMatrix sums(strata, p);
  const int* code = codes.begin();
  for (R_xlen_t i = 0; i < n; ++i)
    if (code[i] < 1 || code[i] > strata) stop("stratum code %d is out of range", code[i]);
  for (int c = 0; c < p; ++c) {
    const double* v = cols[c];
    double* to = sums.begin() + static_cast<R_xlen_t>(c) * strata - 1;
    for (R_xlen_t i = 0; i < n; ++i) to[code[i]] += v[i];
  }
  return sums;
}

// survival::Surv(time, status) for plain numeric vectors (without attributes:
// the caller checks), times not missing and statuses 0 or 1: the object
// survival builds (the times less an origin of 0, the statuses as doubles,
// bound as columns "time" and "status", type "right"), with the same bits and
// attributes in the same order, without the full-length temporaries of its
// checks. NULL for any other input, which survival::Surv() then takes.
//' @noRd
// [[Rcpp::export]]
SEXP cox_right_surv_cpp(SEXP time, SEXP status) {
  const R_xlen_t n = Rf_xlength(time);
  if (n == 0 || n > INT_MAX || Rf_xlength(status) != n) return R_NilValue;
  // Inputs with attributes are left to survival (the caller sees to it).
  if (TYPEOF(time) != REALSXP && TYPEOF(time) != INTSXP) return R_NilValue;
  if (TYPEOF(status) != REALSXP && TYPEOF(status) != INTSXP) return R_NilValue;
  if (TYPEOF(time) == REALSXP) {
    const double* t = REAL(time);
    for (R_xlen_t i = 0; i < n; ++i)
      if (std::isnan(t[i])) return R_NilValue;
  } else {
    const int* t = INTEGER(time);
    for (R_xlen_t i = 0; i < n; ++i)
      if (t[i] == NA_INTEGER) return R_NilValue;
  }
  if (TYPEOF(status) == REALSXP) {
    const double* s = REAL(status);
    for (R_xlen_t i = 0; i < n; ++i)
      if (!(s[i] == 0.0 || s[i] == 1.0)) return R_NilValue;
  } else {
    const int* s = INTEGER(status);
    for (R_xlen_t i = 0; i < n; ++i)
      if (!(s[i] == 0 || s[i] == 1)) return R_NilValue;
  }
  SEXP out = PROTECT(large_vector(REALSXP, 2 * n));
  double* to = REAL(out);
  if (TYPEOF(time) == REALSXP) {
    // x - 0 is x, bit for bit, for every value but a signalling NaN.
    std::memcpy(to, REAL(time), static_cast<size_t>(n) * sizeof(double));
  } else {
    const int* t = INTEGER(time);
    for (R_xlen_t i = 0; i < n; ++i) to[i] = static_cast<double>(t[i]);
  }
  to += n;
  if (TYPEOF(status) == REALSXP) {
    std::memcpy(to, REAL(status), static_cast<size_t>(n) * sizeof(double));
  } else {
    const int* s = INTEGER(status);
    for (R_xlen_t i = 0; i < n; ++i) to[i] = static_cast<double>(s[i]);
  }
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(n);
  INTEGER(dim)[1] = 2;
  Rf_setAttrib(out, R_DimSymbol, dim);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("time"));
  SET_STRING_ELT(names, 1, Rf_mkChar("status"));
  SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 1, names);
  Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
  Rf_setAttrib(out, Rf_install("type"), Rf_mkString("right"));
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("Surv"));
  UNPROTECT(4);
  return out;
}
