// R entry of the in-memory pass over counting-process rows: checks the sizes,
// then runs the kernel of counting_pass.h on the R objects' own storage.
#include <Rcpp.h>

#include <climits>
#include <vector>

#include "counting_pass.h"

using namespace Rcpp;

namespace {

const double* optional_column(SEXP values, R_xlen_t n, const char* name) {
  if (Rf_isNull(values)) return nullptr;
  if (TYPEOF(values) != REALSXP || Rf_xlength(values) != n)
    stop("`%s` must be a double vector with one element per row (got %lld, expected %lld)",
         name, static_cast<long long>(Rf_xlength(values)), static_cast<long long>(n));
  return REAL(values);
}

}  // namespace

// One evaluation over the rows of a stratum, given sorted by decreasing stop
// time (`stop_time`, `status`, `X`, `weights`, `offset`) and again by decreasing
// start time (`start`, `X_start`, `weights_start`, `offset_start`); NULL
// weights and offsets mean 1 and 0.
//' @noRd
// [[Rcpp::export]]
List cox_counting_pass_cpp(NumericVector stop_time, IntegerVector status, NumericMatrix X,
                           SEXP weights, SEXP offset, NumericVector start,
                           NumericMatrix X_start, SEXP weights_start, SEXP offset_start,
                           NumericVector beta, bool breslow) {
  const R_xlen_t n_long = Rf_xlength(stop_time);
  if (n_long > INT_MAX)
    stop("`stop_time` has %lld elements; at most %d rows are supported",
         static_cast<long long>(n_long), INT_MAX);
  const int n = static_cast<int>(n_long);
  const int p = static_cast<int>(beta.size());
  if (Rf_xlength(status) != n_long)
    stop("`status` must have as many elements as `stop_time` (got %lld, expected %d)",
         static_cast<long long>(Rf_xlength(status)), n);
  if (Rf_xlength(start) != n_long)
    stop("`start` must have as many elements as `stop_time` (got %lld, expected %d)",
         static_cast<long long>(Rf_xlength(start)), n);
  if (X.nrow() != n || X_start.nrow() != n)
    stop("`X` and `X_start` must have as many rows as `stop_time` has elements (got %d and %d, expected %d)",
         X.nrow(), X_start.nrow(), n);
  if (X.ncol() != p || X_start.ncol() != p)
    stop("`X` and `X_start` must have as many columns as `beta` has elements (got %d and %d, expected %d)",
         X.ncol(), X_start.ncol(), p);

  NumericVector score(p);
  NumericMatrix neg_hessian(p, p);
  mirrowfen::CountingInput in{n,
                              p,
                              beta.begin(),
                              breslow,
                              stop_time.begin(),
                              status.begin(),
                              X.begin(),
                              static_cast<int64_t>(X.nrow()),
                              optional_column(weights, n_long, "weights"),
                              optional_column(offset, n_long, "offset"),
                              start.begin(),
                              X_start.begin(),
                              static_cast<int64_t>(X_start.nrow()),
                              optional_column(weights_start, n_long, "weights_start"),
                              optional_column(offset_start, n_long, "offset_start")};
  const double ll = mirrowfen::counting_pass(in, score.begin(), neg_hessian.begin());
  return List::create(Named("ll") = ll, Named("score") = score,
                      Named("neg_hessian") = neg_hessian);
}

namespace {

// The n rows `order` (0-based) of a double column, in that order.
NumericVector gather_double(const double* from, const std::vector<int>& order) {
  NumericVector out = no_init(static_cast<R_xlen_t>(order.size()));
  double* to = out.begin();
  for (std::size_t i = 0; i < order.size(); ++i) to[i] = from[order[i]];
  return out;
}

// Columns `keep` (0-based) of x at `order`, each centred at its mean: the
// covariates one column at a time, so that every column is read in a sweep.
NumericMatrix gather_centred(const double* x, R_xlen_t ldx, const std::vector<int>& keep,
                             const double* means, const std::vector<int>& order) {
  const R_xlen_t m = static_cast<R_xlen_t>(order.size());
  NumericMatrix out = no_init_matrix(static_cast<int>(m), static_cast<int>(keep.size()));
  for (std::size_t c = 0; c < keep.size(); ++c) {
    const double* from = x + static_cast<R_xlen_t>(keep[c]) * ldx;
    double* to = out.begin() + static_cast<R_xlen_t>(c) * m;
    const double mean = means[c];
    for (R_xlen_t i = 0; i < m; ++i) to[i] = from[order[i]] - mean;
  }
  return out;
}

}  // namespace

// The blocks of counting-process rows that the pass takes, one per stratum:
// `by_stop` and `by_start` (1-based rows) hold every row, stratum after
// stratum, sorted within each by decreasing stop and decreasing start time;
// `sizes` gives the strata's row counts. A row whose interval holds no event
// time of its stratum is in no risk set and is left out, as survival's
// agreg.fit() leaves it out; found in one sweep by increasing stop time,
// carrying the latest event time reached.
//' @noRd
// [[Rcpp::export]]
List cox_counting_blocks_cpp(NumericVector start, NumericVector stop_time, IntegerVector status,
                             NumericMatrix x, IntegerVector keep, NumericVector means,
                             IntegerVector by_stop, IntegerVector by_start, IntegerVector sizes,
                             SEXP weights, SEXP offset) {
  const R_xlen_t n = stop_time.size();
  if (start.size() != n || status.size() != n || x.nrow() != n || by_stop.size() != n ||
      by_start.size() != n)
    stop("`start`, `status`, the rows of `x`, `by_stop` and `by_start` must have as many elements as `stop_time` (%lld)",
         static_cast<long long>(n));
  if (means.size() != keep.size())
    stop("`means` must have one element per kept column (got %lld, expected %lld)",
         static_cast<long long>(means.size()), static_cast<long long>(keep.size()));
  std::vector<int> cols(keep.size());
  for (R_xlen_t c = 0; c < keep.size(); ++c) {
    if (keep[c] < 1 || keep[c] > x.ncol()) stop("column %d of `x` is out of range", keep[c]);
    cols[c] = keep[c] - 1;
  }
  long long total = 0;
  for (R_xlen_t s = 0; s < sizes.size(); ++s) {
    if (sizes[s] < 0) stop("`sizes` must not be negative");
    total += sizes[s];
  }
  if (total != n) stop("`sizes` must add up to the number of rows (got %lld, expected %lld)",
                       total, static_cast<long long>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (by_stop[i] < 1 || by_stop[i] > n || by_start[i] < 1 || by_start[i] > n)
      stop("`by_stop` and `by_start` must hold rows 1 to %lld", static_cast<long long>(n));
  }
  const double* w = optional_column(weights, n, "weights");
  const double* off = optional_column(offset, n, "offset");
  const double* st = start.begin();
  const double* sp = stop_time.begin();
  const int* ev = status.begin();

  std::vector<char> used(n, 0);
  List blocks(sizes.size());
  R_xlen_t first = 0;
  for (R_xlen_t s = 0; s < sizes.size(); ++s) {
    const R_xlen_t last = first + sizes[s];
    // Upwards through the equal stop times: the latest event time at or
    // before each row's stop decides whether its interval holds one.
    double latest_event = R_NegInf;
    bool any_event = false;
    R_xlen_t i = last;
    while (i > first) {
      const double t = sp[by_stop[i - 1] - 1];
      R_xlen_t j = i;
      bool event_here = false;
      while (j > first && sp[by_stop[j - 1] - 1] == t) {
        if (ev[by_stop[j - 1] - 1] == 1) event_here = true;
        --j;
      }
      if (event_here) {
        latest_event = t;
        any_event = true;
      }
      for (R_xlen_t k = j; k < i; ++k) {
        const int row = by_stop[k] - 1;
        used[row] = any_event && st[row] < latest_event;
      }
      i = j;
    }
    std::vector<int> stop_rows, start_rows;
    stop_rows.reserve(last - first);
    start_rows.reserve(last - first);
    for (R_xlen_t k = first; k < last; ++k) {
      if (used[by_stop[k] - 1]) stop_rows.push_back(by_stop[k] - 1);
      if (used[by_start[k] - 1]) start_rows.push_back(by_start[k] - 1);
    }
    if (stop_rows.size() != start_rows.size())
      stop("`by_start` must hold the rows of `by_stop` in each stratum");
    IntegerVector status_out = no_init(static_cast<R_xlen_t>(stop_rows.size()));
    for (std::size_t k = 0; k < stop_rows.size(); ++k) status_out[k] = ev[stop_rows[k]];
    List block = List::create(
        Named("time") = gather_double(sp, stop_rows), Named("status") = status_out,
        Named("x") = gather_centred(x.begin(), n, cols, means.begin(), stop_rows),
        Named("weights") = w ? SEXP(gather_double(w, stop_rows)) : R_NilValue,
        Named("offset") = off ? SEXP(gather_double(off, stop_rows)) : R_NilValue,
        Named("start") = gather_double(st, start_rows),
        Named("x_start") = gather_centred(x.begin(), n, cols, means.begin(), start_rows),
        Named("weights_start") = w ? SEXP(gather_double(w, start_rows)) : R_NilValue,
        Named("offset_start") = off ? SEXP(gather_double(off, start_rows)) : R_NilValue);
    blocks[s] = block;
    first = last;
  }
  return blocks;
}
