// The in-memory pass over counting-process rows (start, stop]: a row is at
// risk for the event times t with start < t <= stop. Free of R.
#ifndef MIRROWFEN_COUNTING_PASS_H
#define MIRROWFEN_COUNTING_PASS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "efron_kernel.h"
#include "efron_pass.h"

namespace mirrowfen {

// The rows twice: once sorted by non-increasing stop time (the order in which
// they join the risk sets) and once by non-increasing start time (the order in
// which they leave it). Both copies hold the same rows with the same
// covariates, weights and offsets, so that a row leaves with the very weight it
// joined with.
struct CountingInput {
  int n;
  int p;
  const double* beta;  // p
  bool breslow;
  // By stop time:
  const double* stop;        // n
  const int* status;         // n; an event is exactly 1
  const double* x;           // column-major, ldx rows
  int64_t ldx;
  const double* weights;     // n case weights; 1 each when null
  const double* offset;      // n; none when null
  // By start time:
  const double* start;       // n
  const double* x_start;     // column-major, ldx_start rows
  int64_t ldx_start;
  const double* weights_start;
  const double* offset_start;
};

// Writes score (p) and neg_hessian (p x p, both triangles) and returns the
// log-likelihood, with Efron's or Breslow's steps as the weighted pass takes
// them. The distinct stop times are swept in decreasing order: at each, the
// rows whose start is at or after it leave, then the rows that stop there
// join, then the events there take their steps. Every row joins and leaves
// once, so the cost is linear after the two sorts.
//
// The weights are relative to the largest linear predictor that has joined
// the risk set (the sums rescaled when it grows), as in the running-shift
// pass. Leaving rows are subtracted, as survival's agfit4 subtracts them; when
// the risk set empties, its sums are set to exact zeros and the shift starts
// afresh, so that rounding left by earlier rows does not carry over.
template <int P>
inline double counting_pass_sized(const CountingInput& in, double* score, double* neg_hessian) {
  const int n = in.n;
  const int p = P > 0 ? P : in.p;
  std::vector<double> s1(p), tie_wx(p);
  PackedSumsT<P> sums(p);
  PassInput by_stop{n, p, in.stop, in.status, in.x, in.ldx, in.beta};
  PassInput by_start{n, p, in.start, in.status, in.x_start, in.ldx_start, in.beta};
  RowBlocks join_blocks(by_stop);
  RowBlocks leave_blocks(by_start);
  int join_end = 0;
  int leave_end = 0;

  for (int j = 0; j < p; ++j) score[j] = 0.0;
  double s0 = 0.0;
  double ll = 0.0;
  double shift = 0.0;
  bool has_shift = false;
  int at_risk = 0;
  int leave = 0;  // next row, in start order, still to leave

  int g = 0;
  while (g < n) {
    const double t = in.stop[g];

    while (leave < n && in.start[leave] >= t) {
      if (leave >= leave_end) leave_end = leave + leave_blocks.load(leave);
      --at_risk;
      if (at_risk == 0) {
        s0 = 0.0;
        for (int k = 0; k < p; ++k) s1[k] = 0.0;
        sums.clear_risk();
        has_shift = false;
      } else {
        double eta = leave_blocks.eta(leave);
        if (in.offset_start != nullptr) eta = eta + in.offset_start[leave];
        const double case_w = in.weights_start != nullptr ? in.weights_start[leave] : 1.0;
        const double w = case_w * std::exp(eta - shift);
        const double* x = leave_blocks.x(leave);
        s0 = s0 - w;
        for (int k = 0; k < p; ++k) s1[k] = s1[k] - w * x[k];
        sums.remove_row(x, w);
      }
      ++leave;
    }

    std::fill(tie_wx.begin(), tie_wx.end(), 0.0);
    sums.clear_tie();
    int tie_events = 0;
    double tie_w = 0.0;
    double event_weight = 0.0;
    int j = g;
    do {
      if (j >= join_end) join_end = j + join_blocks.load(j);
      const double* x = join_blocks.x(j);
      double eta = join_blocks.eta(j);
      if (in.offset != nullptr) eta = eta + in.offset[j];
      raise_shift(eta, shift, has_shift, p, s0, s1.data(), tie_w, tie_wx.data(), sums);
      const double case_w = in.weights != nullptr ? in.weights[j] : 1.0;
      const double w = case_w * std::exp(eta - shift);
      const bool event = in.status[j] == 1;
      ++at_risk;
      s0 = s0 + w;
      for (int k = 0; k < p; ++k) s1[k] = w * x[k] + s1[k];
      sums.add_row(x, w, event);
      if (event) {
        tie_w = tie_w + w;
        tie_events = tie_events + 1;
        event_weight = event_weight + case_w;
        for (int k = 0; k < p; ++k) {
          tie_wx[k] = w * x[k] + tie_wx[k];
          score[k] = case_w * x[k] + score[k];
        }
        ll = ll + case_w * eta;
      }
      ++j;
    } while (j < n && in.stop[j] == t);

    if (tie_events > 0) {
      sums.weighted_group_steps(tie_events, in.breslow, event_weight, s0, tie_w, s1.data(),
                                tie_wx.data(), score, ll);
      ll = ll - event_weight * shift;
    }
    g = j;
  }

  sums.store_neg_hessian(neg_hessian, p);
  return ll;
}

struct CountingRunner {
  const CountingInput& in;
  double* score;
  double* neg_hessian;
  template <int P>
  double operator()() const {
    return counting_pass_sized<P>(in, score, neg_hessian);
  }
};

inline double counting_pass(const CountingInput& in, double* score, double* neg_hessian) {
  return dispatch_covariates(in.p, CountingRunner{in, score, neg_hessian});
}

}  // namespace mirrowfen

#endif
