#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "parallel_sort.h"

// The per-time table of survival curves and expected counts (see
// cox_hazard_table() in R/survfit.R for its columns), from rows visited
// stratum by stratum, each by decreasing time. Running sums are long double,
// as R's cumsum() keeps them, so the table does not drift with the number of
// rows. Covariates, a list of double columns, are read in place and centred
// at `center` as they are read.
//
// Case weights (`weight`, empty for none) enter as survival's agsurv() enters
// them: the risk sums take weight * risk, the counts are weighted, and each
// Efron step carries the mean weight of the tied events. With start times
// (`start`, empty for right-censored rows, and `start_order`, the rows by
// stratum and decreasing start) a row leaves the risk set once the sweep
// reaches its start time, so that it is at risk on (start, stop].
//
// With `step_means`, two more p-column matrices for residuals: xbar_mean, the
// mean over the Efron steps of the risk-set means xbar_k (Breslow: the one
// mean), and xbar_share, sum_k (k / d) xbar_k h_k with h_k the hazard of
// step k (0 for Breslow's).
//
// An empty `order` is made here: stratum by stratum, decreasing time, rows
// of equal time in their given order (R's stable order()). The rows' risks
// and the covariate columns' sweeps, each its own chain of sums, run on up
// to `threads` threads; every sum is taken in the same order whatever their
// number, so the table has the same bits.
// [[Rcpp::export]]
Rcpp::List hazard_table_cpp(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                            Rcpp::NumericVector eta, Rcpp::List x,
                            Rcpp::NumericVector center,
                            Rcpp::IntegerVector stratum, Rcpp::IntegerVector order,
                            Rcpp::NumericVector weight, Rcpp::NumericVector start,
                            Rcpp::IntegerVector start_order, bool breslow,
                            bool step_means = false, int threads = 1) {
  const std::size_t n = time.size();
  const std::size_t p = x.size();
  const bool stratified = stratum.size() > 0;
  const bool weighted = weight.size() > 0;
  const bool counting = start.size() > 0;
  const bool given_order = order.size() > 0;
  if (static_cast<std::size_t>(status.size()) != n ||
      static_cast<std::size_t>(eta.size()) != n ||
      (given_order && static_cast<std::size_t>(order.size()) != n) ||
      (stratified && static_cast<std::size_t>(stratum.size()) != n) ||
      (weighted && static_cast<std::size_t>(weight.size()) != n) ||
      (counting && (static_cast<std::size_t>(start.size()) != n ||
                    static_cast<std::size_t>(start_order.size()) != n))) {
    Rcpp::stop("`time`, `status`, `eta`, `stratum`, `order`, `weight`, `start` and `start_order` must have one element per row");
  }
  if (static_cast<std::size_t>(center.size()) != p) {
    Rcpp::stop("`center` must have one element per column of `x`");
  }
  std::vector<const double*> column(p);
  for (std::size_t j = 0; j < p; ++j) {
    SEXP values = x[j];
    if (TYPEOF(values) != REALSXP || static_cast<std::size_t>(XLENGTH(values)) != n) {
      Rcpp::stop("`x` must hold double columns with one element per row");
    }
    column[j] = REAL(values);
  }
  auto permutation = [n](const Rcpp::IntegerVector& given, std::vector<int>& out) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (given[i] < 1 || static_cast<std::size_t>(given[i]) > n) {
        Rcpp::stop("`order` and `start_order` must be permutations of the rows");
      }
      out[i] = given[i] - 1;
    }
  };
  std::vector<int> given_row, leave;
  mirrowfen::index_buffer sorted;
  if (given_order) {
    permutation(order, given_row);
  } else {
    sorted = mirrowfen::sorted_rows(time.begin(), stratified ? stratum.begin() : nullptr, n,
                                    threads);
  }
  const int* row = given_order ? given_row.data() : sorted.get();
  if (counting) permutation(start_order, leave);
  const double* t = time.begin();
  const int* s = status.begin();
  const double* e = eta.begin();
  const double* wt = weighted ? weight.begin() : nullptr;
  const double* t0 = counting ? start.begin() : nullptr;
  const int* g = stratified ? stratum.begin() : nullptr;
  auto case_weight = [&](int r) { return weighted ? wt[r] : 1.0; };

  // Rows are visited in time order but lie in data order: what the sweeps
  // read of each row is gathered first, on all threads, into visiting order.
  // `wr` holds weight * risk by position in `row`, `wr_leave` by position in
  // `leave`.
  std::vector<double> ts(n), wr(n), event(n), wr_leave(counting ? n : 0);
  std::vector<int> gs(stratified ? n : 0);
  mirrowfen::parallel_ranges(n, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const int r = row[i];
      ts[i] = t[r];
      if (stratified) gs[i] = g[r];
      wr[i] = case_weight(r) * std::exp(e[r]);
      event[i] = s[r] == 1 ? 1.0 : 0.0;
    }
  });
  auto same_stratum = [&](std::size_t a, std::size_t b) {
    return !stratified || gs[a] == gs[b];
  };

  std::size_t n_groups = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || ts[i] != ts[i - 1] || !same_stratum(i, i - 1)) ++n_groups;
  }

  Rcpp::IntegerVector out_stratum(n_groups);
  Rcpp::NumericVector out_time(n_groups), n_risk(n_groups), n_event(n_groups),
      n_censor(n_groups), hazard(n_groups), hazard_death(n_groups), varhaz(n_groups);
  Rcpp::NumericMatrix xbar(n_groups, p);
  double* xbar_out = xbar.begin();
  Rcpp::NumericMatrix xbar_mean(step_means ? n_groups : 0, p),
      xbar_share(step_means ? n_groups : 0, p);
  double* xbar_mean_out = step_means ? xbar_mean.begin() : nullptr;
  double* xbar_share_out = step_means ? xbar_share.begin() : nullptr;
  int* stratum_out = out_stratum.begin();

  std::vector<double> risk_sum(n_groups), tie_w(n_groups), step_weight(n_groups);
  std::vector<std::size_t> group_end(n_groups), leave_end(n_groups), events(n_groups);
  if (counting) {
    for (std::size_t i = 0; i < n; ++i) {
      const int r = leave[i];
      wr_leave[i] = case_weight(r) * std::exp(e[r]);
    }
  }
  {
    std::size_t slot = 0, stratum_end = 0;
    for (std::size_t first = 0; first < n;) {
      std::size_t last = first + 1;
      std::size_t stratum_groups = 1;
      for (; last < n && same_stratum(last, first); ++last) {
        if (ts[last] != ts[last - 1]) ++stratum_groups;
      }
      // Groups come by decreasing time and are written by increasing time.
      slot = stratum_end + stratum_groups;
      long double s0 = 0.0L, at_risk = 0.0L;
      // Both orders hold the strata in the same blocks.
      std::size_t gone = first;
      for (std::size_t i = first; i < last;) {
        const double now = ts[i];
        double tied = 0.0, event_weight = 0.0, censor_weight = 0.0;
        std::size_t d = 0, j = i;
        for (; j < last && ts[j] == now; ++j) {
          const double w = weighted ? wt[row[j]] : 1.0;
          s0 += wr[j];
          at_risk += w;
          if (event[j] != 0.0) {
            ++d;
            tied += wr[j];
            event_weight += w;
          } else {
            censor_weight += w;
          }
        }
        if (counting) {
          for (; gone < last && t0[leave[gone]] >= now; ++gone) {
            s0 -= wr_leave[gone];
            at_risk -= case_weight(leave[gone]);
          }
        }
        --slot;
        group_end[slot] = j;
        leave_end[slot] = gone;
        events[slot] = d;
        risk_sum[slot] = static_cast<double>(s0);
        tie_w[slot] = tied;
        double h = 0.0, h_death = 0.0, v = 0.0;
        if (d > 0 && breslow) {
          const double denom = risk_sum[slot];
          step_weight[slot] = event_weight;
          h = event_weight / denom;
          h_death = h;
          v = event_weight / (denom * denom);
        } else if (d > 0) {
          // Efron's k-th denominator of the tied events at `now`, each step
          // carrying their mean weight.
          const double mean_weight = event_weight / static_cast<double>(d);
          step_weight[slot] = mean_weight;
          for (std::size_t k = 0; k < d; ++k) {
            const double frac = static_cast<double>(k) / static_cast<double>(d);
            const double denom = risk_sum[slot] - frac * tied;
            h += 1.0 / denom;
            h_death += (1.0 - frac) / denom;
            v += 1.0 / (denom * denom);
          }
          h *= mean_weight;
          h_death *= mean_weight;
          v *= mean_weight;
        }
        stratum_out[slot] = stratified ? gs[i] : 1;
        out_time[slot] = now;
        n_risk[slot] = static_cast<double>(at_risk);
        n_event[slot] = event_weight;
        n_censor[slot] = censor_weight;
        hazard[slot] = h;
        hazard_death[slot] = h_death;
        varhaz[slot] = v;
        i = j;
      }
      stratum_end += stratum_groups;
      first = last;
    }
  }
  // Each column's sums are a chain of their own: the columns run side by side.
  const int column_threads = static_cast<int>(std::min<std::size_t>(
      static_cast<std::size_t>(std::max(threads, 1)), std::max<std::size_t>(p, 1)));
  mirrowfen::run_indexed(static_cast<int>(p), column_threads, [&](int column_index, int) {
    const std::size_t c = static_cast<std::size_t>(column_index);
    const double* xc = column[c];
    const double mean = center[c];
    double* out = xbar_out + c * n_groups;
    // The column's values in visiting order are gathered a chunk at a time
    // in a loop of their own, so that many reads from memory are in flight
    // at once, rather than one per step of the chain of sums.
    constexpr std::size_t kGather = 4096;
    std::vector<double> gathered(kGather);
    std::size_t gathered_from = 0, gathered_to = 0;
    auto gather = [&](std::size_t from) {
      gathered_from = from;
      gathered_to = std::min(n, from + kGather);
      for (std::size_t k = from; k < gathered_to; ++k) gathered[k - from] = xc[row[k]];
    };
    // Strata lie in blocks of slots, each by increasing time; walk every
    // block from its last slot down, as the rows come.
    std::size_t i = 0, gone = 0;
    long double s1 = 0.0L;
    for (std::size_t block_end = 0; block_end < n_groups;) {
      std::size_t block_start = block_end;
      while (block_end < n_groups && stratum_out[block_end] == stratum_out[block_start]) ++block_end;
      s1 = 0.0L;
      // Rows that never left the previous stratum stay behind.
      gone = i;
      for (std::size_t slot = block_end; slot-- > block_start;) {
        double tie_wx = 0.0;
        for (; i < group_end[slot]; ++i) {
          if (i >= gathered_to) gather(i);
          const double wx = wr[i] * (gathered[i - gathered_from] - mean);
          s1 += wx;
          // A select rather than a branch: events and censored rows alternate
          // unpredictably. tie_wx starts at +0, so adding +0 leaves it as is.
          tie_wx += event[i] != 0.0 ? wx : 0.0;
        }
        if (counting) {
          for (; gone < leave_end[slot]; ++gone) {
            s1 -= wr_leave[gone] * (xc[leave[gone]] - mean);
          }
        }
        const double sum = static_cast<double>(s1);
        const std::size_t d = events[slot];
        double total = 0.0, mean = 0.0, share = 0.0;
        if (d > 0 && breslow) {
          total = step_weight[slot] * sum / (risk_sum[slot] * risk_sum[slot]);
          mean = sum / risk_sum[slot];
        } else {
          for (std::size_t k = 0; k < d; ++k) {
            const double frac = static_cast<double>(k) / static_cast<double>(d);
            const double denom = risk_sum[slot] - frac * tie_w[slot];
            const double step = (sum - frac * tie_wx) / (denom * denom);
            total += step;
            mean += (sum - frac * tie_wx) / denom;
            share += frac * step;
          }
          total *= step_weight[slot];
          share *= step_weight[slot];
          if (d > 0) mean /= static_cast<double>(d);
        }
        out[slot] = total;
        if (step_means) {
          xbar_mean_out[slot + c * n_groups] = mean;
          xbar_share_out[slot + c * n_groups] = share;
        }
      }
    }
  });
  return Rcpp::List::create(
      Rcpp::Named("stratum") = out_stratum, Rcpp::Named("time") = out_time,
      Rcpp::Named("n.risk") = n_risk, Rcpp::Named("n.event") = n_event,
      Rcpp::Named("n.censor") = n_censor, Rcpp::Named("hazard") = hazard,
      Rcpp::Named("hazard_death") = hazard_death, Rcpp::Named("varhaz") = varhaz,
      Rcpp::Named("xbar") = xbar, Rcpp::Named("xbar_mean") = xbar_mean,
      Rcpp::Named("xbar_share") = xbar_share);
}

// The order the table visits the rows in (1-based), made as the table makes
// it; `rows_per_thread` sets how finely the sort is cut, so that small inputs
// can test the cut.
// [[Rcpp::export]]
Rcpp::IntegerVector sorted_rows_cpp(Rcpp::NumericVector time, Rcpp::IntegerVector stratum,
                                    int threads, int rows_per_thread) {
  const std::size_t n = time.size();
  if (stratum.size() > 0 && static_cast<std::size_t>(stratum.size()) != n)
    Rcpp::stop("`stratum` must be empty or have one code per row");
  if (rows_per_thread < 1) Rcpp::stop("`rows_per_thread` must be at least 1");
  mirrowfen::index_buffer row = mirrowfen::sorted_rows(
      time.begin(), stratum.size() > 0 ? stratum.begin() : nullptr, n, threads,
      static_cast<std::size_t>(rows_per_thread));
  Rcpp::IntegerVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = row[i] + 1;
  return out;
}
