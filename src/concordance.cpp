#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "parallel_sort.h"

namespace {

using mirrowfen::order_key;
using mirrowfen::parallel_ranges;
using mirrowfen::radix_sort;

using mirrowfen::huge_array;
using mirrowfen::huge_ptr;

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

// Bits set in a word: the instruction in the sweep compiled for it (see
// sweep_chunk()), else without the library call that __builtin_popcountll
// becomes when the compiler may not assume the instruction.
template <bool kInstruction>
inline std::uint64_t popcount(std::uint64_t w) {
  if (kInstruction) return static_cast<std::uint64_t>(__builtin_popcountll(w));
  w = w - ((w >> 1) & UINT64_C(0x5555555555555555));
  w = (w & UINT64_C(0x3333333333333333)) + ((w >> 2) & UINT64_C(0x3333333333333333));
  w = (w + (w >> 4)) & UINT64_C(0x0f0f0f0f0f0f0f0f);
  return (w * UINT64_C(0x0101010101010101)) >> 56;
}

// Counts of rows and of deaths held as one word, rows in the low half and
// deaths in the high half, so that one walk over a tree answers both (a
// stratum has fewer than 2^31 rows).
constexpr std::uint64_t kDeathUnit = UINT64_C(1) << 32;
inline std::int64_t rows_of(std::uint64_t packed) {
  return static_cast<std::int64_t>(packed & 0xffffffffu);
}
inline std::int64_t deaths_of(std::uint64_t packed) {
  return static_cast<std::int64_t>(packed >> 32);
}

// The rows and the deaths at 256 positions, as bitmaps of four words each:
// one cache line.
struct alignas(64) bit_block {
  std::uint64_t rows[4];
  std::uint64_t deaths[4];
};
constexpr int kBlockShift = 8;

// Blocks for positions [0, size], the end included.
inline std::size_t blocks_for(std::size_t size) { return (size >> kBlockShift) + 1; }

// The packed rows and deaths of a block in its words below `word` and, of
// word `word`, below bit `bit`.
template <bool kInstruction>
inline std::uint64_t below_in_block(const bit_block& k, int word, int bit) {
  std::uint64_t rows = 0, deaths = 0;
  for (int v = 0; v < word; ++v) {
    rows += popcount<kInstruction>(k.rows[v]);
    deaths += popcount<kInstruction>(k.deaths[v]);
  }
  const std::uint64_t mask = (UINT64_C(1) << bit) - 1;
  rows += popcount<kInstruction>(k.rows[word] & mask);
  deaths += popcount<kInstruction>(k.deaths[word] & mask);
  return rows + (deaths << 32);
}

// A set of positions (rows in score order), those of rows that died marked
// too: bitmaps in blocks of 256 positions with a Fenwick tree over the
// packed counts of the blocks. A stratum of a million rows takes 31 kB of
// tree, so the walks stay in the nearest cache, and each query reads one
// line of the bitmaps, whichever the positions.
template <bool kInstruction>
class position_set {
 public:
  // The set of the positions marked in `bits` (blocks_for(size) of them,
  // owned by the caller), counted once.
  void assign(bit_block* bits, std::size_t size) {
    bits_ = bits;
    blocks_ = blocks_for(size);
    tree_.assign(blocks_ + 1, 0);
    total_ = 0;
    for (std::size_t b = 0; b < blocks_; ++b) {
      const bit_block& k = bits_[b];
      std::uint64_t rows = 0, deaths = 0;
      for (int v = 0; v < 4; ++v) {
        rows += popcount<kInstruction>(k.rows[v]);
        deaths += popcount<kInstruction>(k.deaths[v]);
      }
      const std::uint64_t c = rows + (deaths << 32);
      total_ += c;
      const std::size_t i = b + 1;
      tree_[i] += c;
      const std::size_t up = i + (i & (~i + 1));
      if (up <= blocks_) tree_[up] += tree_[i];
    }
  }

  void add(int pos, bool dead) {
    const std::size_t b = static_cast<std::size_t>(pos) >> kBlockShift;
    const int w = (pos >> 6) & 3;
    const std::uint64_t bit = UINT64_C(1) << (pos & 63);
    bits_[b].rows[w] |= bit;
    if (dead) bits_[b].deaths[w] |= bit;
    const std::uint64_t unit = dead ? 1 + kDeathUnit : 1;
    for (std::size_t i = b + 1; i <= blocks_; i += i & (~i + 1)) tree_[i] += unit;
    total_ += unit;
  }

  // Packed members at positions below `pos`.
  std::uint64_t below(int pos) const {
    std::uint64_t sum = 0;
    const std::size_t b = static_cast<std::size_t>(pos) >> kBlockShift;
    for (std::size_t i = b; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum + below_in_block<kInstruction>(bits_[b], (pos >> 6) & 3, pos & 63);
  }

  // Packed members below and in the positions [lo, hi) of a group of tied
  // scores.
  void split(int lo, int hi, std::uint64_t& n_below, std::uint64_t& n_tied) const {
    n_below = below(lo);
    if (hi == lo + 1) {
      const bit_block& k = bits_[static_cast<std::size_t>(lo) >> kBlockShift];
      const int w = (lo >> 6) & 3, bit = lo & 63;
      n_tied = ((k.rows[w] >> bit) & 1) + (((k.deaths[w] >> bit) & 1) << 32);
    } else {
      n_tied = below(hi) - n_below;
    }
  }

  std::uint64_t total() const { return total_; }

 private:
  bit_block* bits_ = nullptr;
  std::vector<std::uint64_t> tree_;
  std::size_t blocks_ = 0;
  std::uint64_t total_ = 0;
};

// A row as visited: its time, whether it died, and its score as a position
// within the stratum's rows in score order together with the positions
// [lo, hi) of the rows tied with it.
// Whether it died is the sign of the end of its run of ties (never 0), so
// that a visit takes 24 bytes.
struct visit {
  double time;
  int pos;
  int lo;
  int signed_hi;
  // Against every death of its stratum, the deaths with a larger score less
  // those with a smaller one.
  int against_deaths;

  visit() = default;
  visit(double time_, int dead_, int pos_, int lo_, int hi_, int against_)
      : time(time_), pos(pos_), lo(lo_), signed_hi(dead_ ? -hi_ : hi_), against_deaths(against_) {}
  bool dead() const { return signed_hi < 0; }
  int hi() const { return signed_hi < 0 ? -signed_hi : signed_hi; }
};

// A row's sort key and its index.
struct keyed {
  std::uint64_t key;
  int row;
  // In what would be padding, so the sorted rows need no lookup for them:
  // whether the row died (the low bit) and, when the visiting order is
  // made from the score order, its run of one time (twice it, plus that
  // bit: the row's place among the runs' censored and dead rows).
  std::uint32_t place;
  int dead() const { return static_cast<int>(place & 1); }
};

inline int bit_width(std::uint64_t v) {
  int w = 0;
  while (v) {
    ++w;
    v >>= 1;
  }
  return w;
}

// Rows at most that a sort takes by insertion.
constexpr std::size_t kInsertionRows = 24;

// Stable sort of a[0, m) by key(a[i]) on the calling thread, `tmp` of the
// same size for the moves (none needed for kInsertionRows rows or fewer): a
// most-significant-digit radix sort over the range of the keys present,
// each bucket sorted again over its own range, small ones by insertion.
// Keys all equal cost one look.

template <class R, class Key>
void msd_sort(R* a, R* tmp, std::size_t m, const Key& key) {
  if (m < 2) return;
  if (m <= kInsertionRows) {
    for (std::size_t i = 1; i < m; ++i) {
      const R v = a[i];
      const std::uint64_t k = key(v);
      std::size_t j = i;
      for (; j > 0 && key(a[j - 1]) > k; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  std::uint64_t lo = key(a[0]), hi = lo;
  for (std::size_t i = 1; i < m; ++i) {
    const std::uint64_t k = key(a[i]);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  if (lo == hi) return;
  const int width = bit_width(hi - lo);
  const int bits = std::min(width, m < 4096 ? 8 : 12);
  const int shift = width - bits;
  const std::size_t digits = std::size_t(1) << bits;
  // Small digits count on the stack: the buckets of a bucket sort are
  // mostly small, and many.
  std::size_t start_small[257], at_small[256];
  std::vector<std::size_t> start_large, at_large;
  if (bits > 8) {
    start_large.resize(digits + 1);
    at_large.resize(digits);
  }
  std::size_t* start = bits > 8 ? start_large.data() : start_small;
  std::size_t* at = bits > 8 ? at_large.data() : at_small;
  std::fill(start, start + digits + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++start[((key(a[i]) - lo) >> shift) + 1];
  for (std::size_t d = 1; d <= digits; ++d) start[d] += start[d - 1];
  std::copy(start, start + digits, at);
  for (std::size_t i = 0; i < m; ++i) tmp[at[(key(a[i]) - lo) >> shift]++] = a[i];
  std::memcpy(static_cast<void*>(a), tmp, m * sizeof(R));
  if (shift == 0) return;
  for (std::size_t d = 0; d < digits; ++d) {
    const std::size_t size = start[d + 1] - start[d];
    if (size > 1) msd_sort(a + start[d], tmp + start[d], size, key);
  }
}

// Threads and blocks of rows for loops over n rows, at least
// `rows_per_thread` rows a thread.
struct row_blocks {
  int threads;
  int blocks;
  std::size_t size;
  row_blocks(std::size_t n, int wanted, std::size_t rows_per_thread) {
    threads = mirrowfen::sort_threads(n, wanted, rows_per_thread);
    blocks = mirrowfen::sort_blocks(n, threads, rows_per_thread);
    size = (n + blocks - 1) / blocks;
  }
};

// Per block of `rb`, the sum of count(i) over the rows before it (the last
// entry: over all n rows); the blocks are counted on the threads.
template <class T, class Count>
std::vector<T> counts_before_blocks(const row_blocks& rb, std::size_t n, const Count& count) {
  std::vector<T> before(static_cast<std::size_t>(rb.blocks) + 1, 0);
  mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
    const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
    T sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += count(i);
    before[static_cast<std::size_t>(b) + 1] = sum;
  });
  for (int b = 0; b < rb.blocks; ++b) before[b + 1] += before[b];
  return before;
}

// Calls f(lo, hi) over consecutive ranges covering [0, n) on the threads.
template <class F>
void for_ranges(std::size_t n, int threads, std::size_t rows_per_thread, const F& f) {
  const row_blocks rb(n, threads, rows_per_thread);
  mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
    const std::size_t lo = static_cast<std::size_t>(b) * rb.size;
    if (lo < n) f(lo, std::min(n, lo + rb.size));
  });
}

// Stable sort of n records into out[0, n) on up to `threads` threads:
// record k (made by make(k)) is dealt to a bucket by value(k), a double in
// the order of the keys, scaled over the values' range (which spreads
// scores and times far more evenly than the top bits of their keys), block
// by block in order; each bucket is then sorted by key() on the threads. A
// stable sort has one result, whatever the threads. Records are made as
// they are dealt, so no copy of the input is kept.
template <class R, class Make, class Value, class Key>
void bucket_sort(std::size_t n, int threads, std::size_t rows_per_thread, const Make& make,
                 const Value& value, const Key& key, R* out) {
  if (n == 0) return;
  // A block of rows per thread: each block counts its rows in every bucket.
  row_blocks rb(n, threads, rows_per_thread);
  rb.blocks = rb.threads;
  rb.size = (n + rb.blocks - 1) / rb.blocks;
  std::vector<double> block_lo(static_cast<std::size_t>(rb.blocks)),
      block_hi(static_cast<std::size_t>(rb.blocks));
  mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
    const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t k = from; k < to; ++k) {
      const double v = value(k);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    block_lo[b] = lo;
    block_hi[b] = hi;
  });
  const double lo = *std::min_element(block_lo.begin(), block_lo.end());
  const double hi = *std::max_element(block_hi.begin(), block_hi.end());
  const double range = hi - lo;
  if (!(range > 0.0) || !std::isfinite(range)) {
    // One value (or a range no double holds): sorted by key alone.
    for_ranges(n, threads, rows_per_thread, [&](std::size_t a, std::size_t b) {
      for (std::size_t k = a; k < b; ++k) out[k] = make(k);
    });
    if (range != 0.0) {
      std::unique_ptr<R[]> tmp(new R[n]);
      msd_sort(out, tmp.get(), n, key);
    }
    return;
  }
  std::size_t buckets = 256;
  while (buckets < 4096 && buckets * 16 < n) buckets *= 2;
  // A range below about 1e-306 makes the scale infinite and the lowest
  // value's place 0 * Inf, NaN: it goes to the last bucket with the rest
  // (all of them Inf), never through a cast of NaN to an index.
  const double scale = static_cast<double>(buckets) / range;
  auto bucket = [&](std::size_t k) {
    const double at = (value(k) - lo) * scale;
    return at < static_cast<double>(buckets - 1) ? static_cast<std::size_t>(at) : buckets - 1;
  };
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(rb.blocks) * buckets, 0);
  mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
    std::uint32_t* c = counts.data() + static_cast<std::size_t>(b) * buckets;
    const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
    for (std::size_t k = from; k < to; ++k) ++c[bucket(k)];
  });
  std::vector<std::size_t> start(buckets + 1, 0);
  std::size_t at = 0;
  for (std::size_t d = 0; d < buckets; ++d) {
    start[d] = at;
    for (int b = 0; b < rb.blocks; ++b) {
      std::uint32_t& c = counts[static_cast<std::size_t>(b) * buckets + d];
      const std::size_t size = c;
      c = static_cast<std::uint32_t>(at);
      at += size;
    }
  }
  start[buckets] = n;
  mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
    std::uint32_t* c = counts.data() + static_cast<std::size_t>(b) * buckets;
    const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
    for (std::size_t k = from; k < to; ++k) out[c[bucket(k)]++] = make(k);
  });
  // Buckets in runs of about equal rows, a few per thread.
  const std::size_t tasks = static_cast<std::size_t>(4 * rb.threads);
  std::vector<std::size_t> task_first{0};
  for (std::size_t d = 0; d + 1 < buckets; ++d) {
    if (task_first.size() < tasks && start[d + 1] * tasks >= task_first.size() * n) {
      task_first.push_back(d + 1);
    }
  }
  task_first.push_back(buckets);
  const int n_tasks = static_cast<int>(task_first.size()) - 1;
  mirrowfen::run_indexed(n_tasks, std::min(rb.threads, n_tasks), [&](int k, int) {
    std::vector<R> tmp;
    for (std::size_t d = task_first[k]; d < task_first[k + 1]; ++d) {
      const std::size_t size = start[d + 1] - start[d];
      if (size > kInsertionRows && tmp.size() < size) tmp.resize(size);
      if (size > 1) msd_sort(out + start[d], tmp.data(), size, key);
    }
  });
}

// Distinct times of rows not in time order at most.
constexpr std::size_t kFewTimes = std::size_t(1) << 14;

// The distinct (stratum, time) pairs of a set of rows, when there are at
// most kFewTimes of them, numbered in visiting order (strata increasing,
// times decreasing), and a table from each pair to its number: a row finds
// its run of one time without a sort of the rows. -0 and 0 are one time.
class distinct_times {
 public:
  // Collects the pairs of rows [0, n) (codes in `code`, or all 0 when it is
  // null) on the threads, and the number of each row's pair into `id`;
  // false when there are more than kFewTimes.
  bool collect(const double* t, const int* code, std::size_t n, int threads,
               std::size_t rows_per_thread, int* id) {
    const row_blocks rb(n, threads, rows_per_thread);
    // Each block numbers its pairs as they come, then the block's numbers
    // are mapped to the pairs' places in visiting order.
    std::vector<std::vector<entry>> found(static_cast<std::size_t>(rb.blocks));
    std::atomic<bool> many(false);
    mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
      const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
      table local;
      for (std::size_t i = from; i < to; ++i) {
        id[i] = local.number(entry{normal(t[i]), code ? code[i] : 0, 0});
        if (local.count > kFewTimes || ((i & 4095) == 0 && many.load(std::memory_order_relaxed))) {
          many.store(true);
          return;
        }
      }
      found[static_cast<std::size_t>(b)] = local.entries();
    });
    if (many.load()) return false;
    table all;
    for (const auto& part : found)
      for (const entry& e : part) all.number(e);
    if (all.count > kFewTimes) return false;
    entries_ = all.entries();
    std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
      return a.code != b.code ? a.code < b.code : a.time > b.time;
    });
    table lookup;
    lookup.keep_ids = true;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      entries_[k].id = static_cast<int>(k);
      lookup.number(entries_[k]);
    }
    mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
      std::vector<int> to_place(found[static_cast<std::size_t>(b)].size());
      for (const entry& e : found[static_cast<std::size_t>(b)])
        to_place[static_cast<std::size_t>(e.id)] = lookup.find(e.time, e.code);
      const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
      for (std::size_t i = from; i < to; ++i) id[i] = to_place[static_cast<std::size_t>(id[i])];
    });
    return true;
  }

  std::size_t size() const { return entries_.size(); }

  std::vector<double> times() const {
    std::vector<double> out(entries_.size());
    for (std::size_t k = 0; k < entries_.size(); ++k) out[k] = entries_[k].time;
    return out;
  }

 private:
  struct entry {
    double time;
    int code;
    int id;
  };

  static double normal(double v) { return v == 0.0 ? 0.0 : v; }

  // Open addressing over a power of two of slots, at most half full.
  struct table {
    std::vector<entry> slots;
    std::vector<char> used;
    std::size_t count = 0;
    bool keep_ids = false;

    static std::size_t hash(double time, int code, std::size_t mask) {
      std::uint64_t u;
      std::memcpy(&u, &time, sizeof u);
      // A full mix: times as doubles often differ in their top bits only.
      u ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) << 7;
      u = (u ^ (u >> 33)) * UINT64_C(0xff51afd7ed558ccd);
      u = (u ^ (u >> 33)) * UINT64_C(0xc4ceb9fe1a85ec53);
      return static_cast<std::size_t>(u ^ (u >> 33)) & mask;
    }

    // The number of `e`: its own when it is new (then the count of those
    // before it, unless it has one), else that of its equal.
    int number(const entry& e) {
      if (2 * (count + 1) > slots.size()) grow();
      const std::size_t mask = slots.size() - 1;
      for (std::size_t h = hash(e.time, e.code, mask);; h = (h + 1) & mask) {
        if (!used[h]) {
          used[h] = 1;
          slots[h] = e;
          if (!keep_ids) slots[h].id = static_cast<int>(count);
          ++count;
          return slots[h].id;
        }
        if (slots[h].time == e.time && slots[h].code == e.code) return slots[h].id;
      }
    }

    int find(double time, int code) const {
      const std::size_t mask = slots.size() - 1;
      for (std::size_t h = hash(time, code, mask);; h = (h + 1) & mask) {
        if (slots[h].time == time && slots[h].code == code) return slots[h].id;
      }
    }

    void grow() {
      std::vector<entry> old = entries();
      const std::size_t size = std::max<std::size_t>(64, 2 * slots.size());
      slots.assign(size, entry{0.0, 0, 0});
      used.assign(size, 0);
      count = 0;
      const bool keep = keep_ids;
      keep_ids = true;
      for (const entry& e : old) number(e);
      keep_ids = keep;
    }

    std::vector<entry> entries() const {
      std::vector<entry> out;
      out.reserve(count);
      for (std::size_t h = 0; h < slots.size(); ++h)
        if (used[h]) out.push_back(slots[h]);
      return out;
    }
  };

  std::vector<entry> entries_;
};

__extension__ typedef __int128 wide;

// What the sweep of a chunk of rows gives: its pair counts (concordant,
// discordant, tied in score, tied in time, tied in both), the sums over its
// rows of the squares and the product of each row's influence counts
// (concordant minus discordant, and all comparable pairs, over the deaths
// the row was at risk for and its own), the rows' steps of the Cox
// variance's sum of squares, and that sum at the end of each of its times
// with deaths. All integers, exact, so that they add up the same whatever
// the cut.
struct alignas(64) chunk_result {
  std::int64_t count[5] = {0, 0, 0, 0, 0};
  wide cc = 0, cx = 0, xx = 0;
  wide z2 = 0;
  // Per time with deaths: the sum of squares at its end, its deaths and the
  // rows of the stratum up to its end.
  struct death_time {
    wide z2;
    std::size_t deaths, end;
  };
  std::vector<death_time> groups;
};

// Rows [from, to) of one stratum (sorted by decreasing time, censored before
// events at equal times, then by increasing score), a chunk that starts at a
// change of time, with `before` the rows and deaths of the chunks before it
// and `all_deaths` the stratum's deaths: the pair counts of survival's
// concordance (a pair is concordant when the row that dies first has the
// larger score) and the rest of its chunk_result.
//
// One query of the rows entered so far serves each row. A row's deaths are
// those of the stratum less those entered before it (for a death, less the
// others at its time too). At a time with deaths, the deaths are entered in
// score order, so the ones of the group entered before a death lie below it
// or in its run of tied scores, and the ones after it above or in that run:
// the counts at the start of the group follow from the ones at its entry.
template <bool kInstruction>
inline void concordance_chunk(const visit* rows, std::size_t from, std::size_t to,
                              std::int64_t all_deaths, position_set<kInstruction>& now,
                              chunk_result& out) {
  // Kept in locals: the results of the chunks side by side share cache lines.
  std::int64_t count[5] = {0, 0, 0, 0, 0};
  wide cc = 0, cx = 0, xx = 0, z2_sum = 0;
  auto query = [&](const visit& row, std::uint64_t& n_below, std::uint64_t& n_tied) {
    now.split(row.lo, row.hi(), n_below, n_tied);
  };
  // A row's influence counts, with those against every death of the
  // stratum, into the sums.
  auto finish_row = [&](const visit& row, std::int64_t cmd, std::int64_t comparable) {
    cmd += row.against_deaths;
    comparable += all_deaths;
    cc += static_cast<wide>(cmd) * cmd;
    cx += static_cast<wide>(cmd) * comparable;
    xx += static_cast<wide>(comparable) * comparable;
  };
  auto z2 = [](std::int64_t above, std::int64_t below, std::int64_t tied) {
    const wide a = above, b = below, t = tied;
    return a * (1 + 2 * (b + t)) + b * (1 + 2 * (a + t)) + (a - b) * (a - b);
  };
  for (std::size_t i = from; i < to;) {
    const std::uint64_t total = now.total();
    if (!rows[i].dead()) {
      const visit& row = rows[i];
      std::uint64_t below, tied;
      query(row, below, tied);
      const std::int64_t d_below = deaths_of(below), d_tied = deaths_of(tied);
      const std::int64_t d_above = deaths_of(total) - d_below - d_tied;
      finish_row(row, -(d_above - d_below), -deaths_of(total));
      const std::int64_t r_below = rows_of(below), r_tied = rows_of(tied);
      z2_sum += z2(rows_of(total) - r_below - r_tied, r_below, r_tied);
      now.add(row.pos, false);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < to && rows[j].time == rows[i].time) ++j;
    const std::int64_t rows_at_start = rows_of(total), deaths_at_start = deaths_of(total);
    const std::int64_t group = static_cast<std::int64_t>(j - i);
    std::size_t run_first = i, run_end = i;
    for (std::size_t k = i; k < j; ++k) {
      const visit& row = rows[k];
      if (k == run_end) {
        run_first = k;
        run_end = k + 1;
        while (run_end < j && rows[run_end].lo == row.lo) ++run_end;
      }
      std::uint64_t below, tied;
      query(row, below, tied);
      // The group's deaths entered before this one: below it, or tied.
      const std::int64_t g_below = static_cast<std::int64_t>(run_first - i);
      const std::int64_t g_tied = static_cast<std::int64_t>(k - run_first);
      // Against the rows at risk before the group.
      const std::int64_t r_below = rows_of(below) - g_below, r_tied = rows_of(tied) - g_tied;
      const std::int64_t r_above = rows_at_start - r_below - r_tied;
      count[0] += r_below;
      count[1] += r_above;
      count[2] += r_tied;
      count[3] += static_cast<std::int64_t>(k - i);
      count[4] += g_tied;
      // Deaths it was not at risk for: those entered before the group and
      // the whole group, itself included; the group's later deaths lie in
      // its run or above.
      const std::int64_t d_below = deaths_of(below);
      const std::int64_t d_tied = deaths_of(tied) + static_cast<std::int64_t>(run_end - k);
      const std::int64_t d_total = deaths_at_start + group;
      finish_row(row, (r_below - r_above) - ((d_total - d_below - d_tied) - d_below),
                 rows_at_start - d_total);
      // The risk set as it grows by this row.
      const std::int64_t a_below = rows_of(below), a_tied = rows_of(tied);
      const std::int64_t a_total = rows_at_start + static_cast<std::int64_t>(k - i);
      z2_sum += z2(a_total - a_below - a_tied, a_below, a_tied);
      now.add(row.pos, true);
    }
    out.groups.push_back({z2_sum, j - i, j});
    i = j;
  }
  for (int k = 0; k < 5; ++k) out.count[k] = count[k];
  out.cc = cc;
  out.cx = cx;
  out.xx = xx;
  out.z2 = z2_sum;
}

// One chunk's sweep from the positions marked in `bits`, everything inlined
// into one function: on x86-64 a copy compiled for the popcount instruction
// (the counts in the bitmaps cost several times more without it) serves the
// processors that have it, which the compiler may not assume.
__attribute__((flatten)) void sweep_chunk_portable(const visit* rows, std::size_t from,
                                                   std::size_t to, std::size_t m,
                                                   std::int64_t all_deaths, bit_block* bits,
                                                   chunk_result& out) {
  position_set<false> now;
  now.assign(bits, m);
  concordance_chunk(rows, from, to, all_deaths, now, out);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"), flatten)) void sweep_chunk_popcnt(
    const visit* rows, std::size_t from, std::size_t to, std::size_t m,
    std::int64_t all_deaths, bit_block* bits, chunk_result& out) {
  position_set<true> now;
  now.assign(bits, m);
  concordance_chunk(rows, from, to, all_deaths, now, out);
}

bool has_popcnt() {
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}
#endif

void sweep_chunk(const visit* rows, std::size_t from, std::size_t to, std::size_t m,
                 std::int64_t all_deaths, bit_block* bits, chunk_result& out) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (has_popcnt()) return sweep_chunk_popcnt(rows, from, to, m, all_deaths, bits, out);
#endif
  sweep_chunk_portable(rows, from, to, m, all_deaths, bits, out);
}

// One stratum of m rows in visiting order: its counts (added to `count`),
// the sums of its rows' influence counts (added to `sums`) and the Cox
// variance term (added to cox_var). The rows are cut into chunks at changes
// of time, swept side by side, each from the rows of the chunks before it,
// frozen; every count and sum is an exact integer, and the Cox variance's
// terms are added in visiting order afterwards, so the result has the same
// bits for any cut and any number of threads.
void concordance_stratum(const visit* rows, std::size_t m, std::int64_t deaths, int threads,
                         std::size_t chunk_rows, std::int64_t* count, wide* sums,
                         double& cox_var) {
  std::vector<std::size_t> bounds{0};
  // A few chunks per thread, so that a thread the machine holds back leaves
  // its later chunks to the others; each chunk costs bitmaps of the
  // stratum's positions (two bits a row) to build.
  const std::size_t wanted =
      threads > 1 ? std::min<std::size_t>(static_cast<std::size_t>(3) * threads, m / chunk_rows) : 1;
  const std::size_t target = wanted > 1 ? (m + wanted - 1) / wanted : m;
  while (bounds.back() < m) {
    std::size_t next = std::min(m, bounds.back() + target);
    while (next < m && rows[next].time == rows[next - 1].time) ++next;
    bounds.push_back(next);
  }
  const int chunks = static_cast<int>(bounds.size()) - 1;
  const std::size_t blocks = blocks_for(m);
  const int sweep_threads = std::max(1, std::min(threads, chunks));

  // The rows of each chunk, then in their place those of all chunks before
  // it: what each chunk's sweep starts from.
  huge_ptr<bit_block> start_bits =
      huge_array<bit_block>(static_cast<std::size_t>(chunks) * blocks);
  mirrowfen::run_indexed(chunks, sweep_threads, [&](int c, int) {
    bit_block* a = start_bits.get() + static_cast<std::size_t>(c) * blocks;
    std::memset(static_cast<void*>(a), 0, blocks * sizeof(bit_block));
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
      const int pos = rows[i].pos;
      const std::uint64_t bit = UINT64_C(1) << (pos & 63);
      bit_block& k = a[static_cast<std::size_t>(pos) >> kBlockShift];
      k.rows[(pos >> 6) & 3] |= bit;
      if (rows[i].dead()) k.deaths[(pos >> 6) & 3] |= bit;
    }
  });
  // Blocks in ranges, each through the chunks in order.
  const int block_tasks =
      std::max(1, std::min<int>(sweep_threads * 4, static_cast<int>(blocks / 128)));
  const std::size_t per_task = (blocks + block_tasks - 1) / block_tasks;
  mirrowfen::run_indexed(block_tasks, std::min(sweep_threads, block_tasks), [&](int k, int) {
    const std::size_t lo = k * per_task, hi = std::min(blocks, lo + per_task);
    for (std::size_t b = lo; b < hi; ++b) {
      bit_block acc{};
      for (int c = 0; c < chunks; ++c) {
        bit_block& own = start_bits[static_cast<std::size_t>(c) * blocks + b];
        const bit_block mine = own;
        own = acc;
        for (int v = 0; v < 4; ++v) {
          acc.rows[v] |= mine.rows[v];
          acc.deaths[v] |= mine.deaths[v];
        }
      }
    }
  });

  std::vector<chunk_result> result(static_cast<std::size_t>(chunks));
  mirrowfen::run_indexed(chunks, sweep_threads, [&](int c, int) {
    sweep_chunk(rows, bounds[c], bounds[c + 1], m, deaths,
                start_bits.get() + static_cast<std::size_t>(c) * blocks, result[c]);
  });
  std::int64_t stratum_count[5] = {0, 0, 0, 0, 0};
  for (const chunk_result& r : result) {
    for (int k = 0; k < 5; ++k) stratum_count[k] += r.count[k];
    sums[0] += r.cc;
    sums[1] += r.cx;
    sums[2] += r.xx;
  }
  stratum_count[3] -= stratum_count[4];
  for (int k = 0; k < 5; ++k) count[k] += stratum_count[k];

  // The Cox variance: at each time with deaths, their number times the sum
  // of squares over the risk set (its rows and those deaths), over its size.
  wide z2_before = 0;
  for (int c = 0; c < chunks; ++c) {
    for (const chunk_result::death_time& g : result[c].groups) {
      const double z2 = static_cast<double>(z2_before + g.z2);
      cox_var += static_cast<double>(g.deaths) * z2 / static_cast<double>(g.end);
    }
    z2_before += result[c].z2;
  }
}

// Rows [0, n) cut into runs of equal `same` neighbours, each run handled by
// `f(first, end)` in the block where it starts; on the threads.
template <class Same, class F>
void for_each_run(std::size_t n, int threads, std::size_t rows_per_thread, const Same& same,
                  const F& f) {
  for_ranges(n, threads, rows_per_thread, [&](std::size_t a, std::size_t b) {
    std::size_t k = a;
    while (k < b && k > 0 && same(k - 1, k)) ++k;
    while (k < b) {
      std::size_t end = k + 1;
      while (end < n && same(end - 1, end)) ++end;
      f(k, end);
      k = end;
    }
  });
}

}  // namespace

// Harrell's concordance of a Cox risk score with right-censored times, as
// survival's concordance() computes it for coxph fits (unit weights, one time
// weight per event): counts per stratum, the infinitesimal-jackknife variance
// and the variance under the Cox model. With an empty `status`, `time` holds
// the times and then the statuses. Memory: 44 bytes a row besides the
// inputs, 60 when the rows have more distinct times than half their number
// and do not come by stratum and decreasing time, and the sweep's bitmaps
// (two bits a row for each of up to three chunks per thread); blocks of a
// megabyte or more are kept for the next call, up to 256 MB. The sorts and
// the sweeps run on up to `threads` threads, with the same result for any
// number of them; `chunk_rows` (the fewest rows of a chunk of the sweep) and
// `rows_per_thread` (of the sorts) let small inputs test the cuts. With
// `check`, the inputs are checked in the first pass over them, and a fault
// returns list(fault = ) instead: 3 when a time is not finite and
// `merge_tolerance` is 0 or more, else concordance_input_fault()'s code.
// [[Rcpp::export]]
Rcpp::List concordance_pass(Rcpp::NumericVector time, Rcpp::NumericVector status,
                            Rcpp::NumericVector score, Rcpp::IntegerVector stratum,
                            int n_strata, int threads = 1, int chunk_rows = 16384,
                            int rows_per_thread = 32768, double merge_tolerance = -1.0,
                            bool check = false) {
  // No `status`: `time` holds the times and then the statuses (the two
  // columns of a response matrix, read in place).
  const std::size_t n = score.size();
  const bool columns = status.size() == 0;
  if (static_cast<std::size_t>(time.size()) != (columns ? 2 * n : n) ||
      (!columns && static_cast<std::size_t>(status.size()) != n) ||
      (stratum.size() != 0 && static_cast<std::size_t>(stratum.size()) != n)) {
    Rcpp::stop("`time`, `status`, `score` and `stratum` must have the same length");
  }
  if (n >= (std::size_t(1) << 31)) Rcpp::stop("the concordance takes fewer than 2^31 rows");
  threads = std::max(1, threads);
  if (chunk_rows < 1 || rows_per_thread < 1)
    Rcpp::stop("`chunk_rows` and `rows_per_thread` must be at least 1");
  const std::size_t sort_rows = static_cast<std::size_t>(rows_per_thread);
  const double* t = time.begin();
  const double* s = columns ? time.begin() + n : status.begin();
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
  const bool stratified = n_strata > 1;

  auto code_of = [&](std::size_t row) { return stratified ? given_stratum[row] - 1 : 0; };

  // The visiting order: stratum, decreasing time, censored first, increasing
  // score (position). Rows that already come by stratum and decreasing time
  // (as a pass over a stream reads them) keep their order; others are
  // sorted stably by stratum and decreasing time. Each run of one time is
  // then sorted by status and position.
  std::atomic<bool> out_of_order(false);
  std::atomic<bool> not_finite(false), missing(false), not_zero_one(false);
  for_ranges(n, threads, sort_rows, [&](std::size_t a, std::size_t b) {
    bool in_order = true;
    if (check) {
      // The inputs' checks in the same pass, over every row.
      bool f = false, m = false, z = false;
      for (std::size_t i = a; i < b; ++i) {
        f = f || !std::isfinite(t[i]);
        m = m || std::isnan(t[i]) || std::isnan(s[i]) || std::isnan(x[i]);
        z = z || (s[i] != 0.0 && s[i] != 1.0);
        if (i > 0) {
          const int gi = code_of(i), gp = code_of(i - 1);
          in_order = in_order && (gi > gp || (gi == gp && !(t[i] > t[i - 1])));
        }
      }
      if (f) not_finite.store(true);
      if (m) missing.store(true);
      if (z) not_zero_one.store(true);
    } else {
      for (std::size_t i = std::max<std::size_t>(a, 1); i < b && in_order; ++i) {
        const int gi = code_of(i), gp = code_of(i - 1);
        in_order = gi > gp || (gi == gp && !(t[i] > t[i - 1]));
      }
    }
    if (!in_order) out_of_order.store(true);
  });
  if (check) {
    // What concordance_input_fault() says, after a time that is not finite.
    const int fault = not_finite.load() && merge_tolerance >= 0.0 ? 3
                      : missing.load()                           ? 1
                      : not_zero_one.load()                      ? 2
                                                                 : 0;
    if (fault) return Rcpp::List::create(Rcpp::Named("fault") = fault);
  }
  const bool in_time_order = !out_of_order.load();
  // The visiting order straight from the score order when the runs of one
  // time are few enough (at least two rows a run for each block of the
  // score order): each row goes to the next place of its time's censored
  // or dead rows, block by block of the score order, so each run comes out
  // censored first and by score, with no sort by time of the rows that come
  // in time order and no sort of the runs. Many runs, each of a few rows:
  // the rows are sorted by time and each run by status and score.
  // Each row's run of one time (by stratum, then decreasing time) when
  // they are few enough, and each run's time. Rows in time order: runs
  // start where the time or the stratum changes. Others: the distinct times
  // are collected and sorted, when there are at most kFewTimes of them, and
  // each row finds its own; with more, the rows are sorted by time.
  mirrowfen::index_buffer order;
  huge_ptr<int> run_of;
  std::vector<double> run_time;
  std::size_t n_runs = n;
  const row_blocks vb(n, threads, sort_rows);
  if (n > 0 && !in_time_order) {
    distinct_times distinct;
    run_of = huge_array<int>(n);
    if (distinct.collect(t, stratified ? given_stratum : nullptr, n, threads, sort_rows,
                         run_of.get()) &&
        2 * distinct.size() <= n) {
      n_runs = distinct.size();
      run_time = distinct.times();
    } else {
      run_of.reset();
      order = mirrowfen::sorted_rows(t, stratified ? given_stratum : nullptr, n, threads,
                                     sort_rows);
    }
  }
  if (n > 0 && !run_of && (in_time_order || order)) {
    auto row_at = [&](std::size_t i) -> std::size_t {
      return in_time_order ? i : static_cast<std::size_t>(order[i]);
    };
    auto starts_run = [&](std::size_t i) {
      if (i == 0) return true;
      const std::size_t a = row_at(i), b = row_at(i - 1);
      return !(t[a] == t[b]) || code_of(a) != code_of(b);
    };
    const std::vector<std::size_t> block_runs = counts_before_blocks<std::size_t>(
        vb, n, [&](std::size_t i) -> std::size_t { return starts_run(i); });
    n_runs = block_runs[static_cast<std::size_t>(vb.blocks)];
    if (2 * n_runs <= n) {
      run_of = huge_array<int>(n);
      run_time.resize(n_runs);
      mirrowfen::run_indexed(vb.blocks, vb.threads, [&](int b, int) {
        const std::size_t from = b * vb.size, to = std::min(n, from + vb.size);
        std::size_t id = block_runs[b] - 1;
        for (std::size_t i = from; i < to; ++i) {
          const std::size_t r = row_at(i);
          if (starts_run(i)) run_time[++id] = t[r];
          run_of[r] = static_cast<int>(id);
        }
      });
    }
  }
  // Blocks of the score order for the places: at least two rows a run in
  // each.
  const std::size_t score_blocks =
      n_runs ? std::max<std::size_t>(1, std::min<std::size_t>(
                                            static_cast<std::size_t>(vb.threads), n / (2 * n_runs)))
             : 1;
  const bool fused = static_cast<bool>(run_of);
  if (fused) order.reset();

  // Rows in score order within strata: each row's position there, and the
  // positions of the rows tied with it.
  huge_ptr<keyed> by_score = huge_array<keyed>(std::max<std::size_t>(n, 1));
  bucket_sort(n, threads, sort_rows,
              [&](std::size_t i) {
                const std::uint32_t dead = s[i] != 0;
                return keyed{order_key(x[i]), static_cast<int>(i),
                             fused ? 2 * static_cast<std::uint32_t>(run_of[i]) + dead : dead};
              },
              [&](std::size_t i) { return x[i]; }, [](const keyed& r) { return r.key; },
              by_score.get());

  // Where each stratum starts in score order, and its code.
  std::vector<std::size_t> stratum_first{0};
  std::vector<int> stratum_code{0};
  if (stratified) {
    std::vector<std::size_t> start(static_cast<std::size_t>(n_strata) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++start[given_stratum[i]];
    for (int k = 0; k < n_strata; ++k) start[k + 1] += start[k];
    std::vector<std::size_t> at(start.begin(), start.end() - 1);
    huge_ptr<keyed> scratch = huge_array<keyed>(n);
    for (std::size_t k = 0; k < n; ++k) scratch[at[code_of(by_score[k].row)]++] = by_score[k];
    by_score.swap(scratch);
    stratum_first.clear();
    stratum_code.clear();
    for (int k = 0; k < n_strata; ++k) {
      if (start[k + 1] > start[k]) {
        stratum_first.push_back(start[k]);
        stratum_code.push_back(k);
      }
    }
  }
  stratum_first.push_back(n);
  const std::size_t present = stratum_code.size();
  // The stratum of position k (in score or visiting order: both go stratum
  // by stratum, in the same numbers).
  auto first_of = [&](std::size_t k) {
    return stratified ? *(std::upper_bound(stratum_first.begin(), stratum_first.end(), k) - 1)
                      : std::size_t(0);
  };
  // The deaths of each stratum, and those before each block of rows in
  // score order, for each row's pairs against every death of its stratum.
  std::vector<std::int64_t> stratum_deaths(present, 0), deaths_before_stratum(present, 0);
  {
    std::vector<std::int64_t> by_code(static_cast<std::size_t>(n_strata), 0);
    if (stratified) {
      for (std::size_t i = 0; i < n; ++i) by_code[code_of(i)] += s[i] != 0;
    } else if (n > 0) {
      by_code[0] = counts_before_blocks<std::int64_t>(
          vb, n, [&](std::size_t i) -> std::int64_t { return s[i] != 0; })[vb.blocks];
    }
    std::int64_t sum = 0;
    for (std::size_t g = 0; g < present; ++g) {
      stratum_deaths[g] = by_code[stratum_code[g]];
      deaths_before_stratum[g] = sum;
      sum += stratum_deaths[g];
    }
  }
  auto slot_of = [&](std::size_t k) {
    return static_cast<std::size_t>(
        std::upper_bound(stratum_first.begin(), stratum_first.end(), k) -
        stratum_first.begin() - 1);
  };
  auto same_score = [&](std::size_t i, std::size_t j) {
    return by_score[i].key == by_score[j].key && first_of(i) == first_of(j);
  };
  auto dead_at = [&](std::size_t k) -> std::int64_t { return by_score[k].dead(); };
  // The run of tied scores that starts at k, with `deaths` deaths before it
  // in the score order: where it ends, its deaths, its rows' span within
  // their stratum and the deaths of the stratum that are not tied with it,
  // less twice those below it.
  struct score_run {
    std::size_t end, first;
    std::int64_t tied;
    int lo, hi, against;
  };
  auto run_at = [&](std::size_t k, std::int64_t deaths) {
    score_run run;
    run.end = k + 1;
    while (run.end < n && same_score(run.end - 1, run.end)) ++run.end;
    run.tied = 0;
    for (std::size_t i = k; i < run.end; ++i) run.tied += dead_at(i);
    const std::size_t g = slot_of(k);
    run.first = stratum_first[g];
    const std::int64_t below = deaths - deaths_before_stratum[g];
    run.against = static_cast<int>((stratum_deaths[g] - below - run.tied) - below);
    run.lo = static_cast<int>(k - run.first);
    run.hi = static_cast<int>(run.end - run.first);
    return run;
  };
  huge_ptr<visit> rows_buffer = huge_array<visit>(std::max<std::size_t>(n, 1));
  visit* rows = rows_buffer.get();
  if (fused) {
    // Blocks of the score order, each starting a run of tied scores.
    std::vector<std::size_t> score_start(score_blocks + 1, n);
    const std::size_t per_block = (n + score_blocks - 1) / score_blocks;
    for (std::size_t b = 0; b < score_blocks; ++b) {
      std::size_t k = std::min(n, b * per_block);
      while (k < n && k > 0 && same_score(k - 1, k)) ++k;
      score_start[b] = k;
    }
    // Rows of each block in each run's censored (2q) and dead (2q + 1)
    // places, then where the block's rows of each go.
    const std::size_t places = 2 * n_runs;
    huge_ptr<std::uint32_t> at = huge_array<std::uint32_t>(score_blocks * places);
    std::vector<std::int64_t> deaths_before(score_blocks + 1, 0);
    mirrowfen::run_indexed(static_cast<int>(score_blocks), vb.threads, [&](int b, int) {
      std::uint32_t* c = at.get() + b * places;
      std::fill(c, c + places, 0);
      std::int64_t d = 0;
      for (std::size_t k = score_start[b]; k < score_start[b + 1]; ++k) {
        const keyed& e = by_score[k];
        ++c[e.place];
        d += e.dead();
      }
      deaths_before[b + 1] = d;
    });
    for (std::size_t b = 0; b < score_blocks; ++b) deaths_before[b + 1] += deaths_before[b];
    // Places in visiting order: each run's censored rows, then its dead.
    std::size_t next_place = 0;
    for (std::size_t q = 0; q < places; ++q) {
      for (std::size_t b = 0; b < score_blocks; ++b) {
        std::uint32_t& c = at[b * places + q];
        const std::size_t size = c;
        c = static_cast<std::uint32_t>(next_place);
        next_place += size;
      }
    }
    mirrowfen::run_indexed(static_cast<int>(score_blocks), vb.threads, [&](int b, int) {
      std::uint32_t* c = at.get() + b * places;
      std::int64_t deaths = deaths_before[b];
      std::size_t k = score_start[b];
      while (k < score_start[b + 1]) {
        const score_run run = run_at(k, deaths);
        for (std::size_t i = k; i < run.end; ++i) {
          const keyed& e = by_score[i];
          rows[c[e.place]++] = visit{run_time[e.place >> 1], e.dead(),
                                     static_cast<int>(i - run.first), run.lo, run.hi,
                                     run.against};
        }
        deaths += run.tied;
        k = run.end;
      }
    });
    by_score.reset();
    run_of.reset();
  } else {
    // Each row's position and run of tied scores, by row: straight into its
    // visit when the rows keep their order.
    struct rank_span {
      int pos, lo, hi, against_deaths;
    };
    huge_ptr<rank_span> rank;
    if (!in_time_order) rank = huge_array<rank_span>(std::max<std::size_t>(n, 1));
    const row_blocks rb(n, threads, sort_rows);
    const std::vector<std::int64_t> block_deaths =
        counts_before_blocks<std::int64_t>(rb, n, dead_at);

    // Runs of tied scores, each taken in the block where it starts.
    mirrowfen::run_indexed(rb.blocks, rb.threads, [&](int b, int) {
      const std::size_t from = b * rb.size, to = std::min(n, from + rb.size);
      std::int64_t deaths = block_deaths[b];
      std::size_t k = from;
      for (; k < to && k > 0 && same_score(k - 1, k); ++k) deaths += dead_at(k);
      while (k < to) {
        const score_run run = run_at(k, deaths);
        for (std::size_t i = k; i < run.end; ++i) {
          const int r = by_score[i].row;
          const int pos = static_cast<int>(i - run.first);
          if (in_time_order) {
            rows[r] = visit{0.0, by_score[i].dead(), pos, run.lo, run.hi, run.against};
          } else {
            rank[r] = rank_span{pos, run.lo, run.hi, run.against};
          }
        }
        deaths += run.tied;
        k = run.end;
      }
    });
    by_score.reset();

    if (in_time_order) {
      // The times read in order rather than row by row above.
      for_ranges(n, threads, sort_rows, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) rows[i].time = t[i];
      });
    } else {
      // Gathered in the visiting order by stratum and decreasing time.
      for_ranges(n, threads, sort_rows, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) {
          const std::size_t r = static_cast<std::size_t>(order[i]);
          rows[i] = visit(t[r], s[r] != 0, rank[r].pos, rank[r].lo, rank[r].hi,
                          rank[r].against_deaths);
        }
      });
    }
    rank.reset();

    for_each_run(
        n, threads, sort_rows,
        [&](std::size_t i, std::size_t j) {
          return rows[i].time == rows[j].time && first_of(i) == first_of(j);
        },
        [&](std::size_t k, std::size_t end) {
          if (end - k < 2) return;
          const auto key = [](const visit& r) {
            return (static_cast<std::uint64_t>(r.dead()) << 32) | static_cast<std::uint32_t>(r.pos);
          };
          bool sorted = true;
          for (std::size_t i = k + 1; i < end && sorted; ++i) sorted = key(rows[i - 1]) < key(rows[i]);
          if (sorted) return;
          std::vector<visit> tmp(end - k > kInsertionRows ? end - k : 0);
          msd_sort(rows + k, tmp.data(), end - k, key);
        });
  }

  // Near-equal times merged as survival::aeqSurv() merges them, over the
  // rows in visiting order, so with no sort of their own (one stratum: the
  // merge runs over all rows). The rows of a group that merged several times
  // are put back in order by status and score, as the sorts would have left
  // them.
  if (merge_tolerance >= 0.0 && n_strata == 1 && n > 1) {
    std::vector<double> distinct, cut;
    if (fused) {
      // The runs' times, increasing: no pass over the rows.
      distinct.assign(run_time.rbegin(), run_time.rend());
    } else {
      for (std::size_t k = n; k-- > 0;) {
        const double v = rows[k].time;
        if (distinct.empty() || v != distinct.back()) distinct.push_back(v);
      }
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
          std::sort(rows + a, rows + b, [](const visit& i, const visit& j) {
            return i.dead() != j.dead() ? j.dead() : i.pos < j.pos;
          });
        }
        a = b;
      }
    }
  }

  std::vector<std::int64_t> total_count(5 * static_cast<std::size_t>(n_strata), 0);
  wide sums[3] = {0, 0, 0};
  double cox_var = 0.0;

  for (std::size_t g = 0; g < present; ++g) {
    const std::size_t first = stratum_first[g], last = stratum_first[g + 1];
    concordance_stratum(rows + first, last - first, stratum_deaths[g], threads,
                        static_cast<std::size_t>(chunk_rows),
                        total_count.data() + 5 * static_cast<std::size_t>(stratum_code[g]), sums,
                        cox_var);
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
  // Each row's influence on Somers' d is (cmd - d * comparable) / pairs, in
  // its counts of concordant minus discordant and of comparable pairs; the
  // sum of their squares from the exact sums of the counts' squares and
  // product, in extended precision.
  const long double d = static_cast<long double>(concordant - discordant) /
                        static_cast<long double>(concordant + discordant + tied);
  const long double squares = static_cast<long double>(sums[0]) -
                              2.0L * d * static_cast<long double>(sums[1]) +
                              d * d * static_cast<long double>(sums[2]);
  const long double pairs = static_cast<long double>(concordant + discordant + tied);
  // No rows: no influence to sum.
  const double var_d = n == 0 ? 0.0 : static_cast<double>(squares / (pairs * pairs));
  return Rcpp::List::create(
      Rcpp::Named("count") = count,
      Rcpp::Named("concordance") = (somers_d + 1.0) / 2.0,
      Rcpp::Named("var") = var_d / 4.0,
      Rcpp::Named("cvar") = cox_var / (4.0 * n_pair * n_pair));
}

// What is wrong with the inputs of concordance_pass(), in one pass on up to
// `threads` threads: 1 when a time, status or score is missing, 2 when a
// status is not 0 or 1, 0 when nothing is. An empty `status`: `time` holds
// the times and then the statuses.
// [[Rcpp::export]]
int concordance_input_fault(Rcpp::NumericVector time, Rcpp::NumericVector status,
                            Rcpp::NumericVector score, int threads = 1) {
  const R_xlen_t n = score.size();
  const bool columns = status.size() == 0;
  if (time.size() != (columns ? 2 * n : n) || (!columns && status.size() != n)) {
    Rcpp::stop("`time`, `status` and `score` must have the same length");
  }
  const double* t = time.begin();
  const double* s = columns ? time.begin() + n : status.begin();
  const double* x = score.begin();
  std::atomic<bool> missing(false), not_zero_one(false);
  parallel_ranges(static_cast<std::size_t>(n), threads, [&](std::size_t lo, std::size_t hi) {
    bool m = false, z = false;
    for (std::size_t i = lo; i < hi; ++i) {
      m = m || std::isnan(t[i]) || std::isnan(s[i]) || std::isnan(x[i]);
      z = z || (s[i] != 0.0 && s[i] != 1.0);
    }
    if (m) missing.store(true);
    if (z) not_zero_one.store(true);
  });
  return missing.load() ? 1 : not_zero_one.load() ? 2 : 0;
}

// Whether the first n values are all finite, without R's logical copy, on
// up to `threads` threads.
// [[Rcpp::export]]
bool all_finite_head(Rcpp::NumericVector x, double n, int threads = 1) {
  const std::size_t m =
      static_cast<std::size_t>(std::min(static_cast<R_xlen_t>(n), x.size()));
  const double* v = x.begin();
  std::atomic<bool> finite(true);
  parallel_ranges(m, threads, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (!std::isfinite(v[i])) {
        finite.store(false);
        return;
      }
    }
  });
  return finite.load();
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
