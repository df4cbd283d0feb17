// The in-memory Efron pass over rows sorted by non-increasing time. Free of R.
#ifndef MIRROWFEN_EFRON_PASS_H
#define MIRROWFEN_EFRON_PASS_H

#include <cmath>
#include <cstdint>
#include <memory>

#include "efron_kernel.h"

namespace mirrowfen {

struct PassInput {
  int n;
  int p;
  const double* time;   // n
  const int* status;    // n; an event is exactly 1
  const double* x;      // column-major, at least n rows and p columns
  int64_t ldx;          // row count of x
  const double* beta;   // p
};

// Writes score (p) and neg_hessian (p x p, column-major) and returns the
// log-likelihood. Both outputs are overwritten.
inline double efron_pass(const PassInput& in, double* score,
                         double* neg_hessian) {
  const int n = in.n;
  const int p = in.p;
  const int64_t pp = static_cast<int64_t>(p) * p;

  std::unique_ptr<double[]> eta(new double[n > 0 ? n : 1]);
  std::unique_ptr<double[]> w(new double[n > 0 ? n : 1]);
  // s1, tie_wx, adj, x: p each; s2, tie_wxx: p x p each.
  std::unique_ptr<double[]> work(new double[4 * p + 2 * pp + 1]());
  double* s1 = work.get();
  double* tie_wx = s1 + p;
  double* adj = tie_wx + p;
  double* x = adj + p;
  double* s2 = x + p;
  double* tie_wxx = s2 + pp;

  for (int i = 0; i < n; ++i) eta[i] = 0.0;
  // Column by column keeps each row's sum in ascending k, as a row loop would.
  for (int k = 0; k < p; ++k) {
    const double* col = in.x + static_cast<int64_t>(k) * in.ldx;
    const double bk = in.beta[k];
    for (int i = 0; i < n; ++i) eta[i] = col[i] * bk + eta[i];
  }

  double eta_max = 0.0;
  if (n >= 1) {
    eta_max = eta[0];
    for (int i = 1; i < n; ++i)
      if (eta[i] > eta_max) eta_max = eta[i];
  }
  for (int i = 0; i < n; ++i) w[i] = std::exp(eta[i] - eta_max);

  for (int j = 0; j < p; ++j) score[j] = 0.0;
  for (int64_t e = 0; e < pp; ++e) neg_hessian[e] = 0.0;

  double s0 = 0.0;
  double ll = 0.0;
  int total_events = 0;
  bool tie_dirty = false;

  int g = 0;
  while (g < n) {
    const double t = in.time[g];
    if (tie_dirty) {
      for (int j = 0; j < p; ++j) tie_wx[j] = 0.0;
      for (int64_t e = 0; e < pp; ++e) tie_wxx[e] = 0.0;
      tie_dirty = false;
    }
    int tie_events = 0;
    double tie_w = 0.0;

    int j = g;
    do {
      const double wj = w[j];
      for (int k = 0; k < p; ++k) x[k] = in.x[j + static_cast<int64_t>(k) * in.ldx];
      s0 = s0 + wj;
      for (int k = 0; k < p; ++k) s1[k] = wj * x[k] + s1[k];
      add_weighted_outer<true>(p, x, wj, s2, p);
      if (in.status[j] == 1) {
        tie_w = tie_w + wj;
        tie_events = tie_events + 1;
        for (int k = 0; k < p; ++k) tie_wx[k] = wj * x[k] + tie_wx[k];
        add_weighted_outer<true>(p, x, wj, tie_wxx, p);
        for (int k = 0; k < p; ++k) score[k] = x[k] + score[k];
        ll = ll + eta[j];
        tie_dirty = true;
      }
      ++j;
    } while (j < n && in.time[j] == t);

    if (tie_events > 0) {
      total_events = total_events + tie_events;
      efron_group_steps<true>(p, tie_events, s0, tie_w, s1, tie_wx, s2, p,
                              tie_wxx, p, score, neg_hessian, p, adj, ll);
    }
    g = j;
  }

  mirror_upper(p, neg_hessian, p);
  ll = ll - static_cast<double>(total_events) * eta_max;
  return ll;
}

}  // namespace mirrowfen

#endif
