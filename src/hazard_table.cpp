#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "parallel_sort.h"

// The per-time table of survival curves and expected counts (see
// cox_hazard_table() in R/survfit.R for its columns). Each distinct time of
// a stratum is a group; the table needs, per group, sums over its rows (of
// weight * risk, and of weight * risk * centred covariate, all rows and the
// events alone), cumulated over the groups of the stratum by decreasing
// time. A group's own sums are taken over its rows in their given order,
// cut by cut of the data's rows, and then added to the running sums of the
// stratum, long double as R's cumsum() keeps them, so the table does not
// drift with the number of rows.
//
// Those group sums are taken in one of two ways with the same bits. With
// few groups (at most `max_hashed`; most data with ties), each row's group
// is found from a table of the distinct times, and each cut of rows is
// read straight through on a thread, all columns at once: no sort and no
// reading of rows out of order. Otherwise the rows are sorted (stratum by
// stratum, decreasing time, rows of equal time in their given order, as R's
// stable order() puts them) and the sums taken in that order, which within
// a group is again the rows' own order. An `order` given by the caller is
// that sort, done already.
//
// Case weights (`weight`, empty for none) enter as survival's agsurv() enters
// them: the risk sums take weight * risk, the counts are weighted, and each
// Efron step carries the mean weight of the tied events. With start times
// (`start`, empty for right-censored rows, and `start_order`, the rows by
// stratum and decreasing start) a row leaves the risk set once the sweep
// reaches its start time, so that it is at risk on (start, stop].
//
// With `step_means`, two more p-column matrices for residuals: xbar_mean, the
// mean over the Efron steps of the risk-set means xbar_k (Breslow: the one
// mean), and xbar_share, sum_k (k / d) xbar_k h_k with h_k the hazard of
// step k (0 for Breslow's).
//
// The rows' risks, the groups' sums and the covariate columns run on up to
// `threads` threads; each sum is one chain in an order fixed by the data, so
// the table has the same bits for any number of them.

namespace {

// 0-based rows from R's 1-based permutation `given` of n rows.
std::vector<int> permutation(const Rcpp::IntegerVector& given, std::size_t n) {
  std::vector<int> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (given[i] < 1 || static_cast<std::size_t>(given[i]) > n) {
      Rcpp::stop("`order` and `start_order` must be permutations of the rows");
    }
    out[i] = given[i] - 1;
  }
  return out;
}

// Groups up to which the rows' groups are looked up rather than sorted.
constexpr std::size_t kHashedGroups = 4096;
// Rows of a cut: the groups' sums are taken cut by cut (see hazard_table()).
constexpr std::size_t kSumRows = 65536;

struct TableInput {
  std::size_t n = 0, p = 0;
  const double* time = nullptr;
  const int* status_int = nullptr;
  const double* status_double = nullptr;
  const double* eta = nullptr;
  std::vector<const double*> column;
  const double* center = nullptr;
  const int* stratum = nullptr;
  const double* weight = nullptr;
  const double* start = nullptr;
  const int* order = nullptr;        // 0-based, or null
  const int* start_order = nullptr;  // 0-based, or null without start times
  bool breslow = false, step_means = false;
  int threads = 1;
  std::size_t max_hashed = kHashedGroups;
  std::size_t cut_rows = kSumRows;

  bool event(std::size_t r) const {
    return status_int != nullptr ? status_int[r] == 1 : status_double[r] == 1.0;
  }
  double case_weight(std::size_t r) const { return weight != nullptr ? weight[r] : 1.0; }
  int code(std::size_t r) const { return stratum != nullptr ? stratum[r] : 1; }
};

// The distinct (stratum, time) pairs seen, each with the first row that has
// it; open addressing, grown as it fills. Gives up (false) beyond `limit`.
class GroupSet {
 public:
  struct Entry {
    std::uint64_t key;
    int stratum;
    int row;  // -1: empty
  };

  explicit GroupSet(std::size_t limit) : limit_(limit) { resize(64); }

  bool add(std::uint64_t key, int stratum, int row) {
    Entry& e = find(key, stratum);
    if (e.row < 0) {
      if (count_ + 1 > limit_) return false;
      e = Entry{key, stratum, row};
      if (++count_ * 2 > entries_.size()) resize(entries_.size() * 2);
    } else if (row < e.row) {
      e.row = row;
    }
    return true;
  }

  // The slot of a pair put in by set_slot(); the pair must be there.
  int slot(std::uint64_t key, int stratum) const {
    return const_cast<GroupSet*>(this)->find(key, stratum).row;
  }
  void set_slot(std::uint64_t key, int stratum, int slot) {
    Entry& e = find(key, stratum);
    e = Entry{key, stratum, slot};
    if (++count_ * 2 > entries_.size()) resize(entries_.size() * 2);
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return count_; }

 private:
  static std::uint64_t hash(std::uint64_t key, int stratum) {
    std::uint64_t h = key ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(stratum)) *
                             UINT64_C(0x9e3779b97f4a7c15));
    h ^= h >> 33;
    h *= UINT64_C(0xff51afd7ed558ccd);
    h ^= h >> 33;
    h *= UINT64_C(0xc4ceb9fe1a85ec53);
    return h ^ (h >> 33);
  }
  Entry& find(std::uint64_t key, int stratum) {
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = hash(key, stratum) & mask;; i = (i + 1) & mask) {
      Entry& e = entries_[i];
      if (e.row < 0 || (e.key == key && e.stratum == stratum)) return e;
    }
  }
  void resize(std::size_t size) {
    std::vector<Entry> old;
    old.swap(entries_);
    entries_.assign(size, Entry{0, 0, -1});
    for (const Entry& e : old)
      if (e.row >= 0) find(e.key, e.stratum) = e;
  }

  std::size_t limit_;
  std::size_t count_ = 0;
  std::vector<Entry> entries_;
};

// Row ranges for the threads: a fixed cut, so that work whose result is
// independent of it can use it freely.
template <class F>
void over_rows(std::size_t n, int threads, const F& f) {
  const int t = std::max(1, threads);
  const std::size_t per = std::max<std::size_t>(65536, (n + 4 * t - 1) / (4 * t));
  const int blocks = static_cast<int>((n + per - 1) / per);
  mirrowfen::run_indexed(blocks, std::min(t, std::max(blocks, 1)), [&](int b, int id) {
    const std::size_t lo = static_cast<std::size_t>(b) * per;
    f(lo, std::min(n, lo + per), id);
  });
}

struct Groups {
  std::size_t count = 0;
  std::vector<int> stratum;     // per slot: strata increasing, times increasing within
  std::vector<double> time;
  std::vector<std::size_t> block_end;  // slot after the last of each stratum block
  // Hashed: slot << 1 | event, per row in data order; weight * risk per row.
  bool hashed = false;
  mirrowfen::index_buffer code;
  std::unique_ptr<double[]> wr;
  // Sorted: the rows in visiting order (by stratum, decreasing time), and
  // per slot the visiting position after its last row; per position,
  // weight * risk and whether the row is an event.
  mirrowfen::index_buffer sorted;
  const int* row = nullptr;
  std::vector<std::size_t> group_end;
  std::unique_ptr<double[]> wr_sorted;
  std::unique_ptr<unsigned char[]> event_sorted;
};

// The groups by lookup; false when there are more than `max_hashed`.
bool hash_groups(const TableInput& in, Groups& g) {
  const std::size_t n = in.n;
  const int t = std::max(1, in.threads);
  std::vector<GroupSet> seen(static_cast<std::size_t>(t), GroupSet(in.max_hashed));
  std::vector<char> overflow(static_cast<std::size_t>(t), 0);
  over_rows(n, t, [&](std::size_t lo, std::size_t hi, int id) {
    GroupSet& set = seen[static_cast<std::size_t>(id)];
    if (overflow[static_cast<std::size_t>(id)]) return;
    for (std::size_t i = lo; i < hi; ++i) {
      if (!set.add(mirrowfen::order_key(in.time[i]), in.code(i), static_cast<int>(i))) {
        overflow[static_cast<std::size_t>(id)] = 1;
        return;
      }
    }
  });
  for (char o : overflow)
    if (o) return false;
  GroupSet all(in.max_hashed);
  for (const GroupSet& set : seen)
    for (const GroupSet::Entry& e : set.entries())
      if (e.row >= 0 && !all.add(e.key, e.stratum, e.row)) return false;
  std::vector<GroupSet::Entry> distinct;
  distinct.reserve(all.size());
  for (const GroupSet::Entry& e : all.entries())
    if (e.row >= 0) distinct.push_back(e);
  std::sort(distinct.begin(), distinct.end(), [](const GroupSet::Entry& a, const GroupSet::Entry& b) {
    return a.stratum != b.stratum ? a.stratum < b.stratum : a.key < b.key;
  });
  const std::size_t count = distinct.size();
  g.count = count;
  g.stratum.resize(count);
  g.time.resize(count);
  GroupSet slots(count);
  for (std::size_t k = 0; k < count; ++k) {
    g.stratum[k] = distinct[k].stratum;
    // The time as the first row with it gives it (-0 or 0).
    g.time[k] = in.time[distinct[k].row];
    slots.set_slot(distinct[k].key, distinct[k].stratum, static_cast<int>(k));
  }
  g.hashed = true;
  g.code = mirrowfen::large_array<int>(n);
  g.wr = mirrowfen::large_array<double>(n);
  int* code = g.code.get();
  double* wr = g.wr.get();
  over_rows(n, t, [&](std::size_t lo, std::size_t hi, int) {
    for (std::size_t i = lo; i < hi; ++i) {
      const int slot = slots.slot(mirrowfen::order_key(in.time[i]), in.code(i));
      code[i] = (slot << 1) | (in.event(i) ? 1 : 0);
      wr[i] = in.case_weight(i) * std::exp(in.eta[i]);
    }
  });
  return true;
}

// The groups by sorting (or from the caller's order).
void sort_groups(const TableInput& in, Groups& g) {
  const std::size_t n = in.n;
  if (in.order == nullptr) {
    // Every thread takes part in the sort of a million rows.
    const std::size_t per_thread = std::max<std::size_t>(
        16384, n / static_cast<std::size_t>(std::max(1, in.threads)));
    g.sorted = mirrowfen::sorted_rows(in.time, in.stratum, n, in.threads, per_thread);
    g.row = g.sorted.get();
  } else {
    g.row = in.order;
  }
  const int* row = g.row;
  g.wr_sorted = mirrowfen::large_array<double>(n);
  g.event_sorted = mirrowfen::large_array<unsigned char>(n);
  double* wr = g.wr_sorted.get();
  unsigned char* ev = g.event_sorted.get();
  over_rows(n, in.threads, [&](std::size_t lo, std::size_t hi, int) {
    for (std::size_t i = lo; i < hi; ++i) {
      const int r = row[i];
      wr[i] = in.case_weight(r) * std::exp(in.eta[r]);
      ev[i] = in.event(r) ? 1 : 0;
    }
  });
  // Groups come by decreasing time within a stratum; slots increase with time.
  std::vector<std::size_t> ends;  // visiting position after each group, as visited
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || in.time[row[i]] != in.time[row[i - 1]] ||
        in.code(row[i]) != in.code(row[i - 1]))
      ends.push_back(i);
  }
  const std::size_t count = ends.size();
  g.count = count;
  g.stratum.resize(count);
  g.time.resize(count);
  g.group_end.resize(count);
  std::size_t first = 0;
  while (first < count) {
    // The groups [first, last) of one stratum, as visited.
    const int code = in.code(row[first == 0 ? 0 : ends[first - 1]]);
    std::size_t last = first;
    while (last < count && in.code(row[last == 0 ? 0 : ends[last - 1]]) == code) ++last;
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t slot = first + (last - 1 - k);
      const std::size_t begin = k == 0 ? 0 : ends[k - 1];
      g.stratum[slot] = code;
      g.time[slot] = in.time[row[begin]];
      g.group_end[slot] = ends[k];
    }
    first = last;
  }
}

// The slots of each stratum: [block_start, block_end) runs of equal stratum.
void stratum_blocks(Groups& g) {
  g.block_end.clear();
  for (std::size_t s = 1; s <= g.count; ++s)
    if (s == g.count || g.stratum[s] != g.stratum[s - 1]) g.block_end.push_back(s);
}

// Where the rows of `start_order` leave the risk set: per slot, the range
// [begin, end) of start_order positions whose rows leave once the sweep has
// reached the slot's time (start >= that time), after those of the later
// times.
struct LeaveRanges {
  std::vector<std::size_t> begin, end;
};

LeaveRanges leave_ranges(const TableInput& in, const Groups& g) {
  LeaveRanges out;
  out.begin.resize(g.count);
  out.end.resize(g.count);
  std::size_t gone = 0, block_start = 0;
  for (std::size_t block_end : g.block_end) {
    const int code = g.stratum[block_start];
    // Both orders hold the strata in the same blocks.
    for (std::size_t slot = block_end; slot-- > block_start;) {
      const double now = g.time[slot];
      out.begin[slot] = gone;
      while (gone < in.n && in.code(in.start_order[gone]) == code &&
             in.start[in.start_order[gone]] >= now)
        ++gone;
      out.end[slot] = gone;
    }
    // Rows that never leave stay behind.
    while (gone < in.n && in.code(in.start_order[gone]) == code) ++gone;
    block_start = block_end;
  }
  return out;
}

}  // namespace

static Rcpp::List hazard_table(TableInput& in) {
  const std::size_t n = in.n, p = in.p;
  const bool counting = in.start != nullptr;
  Groups g;
  if (in.order != nullptr || !hash_groups(in, g)) sort_groups(in, g);
  stratum_blocks(g);
  const std::size_t n_groups = g.count;

  Rcpp::IntegerVector out_stratum(n_groups);
  Rcpp::NumericVector out_time(n_groups), n_risk(n_groups), n_event(n_groups),
      n_censor(n_groups), hazard(n_groups), hazard_death(n_groups), varhaz(n_groups);
  Rcpp::NumericMatrix xbar(n_groups, p);
  double* xbar_out = xbar.begin();
  Rcpp::NumericMatrix xbar_mean(in.step_means ? n_groups : 0, p),
      xbar_share(in.step_means ? n_groups : 0, p);
  double* xbar_mean_out = in.step_means ? xbar_mean.begin() : nullptr;
  double* xbar_share_out = in.step_means ? xbar_share.begin() : nullptr;
  for (std::size_t s = 0; s < n_groups; ++s) {
    out_stratum[s] = g.stratum[s];
    out_time[s] = g.time[s];
  }

  // Rows leaving the risk set, by start time: their weight * risk.
  LeaveRanges leave;
  std::unique_ptr<double[]> wr_leave;
  if (counting) {
    leave = leave_ranges(in, g);
    wr_leave = mirrowfen::large_array<double>(n);
    double* wl = wr_leave.get();
    over_rows(n, in.threads, [&](std::size_t lo, std::size_t hi, int) {
      for (std::size_t k = lo; k < hi; ++k) {
        const int r = in.start_order[k];
        wl[k] = in.case_weight(r) * std::exp(in.eta[r]);
      }
    });
  }

  // Each group's own sums: rows and events (weighted or counted), weight *
  // risk of the rows and of the events, and per column weight * risk *
  // centred covariate of the rows and of the events. A group's sum is taken
  // over the rows of each cut of `cut_rows` rows of the data, in their order,
  // and those sums are added cut after cut: a rule of the data alone, which
  // the rows' sweep of either way keeps. The sums of all rows are doubles
  // (added to long double running sums); with start times, where the
  // running sums also take away the rows that leave, long double, so that a
  // risk set that falls steeply keeps its digits. Those of the events are
  // doubles.
  const bool weighted = in.weight != nullptr;
  const int threads = std::max(1, in.threads);
  std::vector<long double> add_s0(n_groups, 0.0L), add_w;
  std::vector<double> tied(n_groups, 0.0), event_weight, censor_weight;
  std::vector<std::size_t> rows(n_groups, 0), events(n_groups, 0);
  if (weighted) {
    add_w.assign(n_groups, 0.0L);
    event_weight.assign(n_groups, 0.0);
    censor_weight.assign(n_groups, 0.0);
  }
  std::vector<std::vector<long double>> add_x(g.hashed ? p : 0);
  std::vector<std::vector<double>> tie_x(g.hashed ? p : 0);
  // Columns are split among jobs; every column is its own chain of sums,
  // whatever job takes it.
  const std::size_t spare = static_cast<std::size_t>(std::max(threads - 1, 1));
  const std::size_t per_job = p == 0 ? 1 : (p + spare - 1) / spare;
  const std::size_t column_jobs = p == 0 ? 0 : (p + per_job - 1) / per_job;
  std::vector<char> job_missing(std::max<std::size_t>(column_jobs, 1), 0);

  // Hashed: each cut of rows on a thread, all columns at once, into sums of
  // its own; the cuts' sums are then added in the cuts' order, each cut
  // waiting for those before it.
  auto hashed_sums = [&](auto zero) {
    using Acc = decltype(zero);
    const std::size_t cuts = (n + in.cut_rows - 1) / in.cut_rows;
    // Per group: s0, w_all, then per column the rows' sums (Acc); tied,
    // event weight, censor weight, then per column the events' sums (double).
    const std::size_t acc_width = 2 + p, dbl_width = 3 + p;
    std::vector<Acc> total_acc(n_groups * acc_width, zero);
    std::vector<double> total_dbl(n_groups * dbl_width, 0.0);
    std::vector<std::size_t> total_rows(n_groups, 0), total_events(n_groups, 0);
    const int t = std::min<int>(threads, static_cast<int>(std::max<std::size_t>(cuts, 1)));
    struct Own {
      std::vector<Acc> acc;
      std::vector<double> dbl;
      std::vector<std::size_t> rows, events;
    };
    std::vector<Own> own(static_cast<std::size_t>(t));
    std::atomic<std::size_t> merged(0);
    // Set when a cut fails, so that the cuts after it stop waiting for it.
    std::atomic<bool> failed(false);
    std::vector<char> missing_by(static_cast<std::size_t>(t), 0);
    const int* code = g.code.get();
    const double* wr = g.wr.get();
    mirrowfen::run_indexed(static_cast<int>(cuts), t, [&](int cut_index, int id) {
      struct Failure {
        std::atomic<bool>& failed;
        bool done = false;
        ~Failure() {
          if (!done) failed.store(true, std::memory_order_release);
        }
      } failure{failed};
      Own& o = own[static_cast<std::size_t>(id)];
      o.acc.assign(n_groups * acc_width, zero);
      o.dbl.assign(n_groups * dbl_width, 0.0);
      o.rows.assign(n_groups, 0);
      o.events.assign(n_groups, 0);
      const std::size_t cut = static_cast<std::size_t>(cut_index);
      const std::size_t lo = cut * in.cut_rows, hi = std::min(n, lo + in.cut_rows);
      bool missing = false;
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t slot = static_cast<std::size_t>(code[i] >> 1);
        const bool event = (code[i] & 1) != 0;
        const double w_r = wr[i];
        Acc* acc = o.acc.data() + slot * acc_width;
        double* dbl = o.dbl.data() + slot * dbl_width;
        ++o.rows[slot];
        o.events[slot] += event ? 1 : 0;
        acc[0] += w_r;
        // Selects rather than branches: sums of the events start at +0,
        // and adding +0 leaves them as they are.
        dbl[0] += event ? w_r : 0.0;
        if (weighted) {
          const double w = in.weight[i];
          acc[1] += w;
          dbl[1] += event ? w : 0.0;
          dbl[2] += event ? 0.0 : w;
        }
        for (std::size_t c = 0; c < p; ++c) {
          const double v = in.column[c][i];
          missing |= std::isnan(v);
          const double wx = w_r * (v - in.center[c]);
          acc[2 + c] += wx;
          dbl[3 + c] += event ? wx : 0.0;
        }
      }
      missing_by[static_cast<std::size_t>(id)] |= missing ? 1 : 0;
      // Cuts are taken in order, so those before this one are under way.
      while (merged.load(std::memory_order_acquire) != cut) {
        // A cut before this one failed: its error is what the run reports.
        if (failed.load(std::memory_order_acquire)) {
          failure.done = true;
          return;
        }
        std::this_thread::yield();
      }
      for (std::size_t k = 0; k < n_groups * acc_width; ++k) total_acc[k] += o.acc[k];
      for (std::size_t k = 0; k < n_groups * dbl_width; ++k) total_dbl[k] += o.dbl[k];
      for (std::size_t s = 0; s < n_groups; ++s) {
        total_rows[s] += o.rows[s];
        total_events[s] += o.events[s];
      }
      merged.store(cut + 1, std::memory_order_release);
      failure.done = true;
    });
    for (char m : missing_by) job_missing[0] |= m;
    for (std::size_t s = 0; s < n_groups; ++s) {
      const Acc* acc = total_acc.data() + s * acc_width;
      const double* dbl = total_dbl.data() + s * dbl_width;
      rows[s] = total_rows[s];
      events[s] = total_events[s];
      add_s0[s] = acc[0];
      tied[s] = dbl[0];
      if (weighted) {
        add_w[s] = acc[1];
        event_weight[s] = dbl[1];
        censor_weight[s] = dbl[2];
      }
    }
    for (std::size_t c = 0; c < p; ++c) {
      add_x[c].resize(n_groups);
      tie_x[c].resize(n_groups);
      for (std::size_t s = 0; s < n_groups; ++s) {
        add_x[c][s] = total_acc[s * acc_width + 2 + c];
        tie_x[c][s] = total_dbl[s * dbl_width + 3 + c];
      }
    }
  };

  // Sorted: the scalars' sums in one sweep of the rows in visiting order,
  // where a group's rows come in their order.
  auto sorted_scalar_sums = [&](auto zero) {
    using Acc = decltype(zero);
    const double* wr = g.wr_sorted.get();
    const unsigned char* ev = g.event_sorted.get();
    std::size_t i = 0, block_start = 0;
    for (std::size_t block_end : g.block_end) {
      for (std::size_t slot = block_end; slot-- > block_start;) {
        Acc s0 = zero, s0_cut = zero, w_all = zero, w_cut = zero;
        double tie = 0.0, tie_cut = 0.0, ew = 0.0, ew_cut = 0.0, cw = 0.0, cw_cut = 0.0;
        std::size_t cut = i < g.group_end[slot] ? static_cast<std::size_t>(g.row[i]) / in.cut_rows : 0;
        auto flush = [&] {
          s0 += s0_cut;
          w_all += w_cut;
          tie += tie_cut;
          ew += ew_cut;
          cw += cw_cut;
          s0_cut = w_cut = zero;
          tie_cut = ew_cut = cw_cut = 0.0;
        };
        for (; i < g.group_end[slot]; ++i) {
          const std::size_t r = static_cast<std::size_t>(g.row[i]);
          if (r / in.cut_rows != cut) {
            flush();
            cut = r / in.cut_rows;
          }
          const bool event = ev[i] != 0;
          ++rows[slot];
          events[slot] += event ? 1 : 0;
          s0_cut += wr[i];
          tie_cut += event ? wr[i] : 0.0;
          if (weighted) {
            const double w = in.weight[r];
            w_cut += w;
            ew_cut += event ? w : 0.0;
            cw_cut += event ? 0.0 : w;
          }
        }
        flush();
        add_s0[slot] = s0;
        tied[slot] = tie;
        if (weighted) {
          add_w[slot] = w_all;
          event_weight[slot] = ew;
          censor_weight[slot] = cw;
        }
      }
      block_start = block_end;
    }
  };

  if (g.hashed) {
    if (counting) {
      hashed_sums(0.0L);
    } else {
      hashed_sums(0.0);
    }
  } else if (counting) {
    sorted_scalar_sums(0.0L);
  } else {
    sorted_scalar_sums(0.0);
  }

  // The risk set of each time: the running sums of each stratum by
  // decreasing time, less the rows that left.
  std::vector<double> risk_sum(n_groups);
  {
    const double* wl = wr_leave.get();
    std::size_t block_start = 0;
    for (std::size_t block_end : g.block_end) {
      long double s0 = 0.0L, at_risk = 0.0L;
      for (std::size_t slot = block_end; slot-- > block_start;) {
        s0 += add_s0[slot];
        at_risk += weighted ? add_w[slot] : static_cast<double>(rows[slot]);
        if (counting) {
          long double gone_s0 = 0.0L, gone_w = 0.0L;
          for (std::size_t k = leave.begin[slot]; k < leave.end[slot]; ++k) {
            gone_s0 += wl[k];
            gone_w += in.case_weight(static_cast<std::size_t>(in.start_order[k]));
          }
          s0 -= gone_s0;
          at_risk -= gone_w;
        }
        risk_sum[slot] = static_cast<double>(s0);
        n_risk[slot] = static_cast<double>(at_risk);
      }
      block_start = block_end;
    }
  }

  // Each time's hazard, and the factors by which a column's running sums
  // give its row of the table: with D_k the Efron denominators and f_k = k / d,
  // sum_k (s1 - f_k tie_wx) / D_k^2 = s1 sum_k 1 / D_k^2 - tie_wx sum_k f_k / D_k^2,
  // and so on, so that a column costs the same at any number of ties.
  std::vector<double> fa(n_groups), fb(n_groups), fc(n_groups), fe(n_groups), ff(n_groups);
  constexpr std::size_t kSlotsPerJob = 256;
  mirrowfen::run_indexed(static_cast<int>((n_groups + kSlotsPerJob - 1) / kSlotsPerJob),
                         threads, [&](int job, int) {
    const std::size_t lo = static_cast<std::size_t>(job) * kSlotsPerJob;
    const std::size_t hi = std::min(n_groups, lo + kSlotsPerJob);
    for (std::size_t slot = lo; slot < hi; ++slot) {
      const std::size_t d = events[slot];
      const double e_weight = weighted ? event_weight[slot] : static_cast<double>(d);
      double h = 0.0, h_death = 0.0, v = 0.0, a = 0.0, b = 0.0, c = 0.0, e = 0.0, f = 0.0;
      const double risk = risk_sum[slot];
      if (d > 0 && in.breslow) {
        h = e_weight / risk;
        h_death = h;
        v = e_weight / (risk * risk);
        a = v;
        c = 1.0 / risk;
      } else if (d > 0) {
        // Efron's k-th denominator of the tied events at this time, each
        // step carrying their mean weight.
        const double mean_weight = e_weight / static_cast<double>(d);
        for (std::size_t k = 0; k < d; ++k) {
          const double frac = static_cast<double>(k) / static_cast<double>(d);
          const double inv = 1.0 / (risk - frac * tied[slot]);
          const double inv2 = inv * inv;
          h += inv;
          h_death += (1.0 - frac) * inv;
          v += inv2;
          b += frac * inv2;
          e += frac * inv;
          f += frac * frac * inv2;
        }
        c = h / static_cast<double>(d);
        e /= static_cast<double>(d);
        h *= mean_weight;
        h_death *= mean_weight;
        v *= mean_weight;
        a = v;
        b *= mean_weight;
        f *= mean_weight;
      }
      n_event[slot] = e_weight;
      n_censor[slot] = weighted ? censor_weight[slot] : static_cast<double>(rows[slot] - d);
      hazard[slot] = h;
      hazard_death[slot] = h_death;
      varhaz[slot] = v;
      fa[slot] = a;
      fb[slot] = b;
      fc[slot] = c;
      fe[slot] = e;
      ff[slot] = f;
    }
  });

  // Column c's row of the table at a slot from its running sum.
  auto column_outputs = [&](std::size_t c, std::size_t slot, double sum, double tie_wx) {
    double total = 0.0, mean = 0.0, share = 0.0;
    if (events[slot] > 0) {
      total = sum * fa[slot] - tie_wx * fb[slot];
      mean = sum * fc[slot] - tie_wx * fe[slot];
      share = sum * fb[slot] - tie_wx * ff[slot];
    }
    xbar_out[slot + c * n_groups] = total;
    if (in.step_means) {
      xbar_mean_out[slot + c * n_groups] = mean;
      xbar_share_out[slot + c * n_groups] = share;
    }
  };
  auto leave_sum = [&](std::size_t c, std::size_t slot) {
    const double* xc = in.column[c];
    const double mean = in.center[c];
    const double* wl = wr_leave.get();
    long double s = 0.0L;
    for (std::size_t k = leave.begin[slot]; k < leave.end[slot]; ++k)
      s += wl[k] * (xc[in.start_order[k]] - mean);
    return s;
  };
  auto hashed_column_table = [&](std::size_t c) {
    std::size_t block_start = 0;
    for (std::size_t block_end : g.block_end) {
      long double s1 = 0.0L;
      for (std::size_t slot = block_end; slot-- > block_start;) {
        s1 += add_x[c][slot];
        if (counting) s1 -= leave_sum(c, slot);
        column_outputs(c, slot, static_cast<double>(s1), tie_x[c][slot]);
      }
      block_start = block_end;
    }
  };
  // Sorted: the group sums and the table in one sweep of the rows in
  // visiting order, their values gathered a chunk at a time so that many
  // reads from memory are in flight at once.
  auto sorted_column = [&](std::size_t c, auto zero) -> bool {
    using Acc = decltype(zero);
    const double* xc = in.column[c];
    const double mean = in.center[c];
    const double* wr = g.wr_sorted.get();
    const unsigned char* ev = g.event_sorted.get();
    const int* row = g.row;
    constexpr std::size_t kGather = 4096;
    std::vector<double> gathered(kGather);
    std::size_t gathered_from = 0, gathered_to = 0;
    bool missing = false;
    std::size_t i = 0, block_start = 0;
    for (std::size_t block_end : g.block_end) {
      long double s1 = 0.0L;
      for (std::size_t slot = block_end; slot-- > block_start;) {
        Acc add = zero, add_cut = zero;
        double tie_wx = 0.0, tie_cut = 0.0;
        std::size_t cut = i < g.group_end[slot] ? static_cast<std::size_t>(row[i]) / in.cut_rows : 0;
        for (; i < g.group_end[slot]; ++i) {
          if (i >= gathered_to) {
            gathered_from = i;
            gathered_to = std::min(n, i + kGather);
            for (std::size_t k = i; k < gathered_to; ++k) gathered[k - i] = xc[row[k]];
          }
          if (static_cast<std::size_t>(row[i]) / in.cut_rows != cut) {
            add += add_cut;
            tie_wx += tie_cut;
            add_cut = zero;
            tie_cut = 0.0;
            cut = static_cast<std::size_t>(row[i]) / in.cut_rows;
          }
          const double v = gathered[i - gathered_from];
          missing |= std::isnan(v);
          const double wx = wr[i] * (v - mean);
          add_cut += wx;
          tie_cut += ev[i] ? wx : 0.0;
        }
        add += add_cut;
        tie_wx += tie_cut;
        s1 += add;
        if (counting) s1 -= leave_sum(c, slot);
        column_outputs(c, slot, static_cast<double>(s1), tie_wx);
      }
      block_start = block_end;
    }
    return missing;
  };
  mirrowfen::run_indexed(static_cast<int>(column_jobs),
                         std::min<int>(threads, static_cast<int>(std::max<std::size_t>(column_jobs, 1))),
                         [&](int job, int) {
    const std::size_t c0 = static_cast<std::size_t>(job) * per_job, c1 = std::min(p, c0 + per_job);
    for (std::size_t c = c0; c < c1; ++c) {
      if (g.hashed) {
        hashed_column_table(c);
      } else if (counting ? sorted_column(c, 0.0L) : sorted_column(c, 0.0)) {
        job_missing[static_cast<std::size_t>(job)] = 1;
      }
    }
  });
  bool x_missing = false;
  for (char m : job_missing) x_missing = x_missing || m;
  return Rcpp::List::create(
      Rcpp::Named("stratum") = out_stratum, Rcpp::Named("time") = out_time,
      Rcpp::Named("n.risk") = n_risk, Rcpp::Named("n.event") = n_event,
      Rcpp::Named("n.censor") = n_censor, Rcpp::Named("hazard") = hazard,
      Rcpp::Named("hazard_death") = hazard_death, Rcpp::Named("varhaz") = varhaz,
      Rcpp::Named("xbar") = xbar, Rcpp::Named("xbar_mean") = xbar_mean,
      Rcpp::Named("xbar_share") = xbar_share, Rcpp::Named("x_missing") = x_missing);
}

namespace {

// Checks the covariate columns, centres, strata, weights and start times
// shared by both entry points, and fills them in.
void take_common(TableInput& in, const Rcpp::NumericVector& eta, const Rcpp::List& x,
                 const Rcpp::NumericVector& center, const Rcpp::IntegerVector& stratum,
                 const Rcpp::NumericVector& weight, const Rcpp::IntegerVector& start_order,
                 std::vector<int>& leave, bool breslow, bool step_means, int threads) {
  const std::size_t n = in.n;
  in.p = static_cast<std::size_t>(x.size());
  if (static_cast<std::size_t>(eta.size()) != n ||
      (stratum.size() > 0 && static_cast<std::size_t>(stratum.size()) != n) ||
      (weight.size() > 0 && static_cast<std::size_t>(weight.size()) != n) ||
      (in.start != nullptr && static_cast<std::size_t>(start_order.size()) != n)) {
    Rcpp::stop("`time`, `status`, `eta`, `stratum`, `order`, `weight`, `start` and `start_order` must have one element per row");
  }
  if (static_cast<std::size_t>(center.size()) != in.p) {
    Rcpp::stop("`center` must have one element per column of `x`");
  }
  in.column.resize(in.p);
  for (std::size_t j = 0; j < in.p; ++j) {
    SEXP values = x[j];
    if (TYPEOF(values) != REALSXP || static_cast<std::size_t>(XLENGTH(values)) != n) {
      Rcpp::stop("`x` must hold double columns with one element per row");
    }
    in.column[j] = REAL(values);
  }
  in.eta = eta.begin();
  in.center = center.begin();
  in.stratum = stratum.size() > 0 ? stratum.begin() : nullptr;
  in.weight = weight.size() > 0 ? weight.begin() : nullptr;
  if (in.start != nullptr) {
    leave = permutation(start_order, n);
    in.start_order = leave.data();
  }
  in.breslow = breslow;
  in.step_means = step_means;
  in.threads = std::max(threads, 1);
}

}  // namespace

// The table from the columns of the rows. An empty `order` is made here;
// `max_hashed` (negative: the default) is the most groups looked up rather
// than sorted, and `cut_rows` (negative: the default) the rows of a cut of
// the groups' sums, so that small inputs can take either way and many cuts.
// [[Rcpp::export]]
Rcpp::List hazard_table_cpp(Rcpp::NumericVector time, Rcpp::IntegerVector status,
                            Rcpp::NumericVector eta, Rcpp::List x,
                            Rcpp::NumericVector center,
                            Rcpp::IntegerVector stratum, Rcpp::IntegerVector order,
                            Rcpp::NumericVector weight, Rcpp::NumericVector start,
                            Rcpp::IntegerVector start_order, bool breslow,
                            bool step_means = false, int threads = 1, int max_hashed = -1,
                            int cut_rows = -1) {
  TableInput in;
  in.n = static_cast<std::size_t>(time.size());
  if (static_cast<std::size_t>(status.size()) != in.n ||
      (order.size() > 0 && static_cast<std::size_t>(order.size()) != in.n) ||
      (start.size() > 0 && static_cast<std::size_t>(start.size()) != in.n)) {
    Rcpp::stop("`time`, `status`, `eta`, `stratum`, `order`, `weight`, `start` and `start_order` must have one element per row");
  }
  in.time = time.begin();
  in.status_int = status.begin();
  in.start = start.size() > 0 ? start.begin() : nullptr;
  std::vector<int> given, leave;
  take_common(in, eta, x, center, stratum, weight, start_order, leave, breslow, step_means,
              threads);
  if (order.size() > 0) {
    given = permutation(order, in.n);
    in.order = given.data();
  }
  if (max_hashed >= 0) in.max_hashed = static_cast<std::size_t>(max_hashed);
  if (cut_rows == 0) Rcpp::stop("`cut_rows` must be positive, or negative for the default");
  if (cut_rows > 0) in.cut_rows = static_cast<std::size_t>(cut_rows);
  return hazard_table(in);
}

// The table from a fit's response as it keeps it (time and status columns,
// or start, stop and status), read in place.
// [[Rcpp::export]]
Rcpp::List hazard_table_fit_cpp(Rcpp::NumericMatrix y, Rcpp::NumericVector eta, Rcpp::List x,
                                Rcpp::NumericVector center, Rcpp::IntegerVector stratum,
                                Rcpp::NumericVector weight, Rcpp::IntegerVector start_order,
                                bool breslow, bool step_means, int threads) {
  if (y.ncol() != 2 && y.ncol() != 3) {
    Rcpp::stop("`y` must have the columns time and status, or start, stop and status");
  }
  const bool counting = y.ncol() == 3;
  TableInput in;
  in.n = static_cast<std::size_t>(y.nrow());
  const double* columns = y.begin();
  in.start = counting ? columns : nullptr;
  in.time = columns + (counting ? in.n : 0);
  in.status_double = columns + (counting ? 2 : 1) * in.n;
  std::vector<int> leave;
  take_common(in, eta, x, center, stratum, weight, start_order, leave, breslow, step_means,
              threads);
  return hazard_table(in);
}

// The order the table visits the rows in (1-based), made as the table makes
// it; `rows_per_thread` sets how finely the sort is cut, so that small inputs
// can test the cut.
// [[Rcpp::export]]
Rcpp::IntegerVector sorted_rows_cpp(Rcpp::NumericVector time, Rcpp::IntegerVector stratum,
                                    int threads, int rows_per_thread) {
  const std::size_t n = time.size();
  if (stratum.size() > 0 && static_cast<std::size_t>(stratum.size()) != n)
    Rcpp::stop("`stratum` must be empty or have one code per row");
  if (rows_per_thread < 1) Rcpp::stop("`rows_per_thread` must be at least 1");
  mirrowfen::index_buffer row = mirrowfen::sorted_rows(
      time.begin(), stratum.size() > 0 ? stratum.begin() : nullptr, n, threads,
      static_cast<std::size_t>(rows_per_thread));
  Rcpp::IntegerVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = row[i] + 1;
  return out;
}
