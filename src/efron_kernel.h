// The Efron arithmetic shared by the in-memory pass and the streaming path.
// Free of R: plain spans of doubles, column-major matrices with an explicit
// leading dimension. Every product and accumulation is written in one fixed
// order so that a given exp() and log() give reproducible bits.
#ifndef MIRROWFEN_EFRON_KERNEL_H
#define MIRROWFEN_EFRON_KERNEL_H

#include <cmath>
#include <cstdint>

// Reproducible bits need every product rounded on its own: forbid the
// compiler to contract a * b + c into a fused multiply-add on targets that
// have one. (x86-64 without -mfma has none; this keeps other targets honest.)
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace mirrowfen {

// Stand-in for a non-positive Efron denominator, and its reciprocal as double
// arithmetic evaluates it (9.999999999999999e299, one ulp below 1e300).
constexpr double kTinyDenominator = 1e-300;
constexpr double kTinyReciprocal = 1.0 / kTinyDenominator;

// m += (x x') w over a p x p column-major matrix with leading dimension ld.
// Element (j, k) gains (x_k * x_j) * w. With Upper, only j <= k is touched:
// the update is symmetric to the bit, so the caller mirrors once at the end.
template <bool Upper>
inline void add_weighted_outer(int p, const double* x, double w, double* m,
                               int64_t ld) {
  for (int k = 0; k < p; ++k) {
    const double xk = x[k];
    double* col = m + static_cast<int64_t>(k) * ld;
    const int rows = Upper ? k + 1 : p;
    for (int j = 0; j < rows; ++j) col[j] += (xk * x[j]) * w;
  }
}

// Copies the upper triangle of a square column-major matrix onto its lower one.
inline void mirror_upper(int p, double* m, int64_t ld) {
  for (int k = 0; k < p; ++k)
    for (int j = 0; j < k; ++j)
      m[k + static_cast<int64_t>(j) * ld] = m[j + static_cast<int64_t>(k) * ld];
}

inline bool is_symmetric(int p, const double* m, int64_t ld) {
  for (int k = 0; k < p; ++k)
    for (int j = 0; j < k; ++j)
      if (!(m[k + static_cast<int64_t>(j) * ld] ==
            m[j + static_cast<int64_t>(k) * ld]))
        return false;
  return true;
}

// The d Efron steps of one tie group (d > 0). For k = 0..d-1, with f = k/d:
// D = s0 - tie_w f (clamped when not positive), ll -= log(D),
// a = s1 - tie_wx f, score -= a / D and
// neg_hessian += (s2 - tie_wxx f) / D - a a' / D^2, in exactly that form.
// `adj` is scratch of p doubles. With Upper, only j <= m of neg_hessian is
// written and only that triangle of s2 and tie_wxx is read.
template <bool Upper>
inline void efron_group_steps(int p, int d, double s0, double tie_w,
                              const double* s1, const double* tie_wx,
                              const double* s2, int64_t ld_s2,
                              const double* tie_wxx, int64_t ld_wxx,
                              double* score, double* neg_hessian, int64_t ld_nh,
                              double* adj, double& ll) {
  const double dd = static_cast<double>(d);
  for (int k = 0; k < d; ++k) {
    const double f = static_cast<double>(k) / dd;
    double denom = s0 - tie_w * f;
    double inv;
    if (denom <= 0.0) {
      denom = kTinyDenominator;
      inv = kTinyReciprocal;
    } else {
      inv = 1.0 / denom;  // a NaN denominator is not caught: it flows on
    }
    ll = ll - std::log(denom);
    for (int j = 0; j < p; ++j) adj[j] = s1[j] - tie_wx[j] * f;
    for (int j = 0; j < p; ++j) score[j] = score[j] - adj[j] * inv;
    for (int m = 0; m < p; ++m) {
      const double am = adj[m];
      const double* s2c = s2 + static_cast<int64_t>(m) * ld_s2;
      const double* wxxc = tie_wxx + static_cast<int64_t>(m) * ld_wxx;
      double* nhc = neg_hessian + static_cast<int64_t>(m) * ld_nh;
      const int rows = Upper ? m + 1 : p;
      for (int j = 0; j < rows; ++j)
        nhc[j] = ((s2c[j] - wxxc[j] * f) * inv - ((am * adj[j]) * inv) * inv) +
                 nhc[j];
    }
  }
}

}  // namespace mirrowfen

#endif
