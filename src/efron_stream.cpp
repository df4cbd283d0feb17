// R entries of the streaming evaluation: the stream holder, the tie-group
// flush and the chunk driver. They check the caller's fit state, adapt it to
// plain spans and run the R-free code of efron_stream.h.
#include <Rcpp.h>

#include <climits>
#include <string>
#include <unordered_map>

#include "efron_stream.h"
#include "stream_holder.h"

using namespace Rcpp;

namespace {

// The holders alive, with the block each owns. An external pointer is taken
// for a holder only when it is registered here with that block: any other
// external pointer (an Arrow array, a buffer) would be read as a stream.
std::unordered_map<SEXP, const void*>& live_holders() {
  static std::unordered_map<SEXP, const void*> holders;
  return holders;
}

void cox_finalize_arrow_array_stream(SEXP holder) {
  live_holders().erase(holder);
  ArrowArrayStream* stream = static_cast<ArrowArrayStream*>(R_ExternalPtrAddr(holder));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
  R_ClearExternalPtr(holder);
}

const char* storage_name(SEXPTYPE type) { return Rf_type2char(type); }

// An argument that the routine writes must be the caller's own object: a
// converted copy would take the update and drop it.
void check_inplace_type(SEXP x, SEXPTYPE type, const char* name) {
  if (TYPEOF(x) != type)
    stop("efron_stream: `%s` must have storage type %s, since it is updated in place "
         "(got %s)",
         name, storage_name(type), storage_name(TYPEOF(x)));
}

void check_length(SEXP x, R_xlen_t expected, const char* name) {
  if (Rf_xlength(x) != expected)
    stop("efron_stream: `%s` must have %lld element%s (got %lld)", name,
         static_cast<long long>(expected), expected == 1 ? "" : "s",
         static_cast<long long>(Rf_xlength(x)));
}

void check_min_length(SEXP x, R_xlen_t expected, const char* name) {
  if (Rf_xlength(x) < expected)
    stop("efron_stream: `%s` must have at least %lld element%s (got %lld)", name,
         static_cast<long long>(expected), expected == 1 ? "" : "s",
         static_cast<long long>(Rf_xlength(x)));
}

// Row count of a matrix argument; refuses one without a matrix `dim`.
int matrix_rows(SEXP x, const char* name) {
  if (!Rf_isMatrix(x)) stop("efron_stream: `%s` must be a matrix", name);
  return INTEGER(Rf_getAttrib(x, R_DimSymbol))[0];
}

// A p x p state matrix with dim exactly (p, p).
void check_square(SEXP x, int p, const char* name) {
  if (!Rf_isMatrix(x)) stop("efron_stream: `%s` must be a %d x %d matrix", name, p, p);
  const int* dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  if (dim[0] != p || dim[1] != p)
    stop("efron_stream: `%s` must be a %d x %d matrix (got %d x %d)", name, p, p,
         dim[0], dim[1]);
}

// A matrix addressed with its own row count r must hold element (j, m) for
// all j, m < p, that is position (p - 1) + r (p - 1).
void check_addressable(SEXP x, int rows, int p, const char* name) {
  if (p == 0) return;
  if (rows < 0) stop("efron_stream: `%s` has a negative row count", name);
  const long long last = (p - 1LL) + static_cast<long long>(rows) * (p - 1LL);
  if (static_cast<long long>(Rf_xlength(x)) <= last)
    stop("efron_stream: `%s` is too small for %d covariates: element (%d, %d) lies "
         "beyond its %lld elements",
         name, p, p, p, static_cast<long long>(Rf_xlength(x)));
}

void copy_in(std::vector<double>& to, SEXP from) {
  std::copy(REAL(from), REAL(from) + to.size(), to.begin());
}

void copy_out(SEXP to, const std::vector<double>& from) {
  std::copy(from.begin(), from.end(), REAL(to));
}

}  // namespace

ArrowArrayStream* holder_stream(SEXP holder, const char* prefix) {
  if (TYPEOF(holder) != EXTPTRSXP)
    stop("%s`stream` must be a stream holder made by cox_alloc_arrow_array_stream() "
         "(got an object of type %s)",
         prefix, Rf_type2char(TYPEOF(holder)));
  void* address = R_ExternalPtrAddr(holder);
  if (address == nullptr) stop("%snull or already-released Arrow stream", prefix);
  const auto found = live_holders().find(holder);
  if (found == live_holders().end() || found->second != address)
    stop("%s`stream` must be a stream holder made by cox_alloc_arrow_array_stream(); "
         "this external pointer is something else",
         prefix);
  return static_cast<ArrowArrayStream*>(address);
}

SEXP new_stream_holder() {
  ArrowArrayStream* stream = new ArrowArrayStream();  // every byte zero
  SEXP holder = PROTECT(R_MakeExternalPtr(stream, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, cox_finalize_arrow_array_stream, TRUE);
  live_holders()[holder] = stream;
  UNPROTECT(1);
  return holder;
}

//' @noRd
// [[Rcpp::export]]
SEXP cox_alloc_arrow_array_stream() { return new_stream_holder(); }

//' @noRd
// [[Rcpp::export]]
double efron_flush_exact_inplace(NumericVector s0, NumericVector s1, NumericMatrix s2,
                                 SEXP score, SEXP neg_hessian, IntegerVector tie_events,
                                 NumericVector tie_w, NumericVector tie_wx,
                                 NumericMatrix tie_wxx, NumericVector tie_eta,
                                 NumericVector tie_x) {
  const R_xlen_t p_long = Rf_xlength(s1);
  if (p_long > INT_MAX) stop("efron_stream: `s1` has too many elements");
  const int p = static_cast<int>(p_long);

  check_inplace_type(neg_hessian, REALSXP, "neg_hessian");
  check_inplace_type(score, REALSXP, "score");
  const int nh_rows = matrix_rows(neg_hessian, "neg_hessian");

  // Every element the computation reads or writes must exist.
  check_min_length(s0, 1, "s0");
  check_addressable(s2, s2.nrow(), p, "s2");
  check_min_length(score, p, "score");
  check_addressable(neg_hessian, nh_rows, p, "neg_hessian");
  check_min_length(tie_events, 1, "tie_events");
  check_min_length(tie_w, 1, "tie_w");
  check_min_length(tie_wx, p, "tie_wx");
  check_addressable(tie_wxx, tie_wxx.nrow(), p, "tie_wxx");
  check_min_length(tie_eta, 1, "tie_eta");
  check_min_length(tie_x, p, "tie_x");

  double ll = tie_eta[0];
  const double w = tie_w[0];
  const double s0v = s0[0];
  const int d = tie_events[0];
  if (d == 0) return 0.0;

  double* sc = REAL(score);
  for (int j = 0; j < p; ++j) sc[j] = sc[j] + tie_x[j];
  if (d > 0) {
    std::vector<double> adj(static_cast<size_t>(p));
    mirrowfen::efron_group_steps_full(p, d, s0v, w, s1.begin(), tie_wx.begin(),
                                        s2.begin(), s2.nrow(), tie_wxx.begin(),
                                        tie_wxx.nrow(), sc, REAL(neg_hessian), nh_rows,
                                        adj.data(), ll);
  }
  return ll;
}

//' @noRd
// [[Rcpp::export]]
double efron_stream_chunk_inplace(SEXP stream, SEXP p, SEXP beta, SEXP s0,
                                  SEXP s1, SEXP s2, SEXP score, SEXP neg_hessian,
                                  SEXP tie_time, SEXP tie_events, SEXP tie_w,
                                  SEXP tie_wx, SEXP tie_wxx, SEXP tie_eta, SEXP tie_x) {
  // The state is checked whole, last argument first, before anything is read.
  struct Arg {
    SEXP x;
    const char* name;
    SEXPTYPE type;
    int kind;  // 0 scalar, 1 vector of p, 2 p x p matrix
  };
  const Arg args[] = {
      {tie_x, "tie_x", REALSXP, 1},       {tie_eta, "tie_eta", REALSXP, 0},
      {tie_wxx, "tie_wxx", REALSXP, 2},   {tie_wx, "tie_wx", REALSXP, 1},
      {tie_w, "tie_w", REALSXP, 0},       {tie_events, "tie_events", INTSXP, 0},
      {tie_time, "tie_time", REALSXP, 0}, {neg_hessian, "neg_hessian", REALSXP, 2},
      {score, "score", REALSXP, 1},       {s2, "s2", REALSXP, 2},
      {s1, "s1", REALSXP, 1},             {s0, "s0", REALSXP, 0}};
  for (const Arg& a : args) check_inplace_type(a.x, a.type, a.name);
  // The read-only arguments are converted after the written ones are checked,
  // `beta` before `p`: of several bad arguments the last one is reported.
  const NumericVector beta_values(beta);
  const int n_cov = as<int>(p);
  if (n_cov == NA_INTEGER || n_cov < 0)
    stop("efron_stream: `p` must be a non-negative number of covariates (got %s)",
         n_cov == NA_INTEGER ? "NA" : std::to_string(n_cov).c_str());
  check_length(beta_values, n_cov, "beta");
  for (const Arg& a : args) {
    if (a.kind == 0) check_length(a.x, 1, a.name);
    if (a.kind == 1) check_length(a.x, n_cov, a.name);
    if (a.kind == 2) check_square(a.x, n_cov, a.name);
  }
  ArrowArrayStream* arrow_stream = holder_stream(stream, "efron_stream: ");
  if (arrow_stream->release == nullptr)
    stop("efron_stream: null or already-released Arrow stream");

  mirrowfen::FitState st(n_cov);
  copy_in(st.beta, beta_values);
  st.s0 = REAL(s0)[0];
  copy_in(st.s1, s1);
  copy_in(st.s2, s2);
  copy_in(st.score, score);
  copy_in(st.neg_hessian, neg_hessian);
  st.tie_time = REAL(tie_time)[0];
  st.tie_events = INTEGER(tie_events)[0];
  st.tie_w = REAL(tie_w)[0];
  copy_in(st.tie_wx, tie_wx);
  copy_in(st.tie_wxx, tie_wxx);
  st.tie_eta = REAL(tie_eta)[0];
  copy_in(st.tie_x, tie_x);

  double total;
  try {
    total = mirrowfen::consume_stream(arrow_stream, st);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }

  // The stream ended normally: the whole state is written back at once.
  REAL(s0)[0] = st.s0;
  copy_out(s1, st.s1);
  copy_out(s2, st.s2);
  copy_out(score, st.score);
  copy_out(neg_hessian, st.neg_hessian);
  REAL(tie_time)[0] = st.tie_time;
  INTEGER(tie_events)[0] = st.tie_events;
  REAL(tie_w)[0] = st.tie_w;
  copy_out(tie_wx, st.tie_wx);
  copy_out(tie_wxx, st.tie_wxx);
  REAL(tie_eta)[0] = st.tie_eta;
  copy_out(tie_x, st.tie_x);
  return total;
}
