#include <Rcpp.h>

#include <cmath>
#include <vector>

namespace {

// Per stratum and column, the number of events where the column varies
// within the stratum (0 where it is constant); `ord` lists the rows grouped
// by stratum.
Rcpp::IntegerMatrix varying_events(const Rcpp::NumericMatrix& x, const int* ord, const int* st,
                                   const int* dead, int n, int n_strata) {
  const int p = x.ncol();
  Rcpp::IntegerMatrix used(n_strata, p);
  for (int first = 0; first < n;) {
    int last = first;
    int events = 0;
    while (last < n && st[ord[last]] == st[ord[first]]) events += dead[ord[last++]] != 0;
    for (int j = 0; j < p; ++j) {
      const double* col = &x(0, j);
      double ref = col[ord[first]];
      bool varies = false;
      for (int k = first + 1; k < last && !varies; ++k) varies = col[ord[k]] != ref;
      used(st[ord[first]], j) = varies ? events : 0;
    }
    first = last;
  }
  return used;
}

// The columns centred at their means, column-major: the sums of squares of
// the pass are then taken about values near the risk-weighted means, as
// survival does.
std::vector<double> centred_columns(const Rcpp::NumericMatrix& x) {
  const int n = x.nrow();
  const int p = x.ncol();
  std::vector<double> xc(static_cast<std::size_t>(n) * p);
  for (int j = 0; j < p; ++j) {
    const double* col = &x(0, j);
    double mean = 0.0;
    for (int i = 0; i < n; ++i) mean += col[i];
    mean /= n;
    for (int i = 0; i < n; ++i) xc[static_cast<std::size_t>(j) * n + i] = col[i] - mean;
  }
  return xc;
}

}  // namespace

// One pass at the fitted coefficients for the proportional-hazards test
// of cox.zph(): the score of the 2p model whose extra columns are x * g(t),
// its full 2p x 2p information, the Schoenfeld residuals of the events in
// `order`, and per stratum and column the number of events where the column
// varies (0 where it is constant). `order` sorts the rows by stratum, then by
// increasing time; `gt` is the centred transform of each row's time. Case
// weights (`weight`, empty for none) and Breslow's ties (`efron` false) enter
// as survival's zph1 takes them: risks are weighted, and each Efron step
// carries the mean weight of the tied deaths.
// [[Rcpp::export]]
Rcpp::List zph_pass(Rcpp::NumericVector gt, Rcpp::NumericVector time,
                    Rcpp::IntegerVector status, Rcpp::NumericMatrix x,
                    Rcpp::NumericVector eta, Rcpp::IntegerVector stratum,
                    Rcpp::IntegerVector order, int n_strata,
                    Rcpp::NumericVector weight, bool efron) {
  const int n = x.nrow();
  const int p = x.ncol();
  const bool weighted = weight.size() > 0;
  if (gt.size() != n || time.size() != n || status.size() != n || eta.size() != n ||
      stratum.size() != n || order.size() != n || (weighted && weight.size() != n)) {
    Rcpp::stop("`gt`, `time`, `status`, `eta`, `stratum`, `order` and `weight` must have one element per row of `x`");
  }
  auto case_weight = [&](int row) { return weighted ? weight[row] : 1.0; };
  const int* ord = order.begin();
  const int* st = stratum.begin();
  const int* dead = status.begin();
  const double* t = time.begin();

  int n_event = 0;
  for (int i = 0; i < n; ++i) n_event += dead[i] != 0;

  Rcpp::IntegerMatrix used = varying_events(x, ord, st, dead, n, n_strata);
  const std::vector<double> xc = centred_columns(x);
  auto xv = [&](int row, int j) { return xc[static_cast<std::size_t>(j) * n + row]; };

  Rcpp::NumericVector u(2 * p);
  Rcpp::NumericMatrix imat(2 * p, 2 * p);
  Rcpp::NumericMatrix schoen(n_event, p);
  std::vector<double> a(p), a2(p), cmat(p * p), cmat2(p * p);
  double denom = 0.0;
  int current = -1;
  int next_event = n_event;
  for (int ip = n - 1; ip >= 0;) {
    int row = ord[ip];
    if (st[row] != current) {
      current = st[row];
      denom = 0.0;
      std::fill(a.begin(), a.end(), 0.0);
      std::fill(cmat.begin(), cmat.end(), 0.0);
    }
    const double tied_time = t[row];
    const double timewt = gt[row];
    int n_dead = 0;
    double dead_risk = 0.0, dead_weight = 0.0;
    for (; ip >= 0; --ip) {
      row = ord[ip];
      if (t[row] != tied_time || st[row] != current) break;
      const double w = case_weight(row);
      const double risk = std::exp(eta[row]) * w;
      if (dead[row] == 0) {
        denom += risk;
        for (int i = 0; i < p; ++i) {
          a[i] += risk * xv(row, i);
          for (int j = 0; j <= i; ++j) cmat[i * p + j] += risk * xv(row, i) * xv(row, j);
        }
      } else {
        ++n_dead;
        dead_risk += risk;
        dead_weight += w;
        --next_event;
        for (int i = 0; i < p; ++i) {
          schoen(next_event, i) = xv(row, i);
          u[i] += w * xv(row, i);
          u[i + p] += timewt * w * xv(row, i);
          a2[i] += risk * xv(row, i);
          for (int j = 0; j <= i; ++j) cmat2[i * p + j] += risk * xv(row, i) * xv(row, j);
        }
      }
    }
    if (n_dead == 0) continue;
    if (!efron) {
      // Breslow: the tied deaths enter the risk set at once.
      denom += dead_risk;
      for (int i = 0; i < p; ++i) {
        a[i] += a2[i];
        const double mean_i = a[i] / denom;
        u[i] -= dead_weight * mean_i;
        u[i + p] -= timewt * dead_weight * mean_i;
        for (int j = 0; j <= i; ++j) {
          cmat[i * p + j] += cmat2[i * p + j];
          const double term = dead_weight * (cmat[i * p + j] - mean_i * a[j]) / denom;
          imat(j, i) += term;
          imat(j, i + p) += timewt * term;
          imat(j + p, i + p) += timewt * timewt * term;
        }
        for (int k = 0; k < n_dead; ++k) schoen(next_event + k, i) -= mean_i;
      }
      std::fill(a2.begin(), a2.end(), 0.0);
      std::fill(cmat2.begin(), cmat2.end(), 0.0);
      continue;
    }
    const double d = n_dead;
    const double mean_weight = dead_weight / d;
    // Efron: the tied deaths enter the risk set by fractions 1/d, 2/d, ..., 1.
    for (int i = 0; i < p; ++i) {
      double mean_of_means = 0.0;
      for (int k = 0; k < n_dead; ++k) {
        double frac = (k + 1) / d;
        mean_of_means += (a[i] + a2[i] * frac) / (denom + dead_risk * frac);
      }
      for (int k = 0; k < n_dead; ++k) schoen(next_event + k, i) -= mean_of_means / d;
    }
    for (int k = 0; k < n_dead; ++k) {
      denom += dead_risk / d;
      for (int i = 0; i < p; ++i) {
        a[i] += a2[i] / d;
        const double mean_i = a[i] / denom;
        u[i] -= mean_weight * mean_i;
        u[i + p] -= timewt * mean_weight * mean_i;
        for (int j = 0; j <= i; ++j) {
          cmat[i * p + j] += cmat2[i * p + j] / d;
          const double term = mean_weight * (cmat[i * p + j] - mean_i * a[j]) / denom;
          imat(j, i) += term;
          imat(j, i + p) += timewt * term;
          imat(j + p, i + p) += timewt * timewt * term;
        }
      }
    }
    std::fill(a2.begin(), a2.end(), 0.0);
    std::fill(cmat2.begin(), cmat2.end(), 0.0);
  }
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < i; ++j) {
      imat(i, j) = imat(j, i);
      imat(i, j + p) = imat(j, i + p);
      imat(i + p, j + p) = imat(j + p, i + p);
    }
  }
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) imat(i + p, j) = imat(j, i + p);
  }
  return Rcpp::List::create(Rcpp::Named("u") = u, Rcpp::Named("imat") = imat,
                            Rcpp::Named("schoen") = schoen,
                            Rcpp::Named("used") = used);
}

// The same pass for counting-process rows, each at risk on (start, stop]:
// `by_stop` and `by_start` sort the rows by decreasing stratum code, then by
// decreasing stop and start time. The sweep adds rows as the death times
// reach their stop time and takes them out once a death time is not after
// their start, as survival's zph2 does; Schoenfeld residuals come in the
// reverse of `by_stop` (by stratum, then increasing time).
// [[Rcpp::export]]
Rcpp::List zph_counting_pass(Rcpp::NumericVector gt, Rcpp::NumericVector start,
                             Rcpp::NumericVector stop, Rcpp::IntegerVector status,
                             Rcpp::NumericMatrix x, Rcpp::NumericVector eta,
                             Rcpp::IntegerVector stratum, Rcpp::IntegerVector by_stop,
                             Rcpp::IntegerVector by_start, int n_strata,
                             Rcpp::NumericVector weight, bool efron) {
  const int n = x.nrow();
  const int p = x.ncol();
  const bool weighted = weight.size() > 0;
  if (gt.size() != n || start.size() != n || stop.size() != n || status.size() != n ||
      eta.size() != n || stratum.size() != n || by_stop.size() != n ||
      by_start.size() != n || (weighted && weight.size() != n)) {
    Rcpp::stop("`gt`, `start`, `stop`, `status`, `eta`, `stratum`, `by_stop`, `by_start` and `weight` must have one element per row of `x`");
  }
  auto case_weight = [&](int row) { return weighted ? weight[row] : 1.0; };
  const int* bs = by_stop.begin();
  const int* bl = by_start.begin();
  const int* st = stratum.begin();
  const int* dead = status.begin();

  int n_event = 0;
  for (int i = 0; i < n; ++i) n_event += dead[i] != 0;

  Rcpp::IntegerMatrix used = varying_events(x, bs, st, dead, n, n_strata);
  const std::vector<double> xc = centred_columns(x);
  auto xv = [&](int row, int j) { return xc[static_cast<std::size_t>(j) * n + row]; };

  Rcpp::NumericVector u(2 * p);
  Rcpp::NumericMatrix imat(2 * p, 2 * p);
  Rcpp::NumericMatrix schoen(n_event, p);
  std::vector<double> a(p), a2(p), cmat(p * p), cmat2(p * p);
  std::vector<char> in_risk_set(n, 0);
  int next_event = n_event;
  for (int first = 0; first < n;) {
    int last = first;
    while (last < n && st[bs[last]] == st[bs[first]]) ++last;
    double denom = 0.0;
    int at_risk = 0;
    std::fill(a.begin(), a.end(), 0.0);
    std::fill(cmat.begin(), cmat.end(), 0.0);
    int added = first, gone = first;
    while (true) {
      int k = added;
      while (k < last && dead[bs[k]] == 0) ++k;
      if (k == last) break;
      const double now = stop[bs[k]];
      const double timewt = gt[bs[k]];
      for (; gone < last && start[bl[gone]] >= now; ++gone) {
        const int row = bl[gone];
        if (!in_risk_set[row]) continue;
        in_risk_set[row] = 0;
        if (--at_risk == 0) {
          // An emptied risk set starts afresh rather than from rounding.
          denom = 0.0;
          std::fill(a.begin(), a.end(), 0.0);
          std::fill(cmat.begin(), cmat.end(), 0.0);
          continue;
        }
        const double risk = std::exp(eta[row]) * case_weight(row);
        denom -= risk;
        for (int i = 0; i < p; ++i) {
          a[i] -= risk * xv(row, i);
          for (int j = 0; j <= i; ++j) cmat[i * p + j] -= risk * xv(row, i) * xv(row, j);
        }
      }
      int n_dead = 0;
      double dead_risk = 0.0, dead_weight = 0.0;
      std::fill(a2.begin(), a2.end(), 0.0);
      std::fill(cmat2.begin(), cmat2.end(), 0.0);
      for (; added < last && stop[bs[added]] >= now; ++added) {
        const int row = bs[added];
        const double w = case_weight(row);
        const double risk = std::exp(eta[row]) * w;
        if (dead[row] != 0) {
          in_risk_set[row] = 1;
          ++at_risk;
          ++n_dead;
          dead_risk += risk;
          dead_weight += w;
          --next_event;
          for (int i = 0; i < p; ++i) {
            schoen(next_event, i) = xv(row, i);
            u[i] += w * xv(row, i);
            u[i + p] += timewt * w * xv(row, i);
            a2[i] += risk * xv(row, i);
            for (int j = 0; j <= i; ++j) cmat2[i * p + j] += risk * xv(row, i) * xv(row, j);
          }
        } else if (start[row] < now) {
          in_risk_set[row] = 1;
          ++at_risk;
          denom += risk;
          for (int i = 0; i < p; ++i) {
            a[i] += risk * xv(row, i);
            for (int j = 0; j <= i; ++j) cmat[i * p + j] += risk * xv(row, i) * xv(row, j);
          }
        }
      }
      const double d = n_dead;
      // One death, or Breslow's ties: the deaths enter at once; Efron's
      // enter by fractions 1/d, ..., 1, each step with their mean weight.
      const bool at_once = !efron || n_dead == 1;
      const double step_weight = at_once ? dead_weight : dead_weight / d;
      if (at_once) {
        denom += dead_risk;
      } else {
        for (int i = 0; i < p; ++i) {
          double mean_of_means = 0.0;
          for (int k2 = 0; k2 < n_dead; ++k2) {
            const double frac = (k2 + 1) / d;
            mean_of_means += (a[i] + a2[i] * frac) / (denom + dead_risk * frac);
          }
          for (int k2 = 0; k2 < n_dead; ++k2) schoen(next_event + k2, i) -= mean_of_means / d;
        }
      }
      const int steps = at_once ? 1 : n_dead;
      for (int step = 0; step < steps; ++step) {
        if (!at_once) denom += dead_risk / d;
        for (int i = 0; i < p; ++i) {
          a[i] += at_once ? a2[i] : a2[i] / d;
          const double mean_i = a[i] / denom;
          u[i] -= step_weight * mean_i;
          u[i + p] -= timewt * step_weight * mean_i;
          for (int j = 0; j <= i; ++j) {
            cmat[i * p + j] += at_once ? cmat2[i * p + j] : cmat2[i * p + j] / d;
            const double term = step_weight * (cmat[i * p + j] - mean_i * a[j]) / denom;
            imat(j, i) += term;
            imat(j, i + p) += timewt * term;
            imat(j + p, i + p) += timewt * timewt * term;
          }
          if (at_once) {
            for (int k2 = 0; k2 < n_dead; ++k2) schoen(next_event + k2, i) -= mean_i;
          }
        }
      }
    }
    first = last;
  }
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < i; ++j) {
      imat(i, j) = imat(j, i);
      imat(i, j + p) = imat(j, i + p);
      imat(i + p, j + p) = imat(j + p, i + p);
    }
  }
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) imat(i + p, j) = imat(j, i + p);
  }
  return Rcpp::List::create(Rcpp::Named("u") = u, Rcpp::Named("imat") = imat,
                            Rcpp::Named("schoen") = schoen,
                            Rcpp::Named("used") = used);
}
