#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The per-time table of survival curves and expected counts (see
// cox_hazard_table() in R/survfit.R for its columns), from rows visited
// stratum by stratum, each by decreasing time. Running sums are long double,
// as R's cumsum() keeps them, so the table does not drift with the number of
// rows. Covariates are read in place from the columns `columns` (1-based) of
// `x` and centred at `center` as they are read.
// [[Rcpp::export]]
Rcpp::List hazard_table_cpp(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                            Rcpp::NumericVector eta, Rcpp::NumericMatrix x,
                            Rcpp::IntegerVector columns, Rcpp::NumericVector center,
                            Rcpp::IntegerVector stratum, Rcpp::IntegerVector order) {
  const std::size_t n = time.size();
  const std::size_t p = columns.size();
  const bool stratified = stratum.size() > 0;
  if (static_cast<std::size_t>(status.size()) != n ||
      static_cast<std::size_t>(eta.size()) != n ||
      static_cast<std::size_t>(x.nrow()) != n ||
      static_cast<std::size_t>(order.size()) != n ||
      (stratified && static_cast<std::size_t>(stratum.size()) != n)) {
    Rcpp::stop("`time`, `status`, `eta`, `x`, `stratum` and `order` must have one element (row) per row");
  }
  if (static_cast<std::size_t>(center.size()) != p) {
    Rcpp::stop("`center` must have one element per column in `columns`");
  }
  std::vector<const double*> column(p);
  for (std::size_t j = 0; j < p; ++j) {
    if (columns[j] < 1 || columns[j] > x.ncol()) Rcpp::stop("`columns` must index columns of `x`");
    column[j] = x.begin() + static_cast<std::size_t>(columns[j] - 1) * n;
  }
  std::vector<int> row(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] < 1 || static_cast<std::size_t>(order[i]) > n) {
      Rcpp::stop("`order` must be a permutation of the rows");
    }
    row[i] = order[i] - 1;
  }
  const double* t = time.begin();
  const int* s = status.begin();
  const double* e = eta.begin();
  const int* g = stratified ? stratum.begin() : nullptr;
  auto same_stratum = [&](std::size_t a, std::size_t b) {
    return !stratified || g[row[a]] == g[row[b]];
  };

  std::size_t n_groups = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || t[row[i]] != t[row[i - 1]] || !same_stratum(i, i - 1)) ++n_groups;
  }

  Rcpp::IntegerVector out_stratum(n_groups);
  Rcpp::NumericVector out_time(n_groups), n_risk(n_groups), n_event(n_groups),
      n_censor(n_groups), hazard(n_groups), hazard_death(n_groups), varhaz(n_groups);
  Rcpp::NumericMatrix xbar(n_groups, p);
  double* xbar_out = xbar.begin();

  std::vector<long double> s1(p);
  std::vector<double> tie_wx(p), xbar_sum(p), xc(p);
  std::size_t written = 0;
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first + 1;
    std::size_t stratum_groups = 1;
    for (; last < n && same_stratum(last, first); ++last) {
      if (t[row[last]] != t[row[last - 1]]) ++stratum_groups;
    }
    // Groups come by decreasing time and are written by increasing time.
    std::size_t slot = written + stratum_groups;
    long double s0 = 0.0L;
    std::fill(s1.begin(), s1.end(), 0.0L);
    for (std::size_t i = first; i < last;) {
      const double now = t[row[i]];
      double tie_w = 0.0;
      std::fill(tie_wx.begin(), tie_wx.end(), 0.0);
      std::size_t events = 0;
      std::size_t j = i;
      for (; j < last && t[row[j]] == now; ++j) {
        const int r = row[j];
        const double w = std::exp(e[r]);
        s0 += w;
        for (std::size_t k = 0; k < p; ++k) {
          xc[k] = column[k][r] - center[k];
          s1[k] += w * xc[k];
        }
        if (s[r] == 1) {
          ++events;
          tie_w += w;
          for (std::size_t k = 0; k < p; ++k) tie_wx[k] += w * xc[k];
        }
      }
      --slot;
      double h = 0.0, h_death = 0.0, v = 0.0;
      std::fill(xbar_sum.begin(), xbar_sum.end(), 0.0);
      const double risk_sum = static_cast<double>(s0);
      for (std::size_t k = 0; k < events; ++k) {
        // Efron's k-th denominator of the tied events at `now`.
        const double frac = static_cast<double>(k) / static_cast<double>(events);
        const double denom = risk_sum - frac * tie_w;
        h += 1.0 / denom;
        h_death += (1.0 - frac) / denom;
        v += 1.0 / (denom * denom);
        for (std::size_t c = 0; c < p; ++c) {
          xbar_sum[c] += (static_cast<double>(s1[c]) - frac * tie_wx[c]) / (denom * denom);
        }
      }
      out_stratum[slot] = stratified ? g[row[i]] : 1;
      out_time[slot] = now;
      n_risk[slot] = static_cast<double>(j - first);
      n_event[slot] = static_cast<double>(events);
      n_censor[slot] = static_cast<double>(j - i - events);
      hazard[slot] = h;
      hazard_death[slot] = h_death;
      varhaz[slot] = v;
      for (std::size_t c = 0; c < p; ++c) xbar_out[slot + c * n_groups] = xbar_sum[c];
      i = j;
    }
    written += stratum_groups;
    first = last;
  }
  return Rcpp::List::create(
      Rcpp::Named("stratum") = out_stratum, Rcpp::Named("time") = out_time,
      Rcpp::Named("n.risk") = n_risk, Rcpp::Named("n.event") = n_event,
      Rcpp::Named("n.censor") = n_censor, Rcpp::Named("hazard") = hazard,
      Rcpp::Named("hazard_death") = hazard_death, Rcpp::Named("varhaz") = varhaz,
      Rcpp::Named("xbar") = xbar);
}
