// Residuals of a Cox fit, with survival's definitions (coxmart, coxscore2,
// coxscho) but one pass over the rows: risk-set sums are carried along the
// sorted rows instead of recomputed at every event time, and the Efron steps
// of a tie group are summed once for all its events.
//
// Case weights enter as survival enters them: the risk-set sums take
// weight * risk, each hazard step the (mean, with Efron's steps) weight of the
// events, while a row's own share of the hazard is charged at its unweighted
// risk (residuals are multiplied by the weights afterwards, if asked).
// Breslow's ties take one step per tie group.
//
// Every entry point takes the rows sorted by stratum, then increasing time,
// events before censored rows at the same time; results follow that order.
#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

struct sorted_rows {
  const double* time;
  const int* status;
  const int* stratum;
  const double* risk;
  const double* weight;
  std::size_t n;
  bool efron;
};

// Calls visit(begin, end) for each stratum of the sorted rows.
template <typename Visit>
void for_each_stratum(const sorted_rows& rows, Visit visit) {
  std::size_t begin = 0;
  while (begin < rows.n) {
    std::size_t end = begin + 1;
    while (end < rows.n && rows.stratum[end] == rows.stratum[begin]) ++end;
    visit(begin, end);
    begin = end;
  }
}

// End of the tie group starting at `begin` within a stratum ending at `end`.
std::size_t tie_end(const sorted_rows& rows, std::size_t begin, std::size_t end) {
  std::size_t stop = begin + 1;
  while (stop < end && rows.time[stop] == rows.time[begin]) ++stop;
  return stop;
}

// Martingale residuals: status minus the cumulative hazard at the row's time
// times its risk; an event in a tie group gets the hazard averaged over the
// Efron steps, a censored row in the group the whole of it.
void martingale_residuals(const sorted_rows& rows, double* out) {
  for_each_stratum(rows, [&](std::size_t first, std::size_t last) {
    // Risk of all rows at or after each tie group, from the end.
    std::vector<std::size_t> starts;
    for (std::size_t g = first; g < last; g = tie_end(rows, g, last)) {
      starts.push_back(g);
    }
    std::vector<double> at_risk(starts.size());
    double risk_sum = 0;
    for (std::size_t k = starts.size(); k-- > 0;) {
      std::size_t stop = k + 1 < starts.size() ? starts[k + 1] : last;
      for (std::size_t i = starts[k]; i < stop; ++i) risk_sum += rows.weight[i] * rows.risk[i];
      at_risk[k] = risk_sum;
    }
    double hazard = 0;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      std::size_t stop = k + 1 < starts.size() ? starts[k + 1] : last;
      double events = 0, event_weight = 0, event_risk = 0;
      for (std::size_t i = starts[k]; i < stop; ++i) {
        if (rows.status[i] == 1) {
          events += 1;
          event_weight += rows.weight[i];
          event_risk += rows.weight[i] * rows.risk[i];
        }
      }
      if (events < 2 || !rows.efron) {
        hazard += event_weight / at_risk[k];
        for (std::size_t i = starts[k]; i < stop; ++i) {
          out[i] = rows.status[i] - rows.risk[i] * hazard;
        }
      } else {
        const double mean_weight = event_weight / events;
        double event_hazard = hazard;
        for (double step = 0; step < events; step += 1) {
          double share = step / events;
          double denom = at_risk[k] - share * event_risk;
          hazard += mean_weight / denom;
          event_hazard += mean_weight * (1 - share) / denom;
        }
        for (std::size_t i = starts[k]; i < stop; ++i) {
          out[i] = rows.status[i] == 1 ? 1 - rows.risk[i] * event_hazard
                                       : -rows.risk[i] * hazard;
        }
      }
    }
  });
}

// Score residuals, as coxscore2 defines them: for row i at time t_i,
// status_i (x_i - xbar) at its own time less r_i (x_i H(t_i) - XH(t_i)), with
// H the cumulative hazard and XH the hazard-weighted covariate means up to
// and including t_i. The risk-set sums of each tie group are taken from the
// end of the stratum first; H and XH are then accumulated from its start,
// so each row uses only the hazard up to its own time (the hazard of late,
// small risk sets can be large enough to swamp an early row's terms if they
// were added and taken off again).
void score_residuals(const sorted_rows& rows, const double* x, std::size_t p,
                     double* out) {
  const std::size_t n = rows.n;
  std::vector<double> xbar_mean(p), xbar_share(p), cum_xhazard(p);
  for_each_stratum(rows, [&](std::size_t first, std::size_t last) {
    std::vector<std::size_t> starts;
    for (std::size_t g = first; g < last; g = tie_end(rows, g, last)) starts.push_back(g);
    const std::size_t groups = starts.size();
    auto group_stop = [&](std::size_t k) { return k + 1 < groups ? starts[k + 1] : last; };
    // Per tie group: the risk-set sums of the rows at or after its time, and
    // its events' sums.
    std::vector<double> denom(groups), risk_x(groups * p), events(groups),
        event_weight(groups), event_risk(groups), event_x(groups * p, 0.0);
    double denom_sum = 0;
    std::vector<double> risk_x_sum(p, 0.0);
    for (std::size_t k = groups; k-- > 0;) {
      for (std::size_t i = starts[k]; i < group_stop(k); ++i) {
        const double r = rows.weight[i] * rows.risk[i];
        denom_sum += r;
        for (std::size_t j = 0; j < p; ++j) risk_x_sum[j] += r * x[i + j * n];
        if (rows.status[i] == 1) {
          events[k] += 1;
          event_weight[k] += rows.weight[i];
          event_risk[k] += r;
          for (std::size_t j = 0; j < p; ++j) event_x[k * p + j] += r * x[i + j * n];
        }
      }
      denom[k] = denom_sum;
      for (std::size_t j = 0; j < p; ++j) risk_x[k * p + j] = risk_x_sum[j];
    }
    double cum_hazard = 0;
    std::fill(cum_xhazard.begin(), cum_xhazard.end(), 0.0);
    for (std::size_t k = 0; k < groups; ++k) {
      // The Efron steps of the group (one step without ties or with
      // Breslow's): each event is charged its share of a step at its own
      // time, the whole step after.
      const double d = rows.efron ? events[k] : std::min(events[k], 1.0);
      const double step_weight = d > 0 ? event_weight[k] / d : 0.0;
      double share_hazard = 0;
      std::fill(xbar_mean.begin(), xbar_mean.end(), 0.0);
      std::fill(xbar_share.begin(), xbar_share.end(), 0.0);
      for (double step = 0; step < d; step += 1) {
        const double share = d > 1 ? step / d : 0.0;
        const double step_denom = denom[k] - share * event_risk[k];
        const double hazard = step_weight / step_denom;
        cum_hazard += hazard;
        share_hazard += hazard * share;
        for (std::size_t j = 0; j < p; ++j) {
          const double xbar = (risk_x[k * p + j] - share * event_x[k * p + j]) / step_denom;
          cum_xhazard[j] += xbar * hazard;
          xbar_mean[j] += xbar / d;
          xbar_share[j] += xbar * hazard * share;
        }
      }
      for (std::size_t i = starts[k]; i < group_stop(k); ++i) {
        const double r = rows.risk[i];
        const bool event = rows.status[i] == 1;
        for (std::size_t j = 0; j < p; ++j) {
          const double xij = x[i + j * n];
          double value = r * (cum_xhazard[j] - xij * cum_hazard);
          if (event) value += xij - xbar_mean[j] + r * (xij * share_hazard - xbar_share[j]);
          out[i + j * n] = value;
        }
      }
    }
  });
}

// Schoenfeld residuals, one row per event: the covariates less their mean
// over the risk set, averaged over the Efron steps in a tie group.
void schoenfeld_residuals(const sorted_rows& rows, const double* x, std::size_t p,
                          std::size_t n_events, double* out) {
  const std::size_t n = rows.n;
  std::vector<std::size_t> event_row(n, 0);
  std::size_t counted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rows.status[i] == 1) event_row[i] = counted++;
  }
  if (counted != n_events) Rcpp::stop("internal error: event count mismatch");
  std::vector<double> risk_x(p), event_x(p), mean(p);
  for_each_stratum(rows, [&](std::size_t first, std::size_t last) {
    double denom = 0;
    std::fill(risk_x.begin(), risk_x.end(), 0.0);
    std::size_t stop = last;
    while (stop > first) {
      std::size_t start = stop - 1;
      while (start > first && rows.time[start - 1] == rows.time[stop - 1]) --start;
      double events = 0, event_risk = 0;
      std::fill(event_x.begin(), event_x.end(), 0.0);
      for (std::size_t i = start; i < stop; ++i) {
        double r = rows.weight[i] * rows.risk[i];
        denom += r;
        for (std::size_t j = 0; j < p; ++j) risk_x[j] += r * x[i + j * n];
        if (rows.status[i] == 1) {
          events += 1;
          event_risk += r;
          for (std::size_t j = 0; j < p; ++j) event_x[j] += r * x[i + j * n];
        }
      }
      if (events > 0) {
        std::fill(mean.begin(), mean.end(), 0.0);
        for (double step = 0; step < events; step += 1) {
          double share = rows.efron ? step / events : 0.0;
          double step_denom = events * (denom - share * event_risk);
          for (std::size_t j = 0; j < p; ++j) {
            mean[j] += (risk_x[j] - share * event_x[j]) / step_denom;
          }
        }
        for (std::size_t i = start; i < stop; ++i) {
          if (rows.status[i] != 1) continue;
          for (std::size_t j = 0; j < p; ++j) {
            out[event_row[i] + j * n_events] = x[i + j * n] - mean[j];
          }
        }
      }
      stop = start;
    }
  });
}

sorted_rows check_rows(const Rcpp::NumericVector& time, const Rcpp::IntegerVector& status,
                       const Rcpp::IntegerVector& stratum,
                       const Rcpp::NumericVector& risk, const Rcpp::NumericVector& weight,
                       bool efron) {
  const R_xlen_t n = time.size();
  if (status.size() != n || stratum.size() != n || risk.size() != n || weight.size() != n) {
    Rcpp::stop("`status`, `stratum`, `risk` and `weight` must have as many elements as `time` (%d)",
               static_cast<int>(n));
  }
  return sorted_rows{time.begin(), status.begin(), stratum.begin(), risk.begin(),
                     weight.begin(), static_cast<std::size_t>(n), efron};
}

void check_x(const Rcpp::NumericMatrix& x, std::size_t n) {
  if (static_cast<std::size_t>(x.nrow()) != n) {
    Rcpp::stop("`x` must have as many rows as `time` has elements (got %d, expected %d)",
               x.nrow(), static_cast<int>(n));
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::NumericVector cox_martingale_sorted(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                          Rcpp::IntegerVector stratum,
                                          Rcpp::NumericVector risk, Rcpp::NumericVector weight,
                                          bool efron) {
  sorted_rows rows = check_rows(time, status, stratum, risk, weight, efron);
  Rcpp::NumericVector out(rows.n);
  martingale_residuals(rows, out.begin());
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_score_sorted(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                     Rcpp::IntegerVector stratum, Rcpp::NumericVector risk,
                                     Rcpp::NumericVector weight, bool efron,
                                     Rcpp::NumericMatrix x) {
  sorted_rows rows = check_rows(time, status, stratum, risk, weight, efron);
  check_x(x, rows.n);
  Rcpp::NumericMatrix out(rows.n, x.ncol());
  score_residuals(rows, x.begin(), x.ncol(), out.begin());
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix cox_schoenfeld_sorted(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                                          Rcpp::IntegerVector stratum,
                                          Rcpp::NumericVector risk, Rcpp::NumericVector weight,
                                          bool efron, Rcpp::NumericMatrix x) {
  sorted_rows rows = check_rows(time, status, stratum, risk, weight, efron);
  check_x(x, rows.n);
  std::size_t n_events = 0;
  for (std::size_t i = 0; i < rows.n; ++i) n_events += rows.status[i] == 1;
  Rcpp::NumericMatrix out(n_events, x.ncol());
  schoenfeld_residuals(rows, x.begin(), x.ncol(), n_events, out.begin());
  return out;
}
