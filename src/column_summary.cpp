// One native sweep over the covariate columns of an in-memory fit: what the
// modelling code needs of each before it fits (finiteness, means, coxph's
// scale factors and whether a column holds only -1, 0 and 1), without the
// full-length temporaries that the same in vectorised R allocates.
#include <Rcpp.h>

#include <cmath>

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
