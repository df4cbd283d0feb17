#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "parallel_sort.h"

namespace {

using mirrowfen::counting_sort;
using mirrowfen::order_key;
using mirrowfen::parallel_ranges;
using mirrowfen::large_array;
using mirrowfen::radix_sort;

// The group representative of each of the increasing distinct finite times
// as survival::aeqSurv() forms them: a time within `tolerance` of the one
// below it (absolutely, or relative to the mean absolute distinct time, taken
// as R's mean() takes it) joins that one's group, whose smallest time
// represents it. Returns whether any two times were merged.
bool near_time_cuts(const std::vector<double>& distinct, double tolerance,
                    std::vector<double>& cut) {
  const std::size_t m = distinct.size();
  if (m < 2) return false;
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
  cut.resize(m);
  cut[0] = distinct[0];
  bool any_tied = false;
  for (std::size_t k = 1; k < m; ++k) {
    const double dy = distinct[k] - distinct[k - 1];
    const bool tied = dy <= tolerance || dy / scale <= tolerance;
    any_tied = any_tied || tied;
    cut[k] = tied ? cut[k - 1] : distinct[k];
  }
  return any_tied;
}

// Bits set in a word, without the library call that __builtin_popcountll
// becomes when the compiler may not assume the instruction.
inline int popcount(std::uint64_t w) {
  w = w - ((w >> 1) & UINT64_C(0x5555555555555555));
  w = (w & UINT64_C(0x3333333333333333)) + ((w >> 2) & UINT64_C(0x3333333333333333));
  w = (w + (w >> 4)) & UINT64_C(0x0f0f0f0f0f0f0f0f);
  return static_cast<int>((w * UINT64_C(0x0101010101010101)) >> 56);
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

  // Members below and in the positions [lo, hi) of a group of tied scores.
  void split(int lo, int hi, std::int64_t& n_below, std::int64_t& n_tied) const {
    n_below = below(lo);
    n_tied = hi == lo + 1 ? static_cast<std::int64_t>((bits_[lo >> 6] >> (lo & 63)) & 1)
                          : below(hi) - n_below;
  }

  std::int64_t total() const { return total_; }
  const std::uint64_t* bits() const { return bits_.data(); }

 private:
  std::vector<std::uint64_t> bits_;
  std::vector<int> tree_;
  std::size_t words_ = 0;
  std::int64_t total_ = 0;
};

// A set of positions that no longer changes: its bitmap with the count of
// members before each word, so a query costs one lookup and one popcount.
struct frozen_set {
  std::vector<std::uint64_t> bits;
  std::vector<int> before;  // a stratum has fewer than 2^31 rows
  std::int64_t total = 0;

  void freeze() {
    before.resize(bits.size() + 1);
    int sum = 0;
    for (std::size_t w = 0; w < bits.size(); ++w) {
      before[w] = sum;
      sum += popcount(bits[w]);
    }
    before[bits.size()] = sum;
    total = sum;
  }

  std::int64_t below(int pos) const {
    return before[pos >> 6] + popcount(bits[pos >> 6] & ((UINT64_C(1) << (pos & 63)) - 1));
  }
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

// Members of `before` (the rows of earlier chunks) and `now` (those of this
// chunk entered so far) below, in and above the positions [lo, hi).
inline void split_both(const frozen_set& before, const position_set& now, int lo, int hi,
                       std::int64_t& n_below, std::int64_t& n_tied, std::int64_t& n_above) {
  std::int64_t b, t;
  now.split(lo, hi, b, t);
  const std::int64_t pb = before.below(lo);
  n_below = pb + b;
  n_tied = (before.below(hi) - pb) + t;
  n_above = before.total + now.total() - n_below - n_tied;
}

// Rows [from, to) of one stratum (sorted by decreasing time, censored before
// events at equal times, then by increasing score), a chunk that starts at a
// change of time, with `all_before` and `dead_before` the rows and deaths of
// the chunks before it: the pair counts of survival's concordance (a pair is
// concordant when the row that dies first has the larger score), per row the
// pair counts that make up its influence (concordant minus discordant, and
// all comparable pairs, over the deaths of the rows it was at risk for; the
// deaths after it are added by the caller), and per row the increase of the
// Cox variance's sum of squares as it enters the risk set.
void concordance_chunk(const visit* rows, std::size_t from, std::size_t to, std::size_t m,
                       const frozen_set& all_before, const frozen_set& dead_before,
                       position_set& all, position_set& deaths, std::int64_t* count,
                       std::int64_t* conc_minus_disc, std::int64_t* comparable,
                       double* z2_step) {
  all.reset(m);
  deaths.reset(m);
  // Counted in locals: the chunks' counts lie side by side, and other
  // threads write those of the neighbouring chunks.
  std::int64_t local[5] = {0, 0, 0, 0, 0};
  std::int64_t below, above, tied;
  auto add_z2 = [&](std::size_t i) {
    const visit& row = rows[i];
    split_both(all_before, all, row.lo, row.hi, below, tied, above);
    const double a = static_cast<double>(above), b = static_cast<double>(below),
                 t = static_cast<double>(tied);
    z2_step[i] = a * (1.0 + 2.0 * (b + t)) + b * (1.0 + 2.0 * (a + t)) + (a - b) * (a - b);
    all.add(row.pos);
  };
  // Deaths already entered when a row enters are those it was not at risk
  // for; they are taken off here and all deaths added back at the end.
  auto leave_out_deaths = [&](std::size_t i) {
    split_both(dead_before, deaths, rows[i].lo, rows[i].hi, below, tied, above);
    conc_minus_disc[i] -= above - below;
    comparable[i] -= dead_before.total + deaths.total();
  };
  for (std::size_t i = from; i < to;) {
    if (!rows[i].dead) {
      leave_out_deaths(i);
      add_z2(i);
      ++i;
      continue;
    }
    std::size_t j = i;
    std::int64_t n_dead = 0, n_tied_xy = 0;
    int x_save = rows[i].lo;
    for (; j < to && rows[j].time == rows[i].time; ++j) {
      const visit& dead = rows[j];
      local[3] += n_dead;
      ++n_dead;
      if (dead.lo != x_save) {
        n_tied_xy = 0;
        x_save = dead.lo;
      }
      local[4] += n_tied_xy;
      ++n_tied_xy;
      split_both(all_before, all, dead.lo, dead.hi, below, tied, above);
      local[0] += below;
      local[1] += above;
      local[2] += tied;
      conc_minus_disc[j] += below - above;
      comparable[j] += all_before.total + all.total();
      deaths.add(dead.pos);
    }
    for (std::size_t k = i; k < j; ++k) {
      leave_out_deaths(k);
      add_z2(k);
    }
    i = j;
  }
  for (int k = 0; k < 5; ++k) count[k] = local[k];
}

// One stratum of m rows in visiting order: its counts (added to `count`),
// the rows' influence counts and the Cox variance term (added to cox_var).
// The rows are cut into chunks at changes of time, swept side by side, each
// from the rows of the chunks before it, frozen; every count is an integer,
// and the sums of squares are added in visiting order afterwards, so the
// result has the same bits for any cut and any number of threads.
void concordance_stratum(const visit* rows, std::size_t m, int threads, std::size_t chunk_rows,
                         std::int64_t* count, double& cox_var, std::int64_t* conc_minus_disc,
                         std::int64_t* comparable, double* z2_step) {
  std::vector<std::size_t> bounds{0};
  // A chunk per thread: each chunk costs a bitmap of the stratum's rows.
  const std::size_t wanted =
      threads > 1 ? std::min<std::size_t>(threads, m / chunk_rows) : 1;
  const std::size_t target = wanted > 1 ? (m + wanted - 1) / wanted : m;
  while (bounds.back() < m) {
    std::size_t next = std::min(m, bounds.back() + target);
    while (next < m && rows[next].time == rows[next - 1].time) ++next;
    bounds.push_back(next);
  }
  const int chunks = static_cast<int>(bounds.size()) - 1;
  const std::size_t words = (m + 63) / 64 + 1;

  // The rows and deaths of each chunk, then of all chunks before each one.
  std::vector<frozen_set> all_before(static_cast<std::size_t>(chunks)),
      dead_before(static_cast<std::size_t>(chunks) + 1);
  for (auto& f : all_before) f.bits.assign(words, 0);
  for (auto& f : dead_before) f.bits.assign(words, 0);
  if (chunks > 1) {
    std::vector<std::uint64_t> own_all(static_cast<std::size_t>(chunks) * words, 0),
        own_dead(static_cast<std::size_t>(chunks) * words, 0);
    mirrowfen::run_indexed(chunks, std::min(threads, chunks), [&](int c, int) {
      std::uint64_t* a = own_all.data() + static_cast<std::size_t>(c) * words;
      std::uint64_t* d = own_dead.data() + static_cast<std::size_t>(c) * words;
      for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
        const std::uint64_t bit = UINT64_C(1) << (rows[i].pos & 63);
        a[rows[i].pos >> 6] |= bit;
        if (rows[i].dead) d[rows[i].pos >> 6] |= bit;
      }
    });
    parallel_ranges(words, threads, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t w = lo; w < hi; ++w) {
        std::uint64_t a = 0, d = 0;
        for (int c = 0; c < chunks; ++c) {
          all_before[c].bits[w] = a;
          dead_before[c].bits[w] = d;
          a |= own_all[static_cast<std::size_t>(c) * words + w];
          d |= own_dead[static_cast<std::size_t>(c) * words + w];
        }
        dead_before[chunks].bits[w] = d;
      }
    });
  } else {
    for (std::size_t i = 0; i < m; ++i)
      if (rows[i].dead) dead_before[1].bits[rows[i].pos >> 6] |= UINT64_C(1) << (rows[i].pos & 63);
  }
  mirrowfen::run_indexed(2 * chunks + 1, std::min(threads, 2 * chunks + 1), [&](int c, int) {
    if (c < chunks) all_before[c].freeze(); else dead_before[c - chunks].freeze();
  });

  std::vector<std::int64_t> chunk_count(static_cast<std::size_t>(chunks) * 5, 0);
  const int sweep_threads = std::max(1, std::min(threads, chunks));
  std::vector<position_set> all(static_cast<std::size_t>(sweep_threads)),
      deaths(static_cast<std::size_t>(sweep_threads));
  mirrowfen::run_indexed(chunks, sweep_threads, [&](int c, int id) {
    concordance_chunk(rows, bounds[c], bounds[c + 1], m, all_before[c], dead_before[c],
                      all[id], deaths[id], chunk_count.data() + 5 * static_cast<std::size_t>(c),
                      conc_minus_disc, comparable, z2_step);
  });
  std::int64_t stratum_count[5] = {0, 0, 0, 0, 0};
  for (int c = 0; c < chunks; ++c)
    for (int k = 0; k < 5; ++k) stratum_count[k] += chunk_count[5 * static_cast<std::size_t>(c) + k];
  stratum_count[3] -= stratum_count[4];
  for (int k = 0; k < 5; ++k) count[k] += stratum_count[k];

  // Every death against every row, added back.
  const frozen_set& dead = dead_before[chunks];
  parallel_ranges(m, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::int64_t b = dead.below(rows[k].lo);
      const std::int64_t t = dead.below(rows[k].hi) - b;
      conc_minus_disc[k] += (dead.total - b - t) - b;
      comparable[k] += dead.total;
    }
  });

  // The Cox variance: at each time with deaths, their number times the sum
  // of squares over the risk set (its rows and those deaths), over its size.
  double z2 = 0.0;
  for (std::size_t i = 0; i < m;) {
    if (!rows[i].dead) {
      z2 += z2_step[i];
      ++i;
      continue;
    }
    std::size_t j = i;
    for (; j < m && rows[j].time == rows[i].time; ++j) z2 += z2_step[j];
    cox_var += static_cast<double>(j - i) * z2 / static_cast<double>(j);
    i = j;
  }
}

}  // namespace

// Harrell's concordance of a Cox risk score with right-censored times, as
// survival's concordance() computes it for coxph fits (unit weights, one time
// weight per event): counts per stratum, the infinitesimal-jackknife variance
// and the variance under the Cox model. The sorts and the sweeps run on up to
// `threads` threads, with the same result for any number of them;
// `chunk_rows` (the fewest rows of a chunk of the sweep) and
// `rows_per_thread` (of the sorts) let small inputs test the cuts.
// [[Rcpp::export]]
Rcpp::List concordance_pass(Rcpp::NumericVector time, Rcpp::NumericVector status,
                            Rcpp::NumericVector score, Rcpp::IntegerVector stratum,
                            int n_strata, int threads = 1, int chunk_rows = 16384,
                            int rows_per_thread = 262144, double merge_tolerance = -1.0) {
  const std::size_t n = time.size();
  if (static_cast<std::size_t>(status.size()) != n ||
      static_cast<std::size_t>(score.size()) != n ||
      (stratum.size() != 0 && static_cast<std::size_t>(stratum.size()) != n)) {
    Rcpp::stop("`time`, `status`, `score` and `stratum` must have the same length");
  }
  threads = std::max(1, threads);
  if (chunk_rows < 1 || rows_per_thread < 1)
    Rcpp::stop("`chunk_rows` and `rows_per_thread` must be at least 1");
  const std::size_t sort_rows = static_cast<std::size_t>(rows_per_thread);
  const double* t = time.begin();
  const double* s = status.begin();
  const double* x = score.begin();
  // No codes: every row in the one stratum.
  const bool one_stratum = stratum.size() == 0;
  if (one_stratum && n_strata != 1) Rcpp::stop("`stratum` codes are needed for several strata");
  const int* given_stratum = stratum.begin();
  for (std::size_t i = 0; i < n && !one_stratum; ++i) {
    if (given_stratum[i] < 1 || given_stratum[i] > n_strata) {
      Rcpp::stop("`stratum` codes must lie in 1..n_strata");
    }
  }
  std::unique_ptr<int[]> g = large_array<int>(n);
  parallel_ranges(n, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) g[i] = one_stratum ? 0 : given_stratum[i] - 1;
  });

  // Rows in score order within strata, by radix sorts: each row's position
  // there, and the positions of the rows tied with it.
  mirrowfen::index_buffer idx = large_array<int>(n);
  mirrowfen::key_buffer key = large_array<std::uint64_t>(n);
  parallel_ranges(n, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      idx[i] = static_cast<int>(i);
      key[i] = order_key(x[i]);
    }
  });
  radix_sort(key, idx, n, threads, sort_rows);
  if (n_strata > 1) {
    counting_sort(idx, n, g.get(), n_strata);
    // The keys in the new order, for the ties below.
    parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
      for (std::size_t k = a; k < b; ++k) key[k] = order_key(x[idx[k]]);
    });
  }
  // Where each stratum starts in score order.
  std::vector<std::size_t> stratum_first(static_cast<std::size_t>(n_strata), 0);
  if (n_strata > 1)
    for (std::size_t k = n; k-- > 0;) stratum_first[g[idx[k]]] = k;
  // Each row's position, with those of its ties, side by side: the rows are
  // read in another order later.
  struct rank_span {
    int pos, lo, hi;
  };
  std::unique_ptr<rank_span[]> rank = large_array<rank_span>(n);
  parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
    auto same = [&](std::size_t i, std::size_t j) {
      return key[i] == key[j] && (n_strata == 1 || g[idx[i]] == g[idx[j]]);
    };
    // The run of tied scores that holds row a may start before it.
    std::size_t run = a;
    while (run > 0 && same(run - 1, a)) --run;
    for (std::size_t k = a; k < b;) {
      std::size_t end = k + 1;
      while (end < n && same(end, k)) ++end;
      const std::size_t first = n_strata == 1 ? 0 : stratum_first[g[idx[k]]];
      for (std::size_t i = k; i < std::min(end, b); ++i) {
        const int r = idx[i];
        rank[r] = {static_cast<int>(i - first), static_cast<int>(run - first),
                   static_cast<int>(end - first)};
      }
      k = end;
      run = end;
    }
  });

  // The visiting order: stratum, decreasing time, censored first, increasing
  // score (position), by stable sorts from the score order. Rows that already
  // come by stratum and decreasing time (as a pass over a stream reads them)
  // number their runs of one time in that order, and one stable sort by run
  // and status does it; others go through stable sorts from the least
  // significant key up.
  bool in_time_order = true;
  for (std::size_t i = 1; i < n && in_time_order; ++i) {
    in_time_order = g[i] > g[i - 1] || (g[i] == g[i - 1] && !(t[i] > t[i - 1]));
  }
  if (in_time_order && n > 0 && n < (std::size_t(1) << 30)) {
    std::unique_ptr<int[]> run = large_array<int>(n);
    int runs = 0;
    run[0] = s[0] != 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (g[i] != g[i - 1] || t[i] != t[i - 1]) ++runs;
      run[i] = 2 * runs + (s[i] != 0);
    }
    // A stable radix sort on the threads: few digits, as runs are few.
    parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) key[i] = static_cast<std::uint64_t>(run[idx[i]]);
    });
    radix_sort(key, idx, n, threads, sort_rows);
  } else {
    // Each key a radix sort on the threads: censored rows first, then by
    // decreasing time, then by stratum.
    parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) key[i] = s[idx[i]] != 0;
    });
    radix_sort(key, idx, n, threads, sort_rows);
    parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
      for (std::size_t i = a; i < b; ++i) key[i] = ~order_key(t[idx[i]]);
    });
    radix_sort(key, idx, n, threads, sort_rows);
    if (n_strata > 1) {
      parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) key[i] = static_cast<std::uint64_t>(g[idx[i]]);
      });
      radix_sort(key, idx, n, threads, sort_rows);
    }
  }

  std::unique_ptr<visit[]> rows = large_array<visit>(n);
  parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i) {
      const int r = idx[i];
      rows[i] = {t[r], s[r] != 0, rank[r].pos, rank[r].lo, rank[r].hi};
    }
  });

  // Near-equal times merged as survival::aeqSurv() merges them, over the
  // rows in visiting order, so with no sort of their own (one stratum: the
  // merge runs over all rows). The rows of a group that merged several times
  // are put back in order by status and score, as the sorts would have left
  // them.
  if (merge_tolerance >= 0.0 && n_strata == 1 && n > 1) {
    std::vector<double> distinct, cut;
    for (std::size_t k = n; k-- > 0;) {
      const double v = rows[k].time;
      if (distinct.empty() || v != distinct.back()) distinct.push_back(v);
    }
    if (near_time_cuts(distinct, merge_tolerance, cut)) {
      std::vector<double> several;  // representatives of merged groups, increasing
      for (std::size_t d = 1; d < cut.size(); ++d) {
        if (cut[d] == cut[d - 1] && (several.empty() || several.back() != cut[d]))
          several.push_back(cut[d]);
      }
      std::size_t d = 0;
      for (std::size_t k = n; k-- > 0;) {
        if (rows[k].time != distinct[d]) ++d;
        rows[k].time = cut[d];
      }
      for (std::size_t a = 0; a < n;) {
        std::size_t b = a + 1;
        while (b < n && rows[b].time == rows[a].time) ++b;
        if (std::binary_search(several.begin(), several.end(), rows[a].time)) {
          std::sort(rows.get() + a, rows.get() + b, [](const visit& i, const visit& j) {
            return i.dead != j.dead ? j.dead != 0 : i.pos < j.pos;
          });
        }
        a = b;
      }
    }
  }

  key.reset();
  std::unique_ptr<std::int64_t[]> conc_minus_disc = large_array<std::int64_t>(n),
      comparable = large_array<std::int64_t>(n);
  std::unique_ptr<double[]> z2_step = large_array<double>(n);
  parallel_ranges(n, threads, [&](std::size_t a, std::size_t b) {
    std::fill(conc_minus_disc.get() + a, conc_minus_disc.get() + b, 0);
    std::fill(comparable.get() + a, comparable.get() + b, 0);
  });
  std::vector<std::int64_t> total_count(5 * static_cast<std::size_t>(n_strata), 0);
  double cox_var = 0.0;
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    const int code = g[idx[first]];
    if (n_strata == 1) last = n;
    while (last < n && g[idx[last]] == code) ++last;
    concordance_stratum(rows.get() + first, last - first, threads,
                        static_cast<std::size_t>(chunk_rows), total_count.data() + 5 * static_cast<std::size_t>(code), cox_var,
                        conc_minus_disc.get() + first, comparable.get() + first,
                        z2_step.get() + first);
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
Rcpp::NumericVector aeq_times_cpp(Rcpp::NumericVector time, double tolerance,
                                  int threads = 1) {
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
    // A radix sort of the times' keys, on the threads of the concordance.
    mirrowfen::key_buffer key(new std::uint64_t[n]);
    mirrowfen::index_buffer idx(new int[n]);
    const double* values = time.begin();
    parallel_ranges(static_cast<std::size_t>(n), threads, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        key[i] = order_key(values[i]);
        idx[i] = static_cast<int>(i);
      }
    });
    radix_sort(key, idx, static_cast<std::size_t>(n), threads);
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
      if (k == 0 || key[k] != key[k - 1]) distinct.push_back(values[idx[k]]);
    }
  }
  std::vector<double> cut;
  if (!near_time_cuts(distinct, tolerance, cut)) return Rcpp::NumericVector(0);
  Rcpp::NumericVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), time[i]) - distinct.begin());
    out[i] = cut[k];
  }
  return out;
}
