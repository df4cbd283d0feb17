// The in-memory Efron pass over rows sorted by non-increasing time. Free of R.
#ifndef MIRROWFEN_EFRON_PASS_H
#define MIRROWFEN_EFRON_PASS_H

#include <cmath>
#include <cstdint>
#include <vector>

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

// Row i's covariates into x and its linear predictor, summed from 0.0 in
// ascending k: the same bits wherever it is computed.
inline double row_linear_predictor(const PassInput& in, int i, double* x) {
  double eta = 0.0;
  for (int k = 0; k < in.p; ++k) {
    x[k] = in.x[i + static_cast<int64_t>(k) * in.ldx];
    eta = x[k] * in.beta[k] + eta;
  }
  return eta;
}

// Writes score (p) and neg_hessian (p x p, column-major, both triangles) and
// returns the log-likelihood. Weights are taken relative to the largest
// linear predictor, which keeps exp() finite; the log-likelihood is corrected
// for that shift at the end.
inline double efron_pass(const PassInput& in, double* score, double* neg_hessian) {
  const int n = in.n;
  const int p = in.p;
  std::vector<double> x(static_cast<size_t>(p) + 1), s1(p), tie_wx(p);
  PackedSums sums(p);

  // The linear predictors are recomputed in the main loop rather than stored:
  // p products per row are cheaper than writing and reading n doubles back.
  double eta_max = 0.0;
  for (int i = 0; i < n; ++i) {
    const double eta = row_linear_predictor(in, i, x.data());
    if (i == 0 || eta > eta_max) eta_max = eta;
  }

  for (int j = 0; j < p; ++j) score[j] = 0.0;
  double s0 = 0.0;
  double ll = 0.0;
  int total_events = 0;
  bool tie_dirty = false;

  int g = 0;
  while (g < n) {
    const double t = in.time[g];
    if (tie_dirty) {
      std::fill(tie_wx.begin(), tie_wx.end(), 0.0);
      sums.clear_tie();
      tie_dirty = false;
    }
    int tie_events = 0;
    double tie_w = 0.0;

    int j = g;
    do {
      const double eta = row_linear_predictor(in, j, x.data());
      const double w = std::exp(eta - eta_max);
      const bool event = in.status[j] == 1;
      s0 = s0 + w;
      for (int k = 0; k < p; ++k) s1[k] = w * x[k] + s1[k];
      sums.add_row(x.data(), w, event);
      if (event) {
        tie_w = tie_w + w;
        tie_events = tie_events + 1;
        for (int k = 0; k < p; ++k) {
          tie_wx[k] = w * x[k] + tie_wx[k];
          score[k] = x[k] + score[k];
        }
        ll = ll + eta;
        tie_dirty = true;
      }
      ++j;
    } while (j < n && in.time[j] == t);

    if (tie_events > 0) {
      total_events = total_events + tie_events;
      sums.group_steps(tie_events, s0, tie_w, s1.data(), tie_wx.data(), score, ll);
    }
    g = j;
  }

  sums.store_neg_hessian(neg_hessian, p);
  ll = ll - static_cast<double>(total_events) * eta_max;
  return ll;
}

}  // namespace mirrowfen

#endif
