// The modelling API's in-memory pass on several threads. Free of R.
//
// The sorted rows are cut into parts of a fixed number of rows, moved forward
// to the next change of time so that no tie group is split; the cut depends
// on the rows only, never on the number of threads. Each part's risk-set sums
// s0 and s1 (first order, cheap) are summed on their own, then added from the
// first part on to give every part its starting sums. Each part then runs the
// Efron steps of its tie groups from those sums, with second-order sums of its
// own rows only: the second-order sums of the rows before it enter the
// information linearly (times 1 / D at every step), so they are added at the
// end, from the parts' own sums, in order. Every sum over parts is taken in
// the parts' order, so the bits do not depend on which thread ran which part.
#ifndef MIRROWFEN_EFRON_PARTS_H
#define MIRROWFEN_EFRON_PARTS_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "efron_pass.h"

namespace mirrowfen {

// Rows per part, and the fewest parts worth a threaded pass: smaller inputs
// take the one-pass path whatever the number of threads.
constexpr int kPartRows = 16384;
constexpr int kMinParts = 4;
// The parts' p x p results are kept until they are added in order: beyond
// this many bytes the parts grow (fewer parts), a rule of n and p alone.
constexpr double kPartMatrixBytes = 256.0 * 1024 * 1024;

// Calls work(i) for i in [0, count) on up to `threads` threads, the calling
// one included, each taking the next index as it finishes one. An exception
// thrown by work() is caught in its thread and thrown again here, after every
// thread has been joined. If a thread cannot be started, those running (or
// the calling one alone) take the rest.
template <class Work>
inline void run_indexed(int count, int threads, const Work& work) {
  threads = std::max(1, std::min(threads, count));
  std::atomic<int> next(0);
  std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
  auto drain = [&](int id) {
    try {
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    } catch (...) {
      errors[static_cast<size_t>(id)] = std::current_exception();
      next.store(count);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads - 1));
  for (int id = 1; id < threads; ++id) {
    try {
      pool.emplace_back(drain, id);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain(0);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// The first row of every part, and n at the end.
inline std::vector<int> part_bounds(const PassInput& in, int part_rows) {
  const int n = in.n;
  const int p = std::max(in.p, 1);
  const double max_parts =
      std::max(2.0, kPartMatrixBytes / (2.0 * sizeof(double) * p * p));
  const double rows_needed = std::ceil(static_cast<double>(n) / max_parts);
  if (rows_needed > part_rows) part_rows = static_cast<int>(rows_needed);
  std::vector<int> bounds{0};
  int first = 0;
  while (first < n) {
    int next = n - first > part_rows ? first + part_rows : n;
    while (next < n && in.time[next] == in.time[next - 1]) ++next;
    bounds.push_back(next);
    first = next;
  }
  return bounds;
}

// Risk-set sums of first order of rows [first, last): s0 and s1 relative to
// exp(shift), the largest linear predictor among them, as the running shift
// of the pass leaves them (the same linear predictors to the bit).
template <bool Weighted>
inline void part_first_order(const PassInput& in, int first, int last, double& s0,
                             double* s1, double& shift) {
  const int p = in.p;
  RowBlocks blocks(in);
  std::vector<double> w(RowBlocks::kRows);
  bool has_shift = false;
  s0 = 0.0;
  for (int k = 0; k < p; ++k) s1[k] = 0.0;
  for (int row = first; row < last;) {
    const int rows = blocks.load<false>(row, last);
    double top = 0.0;
    for (int i = 0; i < rows; ++i) {
      double eta = blocks.eta(row + i);
      if (Weighted && in.offset != nullptr) eta = eta + in.offset[row + i];
      w[i] = eta;
      if (i == 0 || eta > top) top = eta;
    }
    if (!has_shift) {
      shift = top;
      has_shift = true;
    } else if (top > shift) {
      const double factor = std::exp(shift - top);
      s0 = s0 * factor;
      for (int k = 0; k < p; ++k) s1[k] = s1[k] * factor;
      shift = top;
    }
    for (int i = 0; i < rows; ++i) {
      const double case_w =
          Weighted && in.weights != nullptr ? in.weights[row + i] : 1.0;
      w[i] = Weighted ? case_w * std::exp(w[i] - shift) : std::exp(w[i] - shift);
      s0 = s0 + w[i];
    }
    for (int k = 0; k < p; ++k) {
      const double* col = in.x + static_cast<int64_t>(k) * in.ldx + row;
      double sum = s1[k];
      if (in.center == nullptr) {
        for (int i = 0; i < rows; ++i) sum = w[i] * col[i] + sum;
      } else {
        const double ck = in.center[k];
        for (int i = 0; i < rows; ++i) sum = w[i] * (col[i] - ck) + sum;
      }
      s1[k] = sum;
    }
    row += rows;
  }
}

template <int P, bool Weighted>
inline double efron_pass_parts_sized(const PassInput& in, double* score,
                                     double* neg_hessian, int threads, int part_rows) {
  const int p = in.p;
  const std::vector<int> bounds = part_bounds(in, part_rows);
  const int parts = static_cast<int>(bounds.size()) - 1;
  if (parts < kMinParts)
    return efron_pass_sized<P, true, Weighted>(in, score, neg_hessian);

  const size_t pp = static_cast<size_t>(p) * p;
  std::vector<double> part_s0(parts), part_shift(parts);
  std::vector<double> part_s1(static_cast<size_t>(parts) * p);
  run_indexed(parts, threads, [&](int b) {
    part_first_order<Weighted>(in, bounds[b], bounds[b + 1], part_s0[b],
                               part_s1.data() + static_cast<size_t>(b) * p, part_shift[b]);
  });

  // Starting sums of every part: those of all rows before it.
  std::vector<PartStart> starts(parts);
  std::vector<double> start_s1(static_cast<size_t>(parts) * p, 0.0);
  for (int b = 1; b < parts; ++b) {
    const PartStart& before = starts[b - 1];
    const double* s1_before = start_s1.data() + static_cast<size_t>(b - 1) * p;
    const double* s1_part = part_s1.data() + static_cast<size_t>(b - 1) * p;
    double* s1 = start_s1.data() + static_cast<size_t>(b) * p;
    PartStart& now = starts[b];
    now.has_shift = true;
    if (!before.has_shift) {
      now.s0 = part_s0[b - 1];
      for (int k = 0; k < p; ++k) s1[k] = s1_part[k];
      now.shift = part_shift[b - 1];
    } else {
      now.shift = std::max(before.shift, part_shift[b - 1]);
      const double fa = std::exp(before.shift - now.shift);
      const double fb = std::exp(part_shift[b - 1] - now.shift);
      now.s0 = before.s0 * fa + part_s0[b - 1] * fb;
      for (int k = 0; k < p; ++k) s1[k] = s1_before[k] * fa + s1_part[k] * fb;
    }
  }
  for (int b = 0; b < parts; ++b) starts[b].s1 = start_s1.data() + static_cast<size_t>(b) * p;

  std::vector<double> part_ll(parts);
  std::vector<double> part_score(static_cast<size_t>(parts) * p);
  std::vector<double> part_nh(static_cast<size_t>(parts) * pp);
  std::vector<double> part_s2(static_cast<size_t>(parts) * pp);
  std::vector<PartEnd> ends(parts);
  for (int b = 0; b < parts; ++b) ends[b].s2 = part_s2.data() + static_cast<size_t>(b) * pp;
  run_indexed(parts, threads, [&](int b) {
    part_ll[b] = efron_pass_sized<P, true, Weighted, true>(
        in, part_score.data() + static_cast<size_t>(b) * p,
        part_nh.data() + static_cast<size_t>(b) * pp, bounds[b], bounds[b + 1], &starts[b],
        &ends[b]);
  });

  // Second-order sums of the rows before each part, relative to its start
  // shift, carried along as the parts' results are added in order.
  std::vector<double> before_s2(pp, 0.0);
  double ll = 0.0;
  for (int j = 0; j < p; ++j) score[j] = 0.0;
  for (size_t e = 0; e < pp; ++e) neg_hessian[e] = 0.0;
  for (int b = 0; b < parts; ++b) {
    ll = ll + part_ll[b];
    const double* sc = part_score.data() + static_cast<size_t>(b) * p;
    for (int j = 0; j < p; ++j) score[j] = score[j] + sc[j];
    const double* nh = part_nh.data() + static_cast<size_t>(b) * pp;
    const double c = ends[b].prefix_weight;
    if (starts[b].has_shift) {
      for (size_t e = 0; e < pp; ++e)
        neg_hessian[e] = (neg_hessian[e] + nh[e]) + c * before_s2[e];
    } else {
      for (size_t e = 0; e < pp; ++e) neg_hessian[e] = neg_hessian[e] + nh[e];
    }
    if (b + 1 < parts) {
      const double* s2 = ends[b].s2;
      const double next_shift = starts[b + 1].shift;
      const double fb = std::exp(ends[b].shift - next_shift);
      if (starts[b].has_shift) {
        const double fa = std::exp(starts[b].shift - next_shift);
        for (size_t e = 0; e < pp; ++e) before_s2[e] = before_s2[e] * fa + s2[e] * fb;
      } else {
        for (size_t e = 0; e < pp; ++e) before_s2[e] = s2[e] * fb;
      }
    }
  }
  return ll;
}

template <bool Weighted>
struct PartsRunner {
  const PassInput& in;
  double* score;
  double* neg_hessian;
  int threads;
  int part_rows;
  template <int P>
  double operator()() const {
    return efron_pass_parts_sized<P, Weighted>(in, score, neg_hessian, threads, part_rows);
  }
};

// efron_pass_running (Weighted false) or weighted_pass_running (true) on up
// to `threads` threads, cut into parts of about `part_rows` rows; the same
// bits for every number of threads.
template <bool Weighted>
inline double efron_pass_parts(const PassInput& in, double* score, double* neg_hessian,
                               int threads, int part_rows = kPartRows) {
  return dispatch_covariates(
      in.p, PartsRunner<Weighted>{in, score, neg_hessian, threads, part_rows});
}

}  // namespace mirrowfen

#endif
