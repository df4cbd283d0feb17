// The in-memory Efron pass over rows sorted by non-increasing time. Free of R.
#ifndef MIRROWFEN_EFRON_PASS_H
#define MIRROWFEN_EFRON_PASS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "efron_kernel.h"

namespace mirrowfen {

// The risk-set sums of the rows before a part of the rows, s0 and s1
// relative to exp(shift); none (has_shift false) before the first row.
struct PartStart {
  double s0 = 0.0;
  const double* s1 = nullptr;
  double shift = 0.0;
  bool has_shift = false;
};

// A part's rows as the first sweep over them left them (`eta`: the linear
// predictors, offsets included; `weight`: the case weights times exp(eta)
// relative to the largest linear predictor of the part up to the row), and
// what the pass over the part gives besides its log-likelihood, score and
// information: its own second-order risk-set sums (p x p) relative to
// exp(shift), the shift at its end, and the sum over its Efron steps of
// (case weight) / D x exp(start shift - shift at the step).
struct PartEnd {
  const double* eta = nullptr;
  const double* weight = nullptr;
  double* s2 = nullptr;
  double shift = 0.0;
  double prefix_weight = 0.0;
};

struct PassInput {
  int n;
  int p;
  const double* time;   // n
  const int* status;    // n; an event is exactly 1
  const double* x;      // column-major, at least n rows and p columns
  int64_t ldx;          // row count of x
  const double* beta;   // p
  const double* center = nullptr;  // p, subtracted from the covariates; none when null
  // Read only by the weighted pass (efron_pass_sized with Weighted):
  const double* weights = nullptr;  // n case weights; 1 each when null
  const double* offset = nullptr;   // n, added to the linear predictors; none when null
  bool breslow = false;             // Breslow's ties instead of Efron's
};

// Reads the rows of a column-major X block by block: each block's columns are
// read as contiguous runs (cheap for the memory system, unlike a strided
// gather per row) into row-major storage, and the block's linear predictors
// are summed from 0.0 in ascending k, the same bits as a row-by-row sum.
class RowBlocks {
 public:
  static constexpr int kRows = 256;

  explicit RowBlocks(const PassInput& in)
      : in_(in), stride_(padded_row_stride(in.p)),
        x_(static_cast<size_t>(kRows) * stride_ + 1, 0.0), eta_(kRows) {}

  // Loads the block that starts at row `first`; returns its row count. With
  // Covariates false only the linear predictors are computed.
  template <bool Covariates = true>
  int load(int first) {
    return load<Covariates>(first, in_.n);
  }

  // The same, with the block ending at row `end` at the latest; with Eta
  // false only the covariates are read.
  template <bool Covariates = true, bool Eta = true>
  int load(int first, int end) {
    const int p = in_.p;
    const int rows = end - first < kRows ? end - first : kRows;
    first_ = first;
    for (int i = 0; i < rows; ++i) eta_[i] = 0.0;
    // The next block's runs are asked for ahead: a run of a column is too
    // short for the hardware to see the stream before it ends, and X comes
    // from memory.
    const int ahead = std::min(end - first - rows, kRows);
    for (int k = 0; k < p; ++k) {
      const double* col = in_.x + static_cast<int64_t>(k) * in_.ldx + first;
      const double bk = in_.beta[k];
      prefetch_run(col + rows, ahead);
      if (in_.center == nullptr) {
        for (int i = 0; i < rows; ++i) {
          if (Covariates) x_[static_cast<size_t>(i) * stride_ + k] = col[i];
          if (Eta) eta_[i] = col[i] * bk + eta_[i];
        }
      } else {
        const double ck = in_.center[k];
        for (int i = 0; i < rows; ++i) {
          const double v = col[i] - ck;
          if (Covariates) x_[static_cast<size_t>(i) * stride_ + k] = v;
          if (Eta) eta_[i] = v * bk + eta_[i];
        }
      }
    }
    return rows;
  }

  int first() const { return first_; }

  static void prefetch_run(const double* from, int count) {
#if defined(__GNUC__) || defined(__clang__)
    constexpr int kLine = 64 / sizeof(double);
    for (int i = 0; i < count; i += kLine) __builtin_prefetch(from + i);
#else
    (void)from;
    (void)count;
#endif
  }
  // Row `row` of the loaded block, padded with zeros to padded_row_stride(p).
  const double* x(int row) const {
    return x_.data() + static_cast<size_t>(row - first_) * stride_;
  }
  double eta(int row) const { return eta_[row - first_]; }

 private:
  const PassInput& in_;
  int stride_;
  std::vector<double> x_, eta_;
  int first_ = 0;
};

// Writes score (p) and neg_hessian (p x p, column-major, both triangles) and
// returns the log-likelihood. Weights are taken relative to the largest
// linear predictor, which keeps exp() finite; the log-likelihood is corrected
// for that shift at the end.
//
// With Running, the weights are instead taken relative to the largest linear
// predictor read so far, and the sums rescaled when it grows, so that every
// risk set keeps a weight of 1 however far apart the linear predictors of
// early and late rows are (relative to one overall maximum, the rows of the
// smaller risk sets may all underflow to zero).
//
// With Weighted, the pass also reads the case weights, offsets and tie method
// of `in` as survival defines them: a row's risk weight is its case weight
// times exp(eta + offset), an event adds its case weight times its linear
// predictor and covariates, and each tie group's steps are multiplied by its
// events' case weights. Without it those fields are ignored, and the code is
// that of the unweighted pass, to the bit.
//
// With Part (and Running), the pass runs over rows [first, last) only, which
// must not split a tie group, from the risk-set sums s0 and s1 of the rows
// before them (`start`); its own second-order sums start at zero, and `end`
// receives them with what the information still needs of the rows before:
// see efron_parts.h.
template <int P, bool Running = false, bool Weighted = false, bool Part = false>
inline double efron_pass_sized(const PassInput& in, double* score, double* neg_hessian,
                               int first = 0, int last = 0,
                               const PartStart* start = nullptr, PartEnd* end = nullptr) {
  static_assert(Running || !Part, "a part of the rows needs the running shift");
  const int n = Part ? last : in.n;
  const int p = P > 0 ? P : in.p;
  std::vector<double> s1(p), tie_wx(p);
  PackedSumsT<P> sums(p);
  RowBlocks blocks(in);

  // The linear predictors are recomputed in the main loop rather than stored:
  // p products per row are cheaper than writing and reading n doubles back.
  double eta_max = 0.0;
  for (int row = 0; row < n && !Running;) {
    const int rows = blocks.load<false>(row);
    for (int i = row; i < row + rows; ++i) {
      double eta = blocks.eta(i);
      if (Weighted && in.offset != nullptr) eta = eta + in.offset[i];
      if (i == 0 || eta > eta_max) eta_max = eta;
    }
    row += rows;
  }
  int block_end = 0;
  // With a few covariates a row is read straight from X: a handful of column
  // streams gain nothing from the block transpose. The row is zero-padded,
  // as PackedSumsT::add_row reads it.
  constexpr bool kDirect = P > 0 && P <= 4;
  double xrow[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  for (int j = 0; j < p; ++j) score[j] = 0.0;
  double s0 = 0.0;
  double ll = 0.0;
  int total_events = 0;
  double total_event_weight = 0.0;
  bool tie_dirty = false;
  double shift = 0.0;  // Running: the largest linear predictor so far
  bool has_shift = false;
  // Part: exp(start shift - shift), by which the second-order sums of the
  // rows before the part would have been scaled, and its sum over the steps.
  double prefix_scale = 1.0;
  double prefix_weight = 0.0;
  double* prefix_weight_sum = nullptr;
  double part_top_eta = 0.0;
  bool has_part_top = false;
  double part_factor = 1.0;
  if (Part) {
    s0 = start->s0;
    for (int k = 0; k < p; ++k) s1[k] = start->s1[k];
    shift = start->shift;
    has_shift = start->has_shift;
    if (has_shift) prefix_weight_sum = &prefix_weight;
  }

  int g = Part ? first : 0;
  while (g < n) {
    const double t = in.time[g];
    if (tie_dirty) {
      std::fill(tie_wx.begin(), tie_wx.end(), 0.0);
      sums.clear_tie();
      tie_dirty = false;
    }
    int tie_events = 0;
    double tie_w = 0.0;
    double event_weight = 0.0;  // Weighted: the case weights of the group's events

    int j = g;
    do {
      const double* x;
      double eta;
      if (kDirect) {
        eta = 0.0;
        for (int k = 0; k < P; ++k) {
          xrow[k] = in.x[j + static_cast<int64_t>(k) * in.ldx];
          if (in.center != nullptr) xrow[k] = xrow[k] - in.center[k];
          if (!Part) eta = xrow[k] * in.beta[k] + eta;
        }
        x = xrow;
      } else {
        if (j >= block_end) block_end = j + blocks.load<true, !Part>(j, n);
        x = blocks.x(j);
        eta = Part ? 0.0 : blocks.eta(j);
      }
      if (Part) eta = end->eta[j - first];
      if (Weighted && !Part && in.offset != nullptr) eta = eta + in.offset[j];
      if (Part && has_shift && eta > shift) prefix_scale = prefix_scale * std::exp(shift - eta);
      // Part: the largest linear predictor of the part so far, to which its
      // given weights are relative.
      const bool part_top = Part && (!has_part_top || eta > part_top_eta);
      if (part_top) {
        part_top_eta = eta;
        has_part_top = true;
      }
      if (Running)
        raise_shift(eta, shift, has_shift, p, s0, s1.data(), tie_w, tie_wx.data(), sums);
      if (part_top) part_factor = std::exp(part_top_eta - shift);
      const double case_w = Weighted && in.weights != nullptr ? in.weights[j] : 1.0;
      const double w = Part       ? end->weight[j - first] * part_factor
                       : Weighted ? case_w * std::exp(eta - (Running ? shift : eta_max))
                                  : std::exp(eta - (Running ? shift : eta_max));
      const bool event = in.status[j] == 1;
      s0 = s0 + w;
      for (int k = 0; k < p; ++k) s1[k] = w * x[k] + s1[k];
      sums.add_row(x, w, event);
      if (event) {
        tie_w = tie_w + w;
        tie_events = tie_events + 1;
        if (Weighted) {
          event_weight = event_weight + case_w;
          for (int k = 0; k < p; ++k) {
            tie_wx[k] = w * x[k] + tie_wx[k];
            score[k] = case_w * x[k] + score[k];
          }
          ll = ll + case_w * eta;
        } else {
          for (int k = 0; k < p; ++k) {
            tie_wx[k] = w * x[k] + tie_wx[k];
            score[k] = x[k] + score[k];
          }
          ll = ll + eta;
        }
        tie_dirty = true;
      }
      ++j;
    } while (j < n && in.time[j] == t);

    // The modelling API's passes (Running) close large groups at once; the
    // registered routine keeps its steps, and its bits.
    const bool closed = Running && tie_events >= kClosedTieEvents;
    if (tie_events > 0 && Weighted) {
      total_event_weight = total_event_weight + event_weight;
      if (closed && !in.breslow)
        sums.group_closed(tie_events, event_weight / tie_events, s0, tie_w, s1.data(),
                          tie_wx.data(), score, ll, prefix_scale, prefix_weight_sum);
      else
        sums.weighted_group_steps(tie_events, in.breslow, event_weight, s0, tie_w,
                                  s1.data(), tie_wx.data(), score, ll, prefix_scale,
                                  prefix_weight_sum);
      if (Running) ll = ll - event_weight * shift;
    } else if (tie_events > 0) {
      total_events = total_events + tie_events;
      if (closed)
        sums.group_closed(tie_events, 1.0, s0, tie_w, s1.data(), tie_wx.data(), score, ll,
                          prefix_scale, prefix_weight_sum);
      else
        sums.group_steps(tie_events, s0, tie_w, s1.data(), tie_wx.data(), score, ll,
                         prefix_scale, prefix_weight_sum);
      if (Running) ll = ll - static_cast<double>(tie_events) * shift;
    }
    g = j;
  }

  sums.store_neg_hessian(neg_hessian, p);
  if (Part) {
    sums.store_risk(end->s2, p);
    end->shift = shift;
    end->prefix_weight = prefix_weight;
  }
  if (!Running && Weighted) ll = ll - total_event_weight * eta_max;
  if (!Running && !Weighted) ll = ll - static_cast<double>(total_events) * eta_max;
  return ll;
}

template <bool Running, bool Weighted = false>
struct PassRunner {
  const PassInput& in;
  double* score;
  double* neg_hessian;
  template <int P>
  double operator()() const {
    return efron_pass_sized<P, Running, Weighted>(in, score, neg_hessian);
  }
};

// The pass with one overall shift, as the registered routine documents it.
inline double efron_pass(const PassInput& in, double* score, double* neg_hessian) {
  return dispatch_covariates(in.p, PassRunner<false>{in, score, neg_hessian});
}

// The pass with a running shift, for the modelling API.
inline double efron_pass_running(const PassInput& in, double* score, double* neg_hessian) {
  return dispatch_covariates(in.p, PassRunner<true>{in, score, neg_hessian});
}

// The running-shift pass with case weights, offsets and Breslow's ties as
// `in` gives them.
inline double weighted_pass_running(const PassInput& in, double* score, double* neg_hessian) {
  return dispatch_covariates(in.p, PassRunner<true, true>{in, score, neg_hessian});
}

}  // namespace mirrowfen

#endif
