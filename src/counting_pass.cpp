// R entry of the in-memory pass over counting-process rows: checks the sizes,
// then runs the kernel of counting_pass.h on the R objects' own storage.
#include <Rcpp.h>

#include <climits>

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
