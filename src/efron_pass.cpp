// R entry of the in-memory Efron pass: checks the sizes, then runs the kernel
// of efron_pass.h on the R objects' own storage.
#include <Rcpp.h>

#include <climits>

#include "efron_parts.h"

using namespace Rcpp;

namespace {

// Sizes checked, the pass run on the R objects' own storage.
List run_pass(NumericVector time, IntegerVector status, NumericMatrix X, NumericVector beta,
              bool running, const double* center = nullptr, const double* weights = nullptr,
              const double* offset = nullptr, bool breslow = false, bool weighted = false,
              int threads = 1, int part_rows = mirrowfen::kPartRows) {
  const R_xlen_t n_long = Rf_xlength(time);
  const R_xlen_t p_long = Rf_xlength(beta);
  if (n_long > INT_MAX)
    stop("`time` has %lld elements; at most %d rows are supported",
         static_cast<long long>(n_long), INT_MAX);
  if (p_long > INT_MAX)
    stop("`beta` has %lld elements; at most %d coefficients are supported",
         static_cast<long long>(p_long), INT_MAX);
  const int n = static_cast<int>(n_long);
  const int p = static_cast<int>(p_long);

  // Reading by position past a shorter input would use the wrong rows or
  // leave the vectors: refuse disagreeing sizes before anything is read.
  if (Rf_xlength(status) < n_long)
    stop("`status` must have as many elements as `time` (got %lld, expected %d)",
         static_cast<long long>(Rf_xlength(status)), n);
  if (X.nrow() < n)
    stop("`X` must have as many rows as `time` has elements (got %d, expected %d)",
         X.nrow(), n);
  if (X.ncol() < p)
    stop("`X` must have as many columns as `beta` has elements (got %d, expected %d)",
         X.ncol(), p);

  NumericVector score(p);
  NumericMatrix neg_hessian(p, p);
  mirrowfen::PassInput in{n, p, time.begin(), status.begin(), X.begin(),
                          static_cast<int64_t>(X.nrow()), beta.begin(), center,
                          weights, offset, breslow};
  const double ll =
      weighted  ? mirrowfen::efron_pass_parts<true>(in, score.begin(), neg_hessian.begin(),
                                                    threads, part_rows)
      : running ? mirrowfen::efron_pass_parts<false>(in, score.begin(), neg_hessian.begin(),
                                                     threads, part_rows)
                : mirrowfen::efron_pass(in, score.begin(), neg_hessian.begin());

  List out = List::create(Named("ll") = ll, Named("score") = score,
                          Named("neg_hessian") = neg_hessian);
  return out;
}

}  // namespace

//' @noRd
// [[Rcpp::export]]
List efron_pass_cpp(NumericVector time, IntegerVector status, NumericMatrix X,
                    NumericVector beta) {
  return run_pass(time, status, X, beta, false);
}

namespace {

// `part_rows` 0 takes the package's part size.
int check_threads(int threads, int part_rows) {
  if (threads == NA_INTEGER || threads < 1)
    stop("`threads` must be a whole number of at least 1");
  if (part_rows == NA_INTEGER || part_rows < 0)
    stop("`part_rows` must be a whole number of at least 0");
  return part_rows == 0 ? mirrowfen::kPartRows : part_rows;
}

}  // namespace

// The modelling API's in-memory pass: the same, with weights relative to a
// running shift (see efron_pass_running) and covariates centred at `center`
// as they are read, on up to `threads` threads over parts of `part_rows`
// rows (0: the package's part size) (see efron_parts.h).
//' @noRd
// [[Rcpp::export]]
List cox_memory_pass_cpp(NumericVector time, IntegerVector status, NumericMatrix X,
                         NumericVector beta, NumericVector center, int threads,
                         int part_rows) {
  if (center.size() != beta.size())
    stop("`center` must have one element per coefficient (got %d, expected %d)",
         static_cast<int>(center.size()), static_cast<int>(beta.size()));
  part_rows = check_threads(threads, part_rows);
  return run_pass(time, status, X, beta, true, center.begin(), nullptr, nullptr, false,
                  false, threads, part_rows);
}

// The modelling API's pass for case weights (NULL: 1 each), offsets (NULL:
// none) and Breslow's ties, as survival defines them for weighted rows.
//' @noRd
// [[Rcpp::export]]
List cox_weighted_pass_cpp(NumericVector time, IntegerVector status, NumericMatrix X,
                           NumericVector beta, NumericVector center, SEXP weights,
                           SEXP offset, bool breslow, int threads, int part_rows) {
  if (center.size() != beta.size())
    stop("`center` must have one element per coefficient (got %d, expected %d)",
         static_cast<int>(center.size()), static_cast<int>(beta.size()));
  part_rows = check_threads(threads, part_rows);
  const R_xlen_t n = Rf_xlength(time);
  const double* weight_values = nullptr;
  const double* offset_values = nullptr;
  if (!Rf_isNull(weights)) {
    if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n)
      stop("`weights` must be a double vector with one element per row (got %lld, expected %lld)",
           static_cast<long long>(Rf_xlength(weights)), static_cast<long long>(n));
    weight_values = REAL(weights);
  }
  if (!Rf_isNull(offset)) {
    if (TYPEOF(offset) != REALSXP || Rf_xlength(offset) != n)
      stop("`offset` must be a double vector with one element per row (got %lld, expected %lld)",
           static_cast<long long>(Rf_xlength(offset)), static_cast<long long>(n));
    offset_values = REAL(offset);
  }
  return run_pass(time, status, X, beta, true, center.begin(), weight_values, offset_values,
                  breslow, true, threads, part_rows);
}
