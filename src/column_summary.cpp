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

namespace {

// 0 for a value that is 0 or 1, 1 for a missing one, 2 for any other.
inline int status_problem(double value) {
  if (std::isnan(value)) return 1;
  return value == 0.0 || value == 1.0 ? 0 : 2;
}

}  // namespace

// cox_eval()'s checks in one sweep over each input, without R's temporaries:
// `problem` names the first input that fails (0 none; 1 time missing, 2 time
// infinite, 3 status missing, 4 status not 0 or 1 (`value` holds it), 5 x
// missing, 6 x infinite); `sorted` tells whether the times do not increase;
// `mean` holds the columns' means.
//' @noRd
// [[Rcpp::export]]
List cox_eval_check_cpp(SEXP time, SEXP status, SEXP x) {
  const R_xlen_t n = Rf_xlength(time);
  int problem = 0;
  double value = 0.0;
  bool sorted = true;
  if (TYPEOF(time) == REALSXP) {
    const double* t = REAL(time);
    for (R_xlen_t i = 0; i < n && problem == 0; ++i) {
      if (std::isnan(t[i])) problem = 1;
      else if (!std::isfinite(t[i])) problem = 2;
      else if (i > 0 && t[i] > t[i - 1]) sorted = false;
    }
  } else if (TYPEOF(time) == INTSXP) {
    const int* t = INTEGER(time);
    for (R_xlen_t i = 0; i < n && problem == 0; ++i) {
      if (t[i] == NA_INTEGER) problem = 1;
      else if (i > 0 && t[i] > t[i - 1]) sorted = false;
    }
  } else {
    stop("`time` must be a numeric vector");
  }
  if (problem == 0) {
    if (Rf_xlength(status) != n) stop("`status` must have one element per time");
    if (TYPEOF(status) == REALSXP) {
      const double* s = REAL(status);
      for (R_xlen_t i = 0; i < n && problem == 0; ++i) {
        const int bad = status_problem(s[i]);
        if (bad != 0) {
          problem = 2 + bad;
          value = s[i];
        }
      }
    } else if (TYPEOF(status) == INTSXP || TYPEOF(status) == LGLSXP) {
      const int* s = TYPEOF(status) == INTSXP ? INTEGER(status) : LOGICAL(status);
      for (R_xlen_t i = 0; i < n && problem == 0; ++i) {
        const int bad = s[i] == NA_INTEGER ? 1 : (s[i] == 0 || s[i] == 1 ? 0 : 2);
        if (bad != 0) {
          problem = 2 + bad;
          value = s[i];
        }
      }
    } else {
      stop("`status` must be a numeric or logical vector");
    }
  }
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) stop("`x` must be a numeric matrix");
  if (!Rf_isMatrix(x) || Rf_nrows(x) != n)
    stop("`x` must be a matrix with one row per time");
  const R_xlen_t p = Rf_ncols(x);
  NumericVector mean(p);
  for (R_xlen_t c = 0; c < p && problem == 0; ++c) {
    double sum = 0.0;
    if (TYPEOF(x) == REALSXP) {
      const double* v = REAL(x) + c * n;
      for (R_xlen_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
          problem = std::isnan(v[i]) ? 5 : 6;
          break;
        }
        sum += v[i];
      }
    } else if (TYPEOF(x) == INTSXP) {
      const int* v = INTEGER(x) + c * n;
      for (R_xlen_t i = 0; i < n; ++i) {
        if (v[i] == NA_INTEGER) {
          problem = 5;
          break;
        }
        sum += static_cast<double>(v[i]);
      }
    }
    mean[c] = n > 0 ? sum / static_cast<double>(n) : 0.0;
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
