#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Unsigned key whose order is the order of the doubles (no NaN); -0 and 0
// get the same key, as they compare equal.
inline std::uint64_t order_key(double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : (u | (UINT64_C(1) << 63));
}

// Stable LSD radix sort of `idx` by `key` (both permuted), a byte at a time;
// bytes where all keys agree (the low bytes of rounded times, say) cost no
// pass.
void radix_sort(std::vector<std::uint64_t>& key, std::vector<int>& idx) {
  const std::size_t n = key.size();
  std::vector<std::array<std::size_t, 256>> hist(8);
  for (auto& h : hist) h.fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = key[i];
    for (int b = 0; b < 8; ++b) ++hist[b][(k >> (8 * b)) & 255];
  }
  std::vector<std::uint64_t> key_out(n);
  std::vector<int> idx_out(n);
  for (int b = 0; b < 8; ++b) {
    auto& h = hist[b];
    if (std::find(h.begin(), h.end(), n) != h.end()) continue;
    std::size_t start = 0;
    for (auto& c : h) {
      const std::size_t size = c;
      c = start;
      start += size;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = h[(key[i] >> (8 * b)) & 255]++;
      key_out[at] = key[i];
      idx_out[at] = idx[i];
    }
    key.swap(key_out);
    idx.swap(idx_out);
  }
}

// Stable counting sort of `idx` by the small integer code[idx] in 0..n_codes-1.
void counting_sort(std::vector<int>& idx, const int* code, int n_codes) {
  std::vector<std::size_t> start(n_codes + 1, 0);
  for (int i : idx) ++start[code[i] + 1];
  for (int k = 0; k < n_codes; ++k) start[k + 1] += start[k];
  std::vector<int> out(idx.size());
  for (int i : idx) out[start[code[i]]++] = i;
  idx.swap(out);
}

// The set of rows entered so far, each at its own position (rows in score
// order), as a bitmap with a Fenwick tree over the counts of its 64-bit
// words: a stratum of a million rows takes 190 kB, so the counts stay in
// cache however randomly the positions arrive.
class position_set {
 public:
  void reset(std::size_t size) {
    words_ = (size + 63) / 64;
    if (bits_.size() < words_ + 1) {
      bits_.resize(words_ + 1);
      tree_.resize(words_ + 1);
    }
    std::fill(bits_.begin(), bits_.begin() + words_ + 1, 0);
    std::fill(tree_.begin(), tree_.begin() + words_ + 1, 0);
    total_ = 0;
  }

  void add(int pos) {
    bits_[pos >> 6] |= UINT64_C(1) << (pos & 63);
    for (std::size_t i = (pos >> 6) + 1; i <= words_; i += i & (~i + 1)) ++tree_[i];
    ++total_;
  }

  // Members at positions below `pos`.
  std::int64_t below(int pos) const {
    std::int64_t sum = 0;
    for (std::size_t i = pos >> 6; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum + popcount(bits_[pos >> 6] & ((UINT64_C(1) << (pos & 63)) - 1));
  }

  // Members below, in and above the positions [lo, hi) of a group of tied
  // scores.
  void split(int lo, int hi, std::int64_t& n_below, std::int64_t& n_tied,
             std::int64_t& n_above) const {
    n_below = below(lo);
    n_tied = hi == lo + 1 ? static_cast<std::int64_t>((bits_[lo >> 6] >> (lo & 63)) & 1)
                          : below(hi) - n_below;
    n_above = total_ - n_below - n_tied;
  }

  // Turns the counts into plain prefix sums once no more rows enter, so each
  // further query costs one lookup and one popcount.
  void freeze() {
    std::int64_t sum = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      tree_[w] = static_cast<int>(sum);
      sum += popcount(bits_[w]);
    }
    tree_[words_] = static_cast<int>(sum);
  }

  void frozen_split(int lo, int hi, std::int64_t& n_below, std::int64_t& n_tied,
                    std::int64_t& n_above) const {
    n_below = frozen_below(lo);
    n_tied = frozen_below(hi) - n_below;
    n_above = total_ - n_below - n_tied;
  }

  std::int64_t total() const { return total_; }

 private:
  static int popcount(std::uint64_t w) { return __builtin_popcountll(w); }

  std::int64_t frozen_below(int pos) const {
    return tree_[pos >> 6] + popcount(bits_[pos >> 6] & ((UINT64_C(1) << (pos & 63)) - 1));
  }

  std::vector<std::uint64_t> bits_;
  std::vector<int> tree_;
  std::size_t words_ = 0;
  std::int64_t total_ = 0;
};

// A row as visited: its time, whether it died, and its score as a position
// within the stratum's rows in score order together with the positions
// [lo, hi) of the rows tied with it.
struct visit {
  double time;
  int dead;
  int pos;
  int lo;
  int hi;
};

// One stratum, rows sorted by decreasing time, censored before events at
// equal times, then by increasing score: the pair counts of survival's
// concordance (a pair is concordant when the row that dies first has the
// larger score), the Cox variance term, and per row the pair counts that make
// up its influence (concordant minus discordant, and all comparable pairs).
void concordance_stratum(const visit* rows, std::size_t m, position_set& all,
                         position_set& deaths, std::int64_t* count, double& cox_var,
                         std::int64_t* conc_minus_disc, std::int64_t* comparable) {
  all.reset(m);
  deaths.reset(m);
  double z2 = 0.0;
  std::int64_t below, above, tied;
  // Sum over the rows in `all` of the squared (above - below) of a row, kept
  // up to date as rows enter the risk set.
  auto add_z2 = [&](const visit& row) {
    all.split(row.lo, row.hi, below, tied, above);
    const double a = static_cast<double>(above), b = static_cast<double>(below),
                 t = static_cast<double>(tied);
    z2 += a * (1.0 + 2.0 * (b + t)) + b * (1.0 + 2.0 * (a + t)) + (a - b) * (a - b);
    all.add(row.pos);
  };
  // Deaths already in the tree when a row enters are those it was not at risk
  // for; they are taken off here and all deaths added back at the end.
  auto leave_out_deaths = [&](std::size_t i) {
    deaths.split(rows[i].lo, rows[i].hi, below, tied, above);
    conc_minus_disc[i] -= above - below;
    comparable[i] -= deaths.total();
  };
  for (std::size_t i = 0; i < m;) {
    if (!rows[i].dead) {
      leave_out_deaths(i);
      add_z2(rows[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    std::int64_t n_dead = 0, n_tied_xy = 0;
    int x_save = rows[i].lo;
    for (; j < m && rows[j].time == rows[i].time; ++j) {
      const visit& dead = rows[j];
      count[3] += n_dead;
      ++n_dead;
      if (dead.lo != x_save) {
        n_tied_xy = 0;
        x_save = dead.lo;
      }
      count[4] += n_tied_xy;
      ++n_tied_xy;
      all.split(dead.lo, dead.hi, below, tied, above);
      count[0] += below;
      count[1] += above;
      count[2] += tied;
      conc_minus_disc[j] += below - above;
      comparable[j] += all.total();
      deaths.add(dead.pos);
    }
    for (std::size_t k = i; k < j; ++k) {
      leave_out_deaths(k);
      add_z2(rows[k]);
    }
    cox_var += static_cast<double>(n_dead) * z2 / static_cast<double>(all.total());
    i = j;
  }
  deaths.freeze();
  for (std::size_t k = 0; k < m; ++k) {
    deaths.frozen_split(rows[k].lo, rows[k].hi, below, tied, above);
    conc_minus_disc[k] += above - below;
    comparable[k] += deaths.total();
  }
  count[3] -= count[4];
}

}  // namespace

// Harrell's concordance of a Cox risk score with right-censored times, as
// survival's concordance() computes it for coxph fits (unit weights, one time
// weight per event): counts per stratum, the infinitesimal-jackknife variance
// and the variance under the Cox model.
// [[Rcpp::export]]
Rcpp::List concordance_pass(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                            Rcpp::NumericVector score, Rcpp::IntegerVector stratum,
                            int n_strata) {
  const std::size_t n = time.size();
  if (static_cast<std::size_t>(status.size()) != n ||
      static_cast<std::size_t>(score.size()) != n ||
      static_cast<std::size_t>(stratum.size()) != n) {
    Rcpp::stop("`time`, `status`, `score` and `stratum` must have the same length");
  }
  const double* t = time.begin();
  const int* s = status.begin();
  const double* x = score.begin();
  std::vector<int> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (stratum[i] < 1 || stratum[i] > n_strata) {
      Rcpp::stop("`stratum` codes must lie in 1..n_strata");
    }
    g[i] = stratum[i] - 1;
  }

  // Rows in score order within strata, by radix sorts: each row's position
  // there, and the positions of the rows tied with it.
  std::vector<int> idx(n);
  std::vector<std::uint64_t> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    idx[i] = static_cast<int>(i);
    key[i] = order_key(x[i]);
  }
  radix_sort(key, idx);
  if (n_strata > 1) counting_sort(idx, g.data(), n_strata);
  std::vector<int> pos(n), lo(n), hi(n);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last < n && g[idx[last]] == g[idx[first]]) ++last;
    for (std::size_t a = first; a < last;) {
      std::size_t b = a + 1;
      while (b < last && x[idx[b]] == x[idx[a]]) ++b;
      for (std::size_t k = a; k < b; ++k) {
        pos[idx[k]] = static_cast<int>(k - first);
        lo[idx[k]] = static_cast<int>(a - first);
        hi[idx[k]] = static_cast<int>(b - first);
      }
      a = b;
    }
    first = last;
  }

  // The visiting order: stratum, decreasing time, censored first, increasing
  // score (position). Rows that already come by stratum and decreasing time
  // (as a pass over a stream reads them) only have their runs of one time
  // put in order; others go through stable sorts from the least significant
  // key up, starting from the score order.
  bool in_time_order = true;
  for (std::size_t i = 1; i < n && in_time_order; ++i) {
    in_time_order = g[i] > g[i - 1] || (g[i] == g[i - 1] && !(t[i] > t[i - 1]));
  }
  if (in_time_order) {
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<int>(i);
    for (std::size_t a = 0; a < n;) {
      std::size_t b = a + 1;
      while (b < n && g[b] == g[a] && t[b] == t[a]) ++b;
      if (b - a > 1) {
        std::sort(idx.begin() + a, idx.begin() + b, [&](int i, int j) {
          const bool di = s[i] != 0, dj = s[j] != 0;
          return di != dj ? dj : pos[i] < pos[j];
        });
      }
      a = b;
    }
    std::vector<std::uint64_t>().swap(key);
  } else {
    {
      std::vector<int> dead(n);
      for (std::size_t i = 0; i < n; ++i) dead[i] = s[i] != 0;
      counting_sort(idx, dead.data(), 2);
    }
    for (std::size_t i = 0; i < n; ++i) key[i] = ~order_key(t[idx[i]]);
    radix_sort(key, idx);
    std::vector<std::uint64_t>().swap(key);
    if (n_strata > 1) counting_sort(idx, g.data(), n_strata);
  }
  std::vector<visit> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int r = idx[i];
    rows[i] = {t[r], s[r] != 0, pos[r], lo[r], hi[r]};
  }

  position_set all, deaths;
  std::vector<std::int64_t> conc_minus_disc(n, 0), comparable(n, 0);
  std::vector<std::int64_t> total_count(5 * static_cast<std::size_t>(n_strata), 0);
  double cox_var = 0.0;
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    const int code = g[idx[first]];
    while (last < n && g[idx[last]] == code) ++last;
    concordance_stratum(rows.data() + first, last - first, all, deaths,
                        total_count.data() + 5 * static_cast<std::size_t>(code), cox_var,
                        conc_minus_disc.data() + first, comparable.data() + first);
    first = last;
  }

  Rcpp::NumericMatrix count(n_strata, 5);
  std::int64_t concordant = 0, discordant = 0, tied = 0;
  for (int k = 0; k < n_strata; ++k) {
    for (int c = 0; c < 5; ++c) count(k, c) = static_cast<double>(total_count[5 * k + c]);
    concordant += total_count[5 * k];
    discordant += total_count[5 * k + 1];
    tied += total_count[5 * k + 2];
  }
  const double n_pair = static_cast<double>(concordant + discordant + tied);
  const double somers_d = static_cast<double>(concordant - discordant) / n_pair;
  double var_d = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double dfbeta = static_cast<double>(conc_minus_disc[i]) / n_pair -
                    somers_d / n_pair * static_cast<double>(comparable[i]);
    var_d += dfbeta * dfbeta;
  }
  return Rcpp::List::create(
      Rcpp::Named("count") = count,
      Rcpp::Named("concordance") = (somers_d + 1.0) / 2.0,
      Rcpp::Named("var") = var_d / 4.0,
      Rcpp::Named("cvar") = cox_var / (4.0 * n_pair * n_pair));
}

// Whether every value is 0 or 1, without the copies of R's comparisons.
// [[Rcpp::export]]
bool all_zero_one(Rcpp::NumericVector x) {
  for (double v : x) {
    if (v != 0.0 && v != 1.0) return false;
  }
  return true;
}

// The times of a right-censored response as survival::aeqSurv() leaves them:
// the distinct finite times are sorted, and a time within `tolerance` of the
// one below it (absolutely, or relative to the mean absolute distinct time,
// taken as R's mean() takes it) joins that one's group, whose smallest time
// replaces every member. Returns an empty vector when no two times are that
// close (the common case: nothing changes), without the copies and sorts of
// survival's R version. Every time must be finite.
// [[Rcpp::export]]
Rcpp::NumericVector aeq_times_cpp(Rcpp::NumericVector time, double tolerance) {
  const R_xlen_t n = time.size();
  bool decreasing = true;
  for (R_xlen_t i = 1; i < n && decreasing; ++i) decreasing = !(time[i] > time[i - 1]);
  std::vector<double> distinct;
  if (decreasing) {
    // -0 and 0 are one time, as unique() takes them.
    for (R_xlen_t i = n; i-- > 0;) {
      if (distinct.empty() || time[i] != distinct.back()) distinct.push_back(time[i]);
    }
  } else {
    distinct.assign(time.begin(), time.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  }
  const size_t m = distinct.size();
  if (m < 2) return Rcpp::NumericVector(0);

  // R's mean(): a long double sum, then one correcting pass.
  long double mean = 0.0L;
  for (double v : distinct) mean += std::fabs(v);
  mean /= static_cast<long double>(m);
  if (std::isfinite(static_cast<double>(mean))) {
    long double correction = 0.0L;
    for (double v : distinct) correction += (std::fabs(v) - mean);
    mean += correction / static_cast<long double>(m);
  }
  const double scale = static_cast<double>(mean);

  // Each distinct time's group representative (the cut at or below it).
  std::vector<double> cut(m);
  cut[0] = distinct[0];
  bool any_tied = false;
  for (size_t k = 1; k < m; ++k) {
    const double dy = distinct[k] - distinct[k - 1];
    const bool tied = dy <= tolerance || dy / scale <= tolerance;
    any_tied = any_tied || tied;
    cut[k] = tied ? cut[k - 1] : distinct[k];
  }
  if (!any_tied) return Rcpp::NumericVector(0);
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), time[i]) - distinct.begin());
    out[i] = cut[k];
  }
  return out;
}
