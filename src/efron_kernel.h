// The Efron arithmetic shared by the in-memory pass, the streaming driver and
// the tie-group flush. Free of R: plain spans of doubles. Every product and
// accumulation is written in one fixed order, the same on every path, so that
// a given exp() and log() give reproducible bits.
#ifndef MIRROWFEN_EFRON_KERNEL_H
#define MIRROWFEN_EFRON_KERNEL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// Reproducible bits need every product rounded on its own: forbid the
// compiler to contract a * b + c into a fused multiply-add on targets that
// have one. (x86-64 without -mfma has none; this keeps other targets honest.)
// Clang, Intel's and NVIDIA's compilers define __GNUC__ too, for
// compatibility, but GCC's optimize pragma is GCC's own; the others get the
// standard C spelling.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__INTEL_COMPILER) && \
    !defined(__NVCOMPILER)
#define MIRROWFEN_GCC 1
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(MIRROWFEN_GCC)
#pragma GCC optimize("fp-contract=off")
#else
#pragma STDC FP_CONTRACT OFF
#endif

namespace mirrowfen {

// Stand-in for a non-positive Efron denominator, and its reciprocal as double
// arithmetic evaluates it (9.999999999999999e299, one ulp below 1e300).
constexpr double kTinyDenominator = 1e-300;
constexpr double kTinyReciprocal = 1.0 / kTinyDenominator;

// Step k of a group of d events: f = k / d, the denominator D = s0 - tie_w f
// (1e-300 when not positive; a NaN is not caught) and its reciprocal.
struct EfronStep {
  double f, denom, inv;
  EfronStep(int k, int d, double s0, double tie_w) {
    f = static_cast<double>(k) / static_cast<double>(d);
    denom = s0 - tie_w * f;
    if (denom <= 0.0) {
      denom = kTinyDenominator;
      inv = kTinyReciprocal;
    } else {
      inv = 1.0 / denom;
    }
  }
};

// One step's increment of an information element, added to `nh`:
// (s2 - tie_wxx f) / D - (a_m a_j) / D^2, written as the products below.
// `aa` is a_m * a_j. T is double or a vector of doubles.
template <typename T, typename S>
inline T info_term(T s2, T wxx, S f, S inv, T aa, T nh) {
  return ((s2 - wxx * f) * inv - (aa * inv) * inv) + nh;
}

// Step k's log-likelihood and score terms, in the written order: ll -= log(D),
// a = s1 - tie_wx f into `adj`, score -= a / D. Returns the step for its
// information term, which each layout adds in its own storage.
inline EfronStep efron_step_first_order(int k, int d, double s0, double tie_w, int p,
                                        const double* s1, const double* tie_wx,
                                        double* adj, double* score, double& ll) {
  const EfronStep step(k, d, s0, tie_w);
  ll = ll - std::log(step.denom);
  for (int j = 0; j < p; ++j) adj[j] = s1[j] - tie_wx[j] * step.f;
  for (int j = 0; j < p; ++j) score[j] = score[j] - adj[j] * step.inv;
  return step;
}

// Step k of a tie group of weighted rows, as survival weights it: the
// log-likelihood and score terms of the unweighted step, each multiplied by
// `case_weight` (the mean case weight of the group's events). Breslow's
// single step is step 0 of a group of one (f = 0, D = s0), multiplied by the
// events' total case weight.
inline EfronStep weighted_step_first_order(int k, int d, double case_weight, double s0,
                                           double tie_w, int p, const double* s1,
                                           const double* tie_wx, double* adj,
                                           double* score, double& ll) {
  const EfronStep step(k, d, s0, tie_w);
  ll = ll - case_weight * std::log(step.denom);
  for (int j = 0; j < p; ++j) adj[j] = s1[j] - tie_wx[j] * step.f;
  for (int j = 0; j < p; ++j) score[j] = score[j] - case_weight * (adj[j] * step.inv);
  return step;
}

// info_term, multiplied by the step's case weight before it is added.
template <typename T, typename S>
inline T weighted_info_term(T s2, T wxx, S f, S inv, T aa, S case_weight, T nh) {
  return case_weight * ((s2 - wxx * f) * inv - (aa * inv) * inv) + nh;
}

// ---- Full p x p layout (column-major, own leading dimension) ----------------
// Serves the flush of a caller's state and states that are not symmetric.

// m += (x x') w: element (j, k) gains (x_k * x_j) * w.
inline void add_weighted_outer_full(int p, const double* x, double w, double* m,
                                    int64_t ld) {
  for (int k = 0; k < p; ++k) {
    const double xk = x[k];
    double* col = m + static_cast<int64_t>(k) * ld;
    for (int j = 0; j < p; ++j) col[j] += (xk * x[j]) * w;
  }
}

// The d Efron steps of one tie group (d > 0): ll -= log(D_k); score -= a_k / D_k
// with a_k = s1 - tie_wx f; neg_hessian += info_term. `adj` is scratch of p.
inline void efron_group_steps_full(int p, int d, double s0, double tie_w,
                                   const double* s1, const double* tie_wx,
                                   const double* s2, int64_t ld_s2,
                                   const double* tie_wxx, int64_t ld_wxx,
                                   double* score, double* neg_hessian,
                                   int64_t ld_nh, double* adj, double& ll) {
  for (int k = 0; k < d; ++k) {
    const EfronStep step =
        efron_step_first_order(k, d, s0, tie_w, p, s1, tie_wx, adj, score, ll);
    for (int m = 0; m < p; ++m) {
      const double* s2c = s2 + static_cast<int64_t>(m) * ld_s2;
      const double* wxxc = tie_wxx + static_cast<int64_t>(m) * ld_wxx;
      double* nhc = neg_hessian + static_cast<int64_t>(m) * ld_nh;
      for (int j = 0; j < p; ++j)
        nhc[j] = info_term(s2c[j], wxxc[j], step.f, step.inv, adj[m] * adj[j], nhc[j]);
    }
  }
}

// The second-order sums of a state that is not symmetric, as full matrices;
// same interface as PackedSumsT below.
class FullSums {
 public:
  static constexpr int kCovariates = 0;
  explicit FullSums(int p)
      : p_(p), s2_(static_cast<size_t>(p) * p), wxx_(s2_.size()), nh_(s2_.size()),
        adj_(static_cast<size_t>(p)) {}

  void load(const double* s2, const double* wxx, const double* nh, int64_t ld) {
    copy_matrix(s2, ld, s2_.data(), p_);
    copy_matrix(wxx, ld, wxx_.data(), p_);
    copy_matrix(nh, ld, nh_.data(), p_);
  }
  void store(double* s2, double* wxx, double* nh, int64_t ld) const {
    copy_matrix(s2_.data(), p_, s2, ld);
    copy_matrix(wxx_.data(), p_, wxx, ld);
    copy_matrix(nh_.data(), p_, nh, ld);
  }
  void clear_tie() { std::fill(wxx_.begin(), wxx_.end(), 0.0); }

  void add_row(const double* x, double w, bool event) {
    add_weighted_outer_full(p_, x, w, s2_.data(), p_);
    if (event) add_weighted_outer_full(p_, x, w, wxx_.data(), p_);
  }

  void group_steps(int d, double s0, double tie_w, const double* s1,
                   const double* tie_wx, double* score, double& ll) {
    efron_group_steps_full(p_, d, s0, tie_w, s1, tie_wx, s2_.data(), p_, wxx_.data(), p_,
                           score, nh_.data(), p_, adj_.data(), ll);
  }

 private:
  void copy_matrix(const double* from, int64_t ld_from, double* to, int64_t ld_to) const {
    for (int k = 0; k < p_; ++k)
      for (int j = 0; j < p_; ++j) to[j + k * ld_to] = from[j + k * ld_from];
  }

  int p_;
  std::vector<double> s2_, wxx_, nh_, adj_;
};

// A running sum with Neumaier's compensation: the rounding error of every
// addition is kept and added back at the end.
class CompensatedSum {
 public:
  void add(double v) {
    const double t = sum_ + v;
    if (std::fabs(sum_) >= std::fabs(v))
      error_ = error_ + ((sum_ - t) + v);
    else
      error_ = error_ + ((v - t) + sum_);
    sum_ = t;
  }
  double value() const { return sum_ + error_; }

 private:
  double sum_ = 0.0, error_ = 0.0;
};

// Tie groups of at least this many events are closed at once
// (PackedSumsT::group_closed) by the modelling API's passes; smaller ones
// step by step, which costs no more.
constexpr int kClosedTieEvents = 4;

// ---- Packed upper-triangle layout ---------------------------------------------
// Every update of s2, tie_wxx and neg_hessian is symmetric to the bit (IEEE
// multiplication commutes), so symmetric states keep one triangle. Column k
// holds rows 0..k, padded to a whole number of vector widths so the hot loops
// run without scalar tails; the padding slots collect junk nobody reads.

// GCC's vector extension, which clang shares; any other compiler, or a build
// with -DMIRROWFEN_NO_VECTORS, gets the scalar loops (the same bits, slower).
#if (defined(MIRROWFEN_GCC) || defined(__clang__)) && !defined(MIRROWFEN_NO_VECTORS)
#define MIRROWFEN_HAVE_VECTORS 1
// Two doubles: the width every 64-bit target handles natively (SSE2, NEON).
typedef double vec2 __attribute__((vector_size(16)));
constexpr int kLanes = 2;
inline vec2 load2(const double* p) {
  vec2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, vec2 v) { std::memcpy(p, &v, sizeof v); }
#else
constexpr int kLanes = 1;
#endif

inline int round_up_lanes(int n) { return (n + kLanes - 1) / kLanes * kLanes; }

// Rows handed to PackedSumsT::add_row are read in whole vector widths: they
// lie this many doubles apart, zeros past p.
inline int padded_row_stride(int p) { return round_up_lanes(p); }

// The risk-set and tie-group sums of second order, kept as packed triangles,
// and the Efron steps over them. P > 0 fixes the number of covariates at
// compile time, so that small models run fully unrolled loops; P = 0 takes it
// at run time.
template <int P = 0>
class PackedSumsT {
 public:
  static constexpr int kCovariates = P;
  explicit PackedSumsT(int p) : p_(P > 0 ? P : p), offset_(static_cast<size_t>(p) + 1) {
    offset_[0] = 0;
    for (int k = 0; k < p; ++k) offset_[k + 1] = offset_[k] + round_up_lanes(k + 1);
    const size_t size = static_cast<size_t>(offset_[p]);
    s2_.assign(size, 0.0);
    wxx_.assign(size, 0.0);
    nh_.assign(size, 0.0);
    // The adjusted vector is read in whole vector widths: zeros past p.
    adj_.assign(static_cast<size_t>(round_up_lanes(p)) + kLanes, 0.0);
    tie_x_.assign(adj_.size(), 0.0);
  }

  // Loads / stores full column-major p x p matrices (only the upper triangle
  // is read; both triangles are written).
  void load(const double* s2, const double* wxx, const double* nh, int64_t ld) {
    from_full(s2, ld, s2_.data());
    from_full(wxx, ld, wxx_.data());
    from_full(nh, ld, nh_.data());
  }
  void store(double* s2, double* wxx, double* nh, int64_t ld) const {
    to_full(s2_.data(), s2, ld);
    to_full(wxx_.data(), wxx, ld);
    to_full(nh_.data(), nh, ld);
  }
  void store_neg_hessian(double* nh, int64_t ld) const { to_full(nh_.data(), nh, ld); }
  void store_risk(double* s2, int64_t ld) const { to_full(s2_.data(), s2, ld); }

  void clear_tie() { std::fill(wxx_.begin(), wxx_.end(), 0.0); }

  // The packed triangles themselves, for a recording of the sums at a tie
  // group and for sums rebuilt from one.
  size_t packed_size() const { return s2_.size(); }
  const double* s2_packed() const { return s2_.data(); }
  const double* wxx_packed() const { return wxx_.data(); }
  double* s2_packed() { return s2_.data(); }
  double* wxx_packed() { return wxx_.data(); }

  // Multiplies the risk-set and tie-group sums (not the information) by
  // `factor`, when the weights they hold are taken relative to a new shift.
  void scale_risk(double factor) {
    for (double& v : s2_) v = v * factor;
    for (double& v : wxx_) v = v * factor;
  }

  // Adds a row with covariates x and weight w: element (j, k) of s2 gains
  // (x_k * x_j) * w, and so does tie_wxx when the row is an event. x holds
  // padded_row_stride(p) values, zeros past p.
  void add_row(const double* x, double w, bool event) {
    if (event)
      accumulate_row<true>(x, w);
    else
      accumulate_row<false>(x, w);
  }

  // Takes away a row that add_row added with weight w (not an event of the
  // pending tie group): element (j, k) of s2 loses (x_k * x_j) * w.
  void remove_row(const double* x, double w) {
    double* s2 = s2_.data();
    const int p = P > 0 ? P : p_;
    for (int k = 0; k < p; ++k) {
      const int64_t off = offset_[k];
      const double xk = x[k];
      const int rows = k + 1;
#ifdef MIRROWFEN_HAVE_VECTORS
      for (int j = 0; j < rows; j += kLanes) {
        const vec2 prod = (xk * load2(x + j)) * w;
        store2(s2 + off + j, load2(s2 + off + j) - prod);
      }
#else
      for (int j = 0; j < rows; ++j) s2[off + j] = s2[off + j] - (xk * x[j]) * w;
#endif
    }
  }

  // Empties the risk-set sums, to exact zeros.
  void clear_risk() { std::fill(s2_.begin(), s2_.end(), 0.0); }

  // The d Efron steps of the pending group (d > 0), as efron_group_steps_full.
  // With `prefix_weight`, the sums s2 hold only part of the risk set: the
  // rest, `prefix_scale` times a matrix known later, enters the information
  // linearly, through the sum of its steps' 1 / D kept in *prefix_weight.
  void group_steps(int d, double s0, double tie_w, const double* s1,
                   const double* tie_wx, double* score, double& ll,
                   double prefix_scale = 0.0, double* prefix_weight = nullptr) {
    const int p = P > 0 ? P : p_;
    double* adj = adj_.data();
    for (int k = 0; k < d; ++k) {
      const EfronStep step =
          efron_step_first_order(k, d, s0, tie_w, p, s1, tie_wx, adj, score, ll);
      info_update(step.f, step.inv);
      if (prefix_weight != nullptr) *prefix_weight = step.inv * prefix_scale + *prefix_weight;
    }
  }

  // The d Efron steps of the pending group at once, in O(d + p^2) rather than
  // d steps of O(p^2), each term multiplied by `case_weight` (1, or the mean
  // case weight of the group's events). With r = s - tie (the rows at risk
  // that do not die) and g = 1 - k/d, step k's denominator is r0 + g tie_w
  // and its adjusted sums r1 + g tie_wx, r2 + g tie_wxx, so the steps add up
  // to sums over k of 1/D, g/D, 1/D^2, g/D^2 and g^2/D^2 times fixed vectors
  // and matrices. Written with r, not s, nothing cancels in a group that
  // empties the risk set (r = 0 exactly, as s and tie_w add the same rows).
  void group_closed(int d, double case_weight, double s0, double tie_w, const double* s1,
                    const double* tie_wx, double* score, double& ll,
                    double prefix_scale = 0.0, double* prefix_weight = nullptr) {
    const int p = P > 0 ? P : p_;
    const double r0 = s0 - tie_w;
    const double dd = static_cast<double>(d);
    // The squared reciprocals are summed scaled by a power of two near s0
    // (exact, so the bits are those of unscaled sums wherever those exist):
    // with tiny case weights 1/D^2 alone overflows while the products of sums
    // it multiplies underflow, where the steps never square 1/D.
    int e = 0;
    if (s0 > 0.0 && s0 <= std::numeric_limits<double>::max())
      e = std::min(1000, std::max(-1000, std::ilogb(s0)));
    const double up = std::ldexp(1.0, e), down = std::ldexp(1.0, -e);
    // Plain sums over blocks of steps, added into compensated sums: d may run
    // to the whole risk set, and the largest terms (the last steps, D
    // smallest) come last.
    constexpr int kBlock = 32;
    CompensatedSum log_sum, c1, cg, e0, e1, e2;
    for (int block = 0; block < d; block += kBlock) {
      const int end = d - block > kBlock ? block + kBlock : d;
      double b_log = 0.0, b_c1 = 0.0, b_cg = 0.0, b_e0 = 0.0, b_e1 = 0.0, b_e2 = 0.0;
      for (int k = block; k < end; ++k) {
        const double g = static_cast<double>(d - k) / dd;
        double denom = r0 + g * tie_w;
        double inv;
        if (denom <= 0.0) {
          denom = kTinyDenominator;
          inv = kTinyReciprocal;
        } else {
          inv = 1.0 / denom;
        }
        const double g_inv = g * inv;
        const double q = inv * up, g_q = g * q;
        b_log = b_log + std::log(denom);
        b_c1 = b_c1 + inv;
        b_cg = b_cg + g_inv;
        b_e0 = b_e0 + q * q;
        b_e1 = b_e1 + g_q * q;
        b_e2 = b_e2 + g_q * g_q;
      }
      log_sum.add(b_log);
      c1.add(b_c1);
      cg.add(b_cg);
      e0.add(b_e0);
      e1.add(b_e1);
      e2.add(b_e2);
    }
    const double s_inv = c1.value(), s_g = cg.value();
    const double s_inv2 = e0.value(), s_g2 = e1.value(), s_gg2 = e2.value();
    ll = ll - case_weight * log_sum.value();
    double* r1 = adj_.data();
    double* t1 = tie_x_.data();
    for (int j = 0; j < p; ++j) {
      r1[j] = s1[j] - tie_wx[j];
      t1[j] = tie_wx[j];
      score[j] = score[j] - case_weight * (r1[j] * s_inv + t1[j] * s_g);
      // Scaled to meet the scaled squares in the outer products.
      r1[j] = r1[j] * down;
      t1[j] = t1[j] * down;
    }
    const double* s2 = s2_.data();
    const double* wxx = wxx_.data();
    double* nh = nh_.data();
    for (int m = 0; m < p; ++m) {
      const int64_t off = offset_[m];
      const double rm = r1[m], tm = t1[m];
      const int rows = m + 1;
#ifdef MIRROWFEN_HAVE_VECTORS
      for (int j = 0; j < rows; j += kLanes) {
        const int64_t e = off + j;
        const vec2 rj = load2(r1 + j), tj = load2(t1 + j), t2 = load2(wxx + e);
        const vec2 second = (load2(s2 + e) - t2) * s_inv + t2 * s_g;
        const vec2 outer =
            (rm * rj) * s_inv2 + ((rm * tj + tm * rj) * s_g2 + (tm * tj) * s_gg2);
        store2(nh + e, case_weight * (second - outer) + load2(nh + e));
      }
#else
      for (int j = 0; j < rows; ++j) {
        const int64_t e = off + j;
        const double rj = r1[j], tj = t1[j], t2 = wxx[e];
        const double second = (s2[e] - t2) * s_inv + t2 * s_g;
        const double outer =
            (rm * rj) * s_inv2 + ((rm * tj + tm * rj) * s_g2 + (tm * tj) * s_gg2);
        nh[e] = case_weight * (second - outer) + nh[e];
      }
#endif
    }
    if (prefix_weight != nullptr)
      *prefix_weight = (case_weight * s_inv) * prefix_scale + *prefix_weight;
  }

  // The steps of the pending group of weighted rows (d > 0 events whose case
  // weights sum to `event_weight`): Efron's d steps, each multiplied by the
  // mean case weight, or with `breslow` one step with D = s0 multiplied by
  // the sum.
  void weighted_group_steps(int d, bool breslow, double event_weight, double s0,
                            double tie_w, const double* s1, const double* tie_wx,
                            double* score, double& ll, double prefix_scale = 0.0,
                            double* prefix_weight = nullptr) {
    const int p = P > 0 ? P : p_;
    double* adj = adj_.data();
    const int steps = breslow ? 1 : d;
    const double case_weight = breslow ? event_weight : event_weight / d;
    for (int k = 0; k < steps; ++k) {
      const EfronStep step = weighted_step_first_order(k, steps, case_weight, s0, tie_w, p,
                                                       s1, tie_wx, adj, score, ll);
      info_update<true>(step.f, step.inv, case_weight);
      if (prefix_weight != nullptr)
        *prefix_weight = (case_weight * step.inv) * prefix_scale + *prefix_weight;
    }
  }

 private:
  template <bool Event>
  void accumulate_row(const double* x, double w) {
    double* s2 = s2_.data();
    double* wxx = wxx_.data();
    const int p = P > 0 ? P : p_;
    for (int k = 0; k < p; ++k) {
      const int64_t off = offset_[k];
      const double xk = x[k];
      const int rows = k + 1;
#ifdef MIRROWFEN_HAVE_VECTORS
      for (int j = 0; j < rows; j += kLanes) {
        const vec2 prod = (xk * load2(x + j)) * w;
        store2(s2 + off + j, load2(s2 + off + j) + prod);
        if (Event) store2(wxx + off + j, load2(wxx + off + j) + prod);
      }
#else
      for (int j = 0; j < rows; ++j) {
        const double prod = (xk * x[j]) * w;
        s2[off + j] = s2[off + j] + prod;
        if (Event) wxx[off + j] = wxx[off + j] + prod;
      }
#endif
    }
  }

  // The information increment of one Efron step; Weighted multiplies it by
  // the step's case weight before it is added.
  template <bool Weighted = false>
  void info_update(double f, double inv, double case_weight = 1.0) {
    const double* adj = adj_.data();
    const double* s2 = s2_.data();
    const double* wxx = wxx_.data();
    double* nh = nh_.data();
    const int p = P > 0 ? P : p_;
    for (int m = 0; m < p; ++m) {
      const int64_t off = offset_[m];
      const double am = adj[m];
      const int rows = m + 1;
#ifdef MIRROWFEN_HAVE_VECTORS
      for (int j = 0; j < rows; j += kLanes) {
        const int64_t e = off + j;
        const vec2 aa = am * load2(adj + j);
        store2(nh + e, Weighted ? weighted_info_term(load2(s2 + e), load2(wxx + e), f, inv,
                                                     aa, case_weight, load2(nh + e))
                                : info_term(load2(s2 + e), load2(wxx + e), f, inv, aa,
                                            load2(nh + e)));
      }
#else
      for (int j = 0; j < rows; ++j) {
        const int64_t e = off + j;
        const double aa = am * adj[j];
        nh[e] = Weighted ? weighted_info_term(s2[e], wxx[e], f, inv, aa, case_weight, nh[e])
                         : info_term(s2[e], wxx[e], f, inv, aa, nh[e]);
      }
#endif
    }
  }

  void from_full(const double* full, int64_t ld, double* packed) const {
    for (int k = 0; k < p_; ++k)
      for (int j = 0; j <= k; ++j)
        packed[offset_[k] + j] = full[j + static_cast<int64_t>(k) * ld];
  }
  void to_full(const double* packed, double* full, int64_t ld) const {
    for (int k = 0; k < p_; ++k)
      for (int j = 0; j <= k; ++j) {
        const double v = packed[offset_[k] + j];
        full[j + static_cast<int64_t>(k) * ld] = v;
        full[k + static_cast<int64_t>(j) * ld] = v;
      }
  }

  int p_;
  std::vector<int64_t> offset_;  // start of each column, p + 1 entries
  std::vector<double> s2_, wxx_, nh_, adj_;
  std::vector<double> tie_x_;  // group_closed(): the tie sums, padded as adj_
};

// Calls f.template operator()<P>() with P = p for the covariate counts that get
// a compiled-in size, and P = 0 otherwise.
template <class F>
inline auto dispatch_covariates(int p, F&& f) {
  switch (p) {
    case 1: return f.template operator()<1>();
    case 2: return f.template operator()<2>();
    case 3: return f.template operator()<3>();
    case 4: return f.template operator()<4>();
    case 5: return f.template operator()<5>();
    case 6: return f.template operator()<6>();
    case 7: return f.template operator()<7>();
    case 8: return f.template operator()<8>();
    case 9: return f.template operator()<9>();
    case 10: return f.template operator()<10>();
    case 11: return f.template operator()<11>();
    case 12: return f.template operator()<12>();
    default: return f.template operator()<0>();
  }
}

// Weights taken relative to the largest linear predictor read so far keep
// every risk set's weights finite and non-zero. When a row's `eta` exceeds
// that shift (or sets the first one), the risk-set and pending tie-group sums
// are rescaled to the new reference and the shift moves up to it.
template <class Sums>
inline void raise_shift(double eta, double& shift, bool& has_shift, int p, double& s0,
                        double* s1, double& tie_w, double* tie_wx, Sums& sums) {
  if (!has_shift) {
    shift = eta;
    has_shift = true;
  } else if (eta > shift) {
    const double factor = std::exp(shift - eta);
    s0 = s0 * factor;
    tie_w = tie_w * factor;
    for (int k = 0; k < p; ++k) {
      s1[k] = s1[k] * factor;
      tie_wx[k] = tie_wx[k] * factor;
    }
    sums.scale_risk(factor);
    shift = eta;
  }
}

inline bool is_symmetric(int p, const double* m, int64_t ld) {
  for (int k = 0; k < p; ++k)
    for (int j = 0; j < k; ++j)
      if (!(m[k + static_cast<int64_t>(j) * ld] == m[j + static_cast<int64_t>(k) * ld]))
        return false;
  return true;
}

}  // namespace mirrowfen

#endif
