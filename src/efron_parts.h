// The modelling API's in-memory pass on several threads. Free of R.
//
// The sorted rows are cut into parts of a fixed number of rows, moved forward
// to the next change of time so that no tie group is split; the cut depends
// on the rows only, never on the number of threads. A first sweep over each
// part sums its risk-set sums of first order, s0 and s1, and keeps its linear
// predictors and weights for the second; the parts' sums are added from the
// first part on to give every part its starting sums. A thread runs a second
// sweep when one is ready and a first sweep otherwise, so that one held up in
// a first sweep (on a busy machine) keeps none of the others waiting until
// the rows kept for second sweeps fill the room given them. Each part then
// runs the Efron steps of its tie groups from those sums, with second-order
// sums of its own rows only: the second-order sums of the rows before it
// enter the information linearly (times 1 / D at every step), so they are
// added at the end, from the parts' own sums, in order. Every sum over parts is taken in
// the parts' order, so the bits do not depend on which thread ran which part.
#ifndef MIRROWFEN_EFRON_PARTS_H
#define MIRROWFEN_EFRON_PARTS_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "efron_pass.h"
#include "thread_pool.h"

namespace mirrowfen {

// Rows per part, and the fewest parts worth a threaded pass: smaller inputs
// take the one-pass path whatever the number of threads.
constexpr int kPartRows = 16384;
constexpr int kMinParts = 4;
// The parts' p x p results are kept until they are added in order: beyond
// this many bytes the parts grow (fewer parts), a rule of n and p alone.
constexpr double kPartMatrixBytes = 256.0 * 1024 * 1024;

// Calls work(i, id) for i in [0, count), in increasing order of starting, on
// up to `threads` threads (id 0 is the calling one, the others from the
// process's pool), each taking the next index as it finishes one. An
// exception thrown by work() is caught in its thread and thrown again here,
// after every thread has finished. If a thread cannot be had, those running
// (or the calling one alone) take the rest.
template <class Work>
inline void run_indexed(int count, int threads, const Work& work) {
  std::atomic<int> next(0);
  std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
  auto drain = [&](int id) {
    try {
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i, id);
    } catch (...) {
      errors[static_cast<size_t>(id)] = std::current_exception();
      next.store(count);
    }
  };
  std::unique_ptr<PoolTask[]> tasks(new PoolTask[static_cast<size_t>(std::max(threads, 1))]);
  for (int id = 1; id < threads && id < count; ++id) {
    // No thread to be had: those running (or this one alone) take the rest.
    if (!tasks[static_cast<size_t>(id)].start([&drain, id] { drain(id); })) break;
  }
  drain(0);
  for (int id = 1; id < threads; ++id) tasks[static_cast<size_t>(id)].join();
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

// Adds w[i] (x[i, k] - center[k]) over rows i in [a, b) to s1[k] for the W
// columns k from `k0`, row by row in the order of i: the W sums are
// independent, so they advance together instead of one long chain of
// dependent additions a column.
template <int W>
inline void add_column_group(const PassInput& in, int row, int a, int b, const double* w,
                             int k0, double* s1) {
  double acc[W], ck[W];
  const double* col[W];
  for (int k = 0; k < W; ++k) {
    acc[k] = s1[k0 + k];
    col[k] = in.x + static_cast<int64_t>(k0 + k) * in.ldx + row;
    ck[k] = in.center == nullptr ? 0.0 : in.center[k0 + k];
  }
  if (in.center == nullptr) {
    for (int i = a; i < b; ++i)
      for (int k = 0; k < W; ++k) acc[k] = w[i] * col[k][i] + acc[k];
  } else {
    for (int i = a; i < b; ++i)
      for (int k = 0; k < W; ++k) acc[k] = w[i] * (col[k][i] - ck[k]) + acc[k];
  }
  for (int k = 0; k < W; ++k) s1[k0 + k] = acc[k];
}

// The first sweep over rows [first, last): their linear predictors (offsets
// included) into `eta`, their weights relative to the largest linear
// predictor so far (as the running shift of the pass takes them) into
// `weight`, and the risk-set sums of first order s0 and s1, relative to
// exp(shift), the largest linear predictor of the part.
// The sums are kept in locals and stored at the end: the parts' results lie
// side by side, and other threads write those of the neighbouring parts.
template <int P, bool Weighted>
inline void part_first_order(const PassInput& in, int first, int last, RowBlocks& blocks,
                             double* eta, double* weight, double& s0_out, double* s1_out,
                             double& shift_out) {
  const int p = in.p;
  bool has_shift = false;
  double s0 = 0.0;
  double shift = 0.0;
  std::vector<double> s1(static_cast<size_t>(p), 0.0);
  // Adds rows [a, b) of the block at `row` to s1.
  auto add_columns = [&](int row, int a, int b) {
    const double* w = weight + (row - first);
    if (P > 0) {
      add_column_group<(P > 0 ? P : 1)>(in, row, a, b, w, 0, s1.data());
      return;
    }
    int k = 0;
    for (; k + 8 <= p; k += 8) add_column_group<8>(in, row, a, b, w, k, s1.data());
    for (; k < p; ++k) add_column_group<1>(in, row, a, b, w, k, s1.data());
  };
  for (int row = first; row < last;) {
    const int rows = blocks.load<false>(row, last);
    double* e = eta + (row - first);
    double* w = weight + (row - first);
    int added = 0;
    for (int i = 0; i < rows; ++i) {
      double v = blocks.eta(row + i);
      if (Weighted && in.offset != nullptr) v = v + in.offset[row + i];
      e[i] = v;
      if (!has_shift) {
        shift = v;
        has_shift = true;
      } else if (v > shift) {
        add_columns(row, added, i);
        added = i;
        const double factor = std::exp(shift - v);
        s0 = s0 * factor;
        for (int k = 0; k < p; ++k) s1[k] = s1[k] * factor;
        shift = v;
      }
      const double case_w = Weighted && in.weights != nullptr ? in.weights[row + i] : 1.0;
      w[i] = Weighted ? case_w * std::exp(v - shift) : std::exp(v - shift);
      s0 = s0 + w[i];
    }
    add_columns(row, added, rows);
    row += rows;
  }
  s0_out = s0;
  shift_out = shift;
  for (int k = 0; k < p; ++k) s1_out[k] = s1[k];
}

// The starting sums of the parts, made in order as the parts' own sums come
// in from the threads, whichever thread brings them.
class PartStarts {
 public:
  // `before`: the sums of rows before the first part (a window of a
  // stream carries those of the windows before it); none when null. The
  // start after the last part is made too: the sums at the end.
  PartStarts(int parts, int p, const PartStart* before = nullptr)
      : p_(p), starts_(parts + 1), s1_(static_cast<size_t>(parts + 1) * p, 0.0),
        own_s0_(parts), own_shift_(parts), own_s1_(static_cast<size_t>(parts) * p),
        ready_(parts, 0) {
    for (int b = 0; b <= parts; ++b) starts_[b].s1 = s1_.data() + static_cast<size_t>(b) * p;
    if (before != nullptr && before->has_shift) {
      starts_[0].s0 = before->s0;
      starts_[0].shift = before->shift;
      starts_[0].has_shift = true;
      for (int k = 0; k < p; ++k) s1_[k] = before->s1[k];
    }
  }

  double* own_s1(int b) { return own_s1_.data() + static_cast<size_t>(b) * p_; }
  double& own_s0(int b) { return own_s0_[b]; }
  double& own_shift(int b) { return own_shift_[b]; }
  const PartStart& start(int b) const { return starts_[b]; }

  // A sweep for a thread to run: the first (its sums of first order) or the
  // second (its Efron steps) over `part`, with the room `slot` for the
  // part's linear predictors and weights; `part` -1 when none is left.
  struct Sweep {
    bool second = false;
    int part = -1;
    int slot = -1;
  };

  // Gives `slots` places for the rows that first sweeps keep until the
  // second sweeps over the same parts.
  void set_slots(int slots) {
    free_slots_.clear();
    for (int i = slots - 1; i >= 0; --i) free_slots_.push_back(i);
    slot_of_.assign(ready_.size(), -1);
  }

  // Ends the sweep `done` (none on the first call), then hands out the next:
  // the second sweep of the earliest part whose starting sums are made, or
  // else the first sweep of the next part when a slot is free, or else waits
  // for either. Second sweeps are handed out in order of parts; a part's
  // starting sums are made as soon as the first sweeps of it and of all the
  // parts before it are done.
  Sweep next(const Sweep& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int parts = static_cast<int>(ready_.size());
    bool changed = false;
    if (done.part >= 0 && !done.second) {
      ready_[done.part] = 1;
      while (made_ < parts && ready_[made_]) {
        extend(made_);
        ++made_;
        changed = true;
      }
    } else if (done.part >= 0) {
      free_slots_.push_back(done.slot);
      changed = true;
    }
    if (changed && waiting_ > 0) changed_.notify_all();
    for (;;) {
      Sweep sweep;
      if (failed_ || next_second_ >= parts) return sweep;
      // made_ > b: the first sweeps of parts 0 .. b are done.
      if (made_ > next_second_) {
        sweep.second = true;
        sweep.part = next_second_++;
        sweep.slot = slot_of_[sweep.part];
        return sweep;
      }
      if (next_first_ < parts && !free_slots_.empty()) {
        sweep.part = next_first_++;
        sweep.slot = free_slots_.back();
        free_slots_.pop_back();
        slot_of_[sweep.part] = sweep.slot;
        return sweep;
      }
      ++waiting_;
      changed_.wait(lock);
      --waiting_;
    }
  }

  void fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

 private:
  // starts_[b + 1] from starts_[b] and part b's own sums.
  void extend(int b) {
    const PartStart& before = starts_[b];
    PartStart& now = starts_[b + 1];
    double* s1 = s1_.data() + static_cast<size_t>(b + 1) * p_;
    const double* own = own_s1(b);
    now.has_shift = true;
    if (!before.has_shift) {
      now.s0 = own_s0_[b];
      for (int k = 0; k < p_; ++k) s1[k] = own[k];
      now.shift = own_shift_[b];
    } else {
      now.shift = std::max(before.shift, own_shift_[b]);
      const double fa = std::exp(before.shift - now.shift);
      const double fb = std::exp(own_shift_[b] - now.shift);
      now.s0 = before.s0 * fa + own_s0_[b] * fb;
      for (int k = 0; k < p_; ++k) s1[k] = before.s1[k] * fa + own[k] * fb;
    }
  }

  int p_;
  std::vector<PartStart> starts_;
  std::vector<double> s1_;
  std::vector<double> own_s0_, own_shift_, own_s1_;
  std::vector<char> ready_;
  int made_ = 0;  // starts_[0 .. made_] are made; starts_[parts] is the end
  int next_first_ = 0, next_second_ = 0;
  std::vector<int> free_slots_, slot_of_;
  int waiting_ = 0;
  bool failed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Risk-set sums carried from one window of a stream's rows to the next: s0,
// s1 (p) and s2 (p x p, column-major, both triangles) relative to
// exp(shift); none before the first row.
struct CarriedSums {
  double s0 = 0.0;
  double shift = 0.0;
  bool has_shift = false;
  std::vector<double> s1, s2;
  void reset(int p) {
    s0 = 0.0;
    shift = 0.0;
    has_shift = false;
    s1.assign(static_cast<size_t>(p), 0.0);
    s2.assign(static_cast<size_t>(p) * p, 0.0);
  }
};

// Work that a parts pass runs on its threads before its parts, which wait for
// all of it (one wake of the threads instead of two): `count()` items, each
// run by `run(i)` (which must not throw), then `finish()` once, whose false
// leaves the parts undone. None by default.
struct NoPrelude {
  int count() const { return 0; }
  void run(int) const {}
  bool finish() const { return true; }
};

// Opens when the last prelude item is done, after its finish().
class PreludeGate {
 public:
  explicit PreludeGate(int count) : left_(count), open_(count == 0) {}
  template <class Finish>
  void done(const Finish& finish) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--left_ == 0) {
      ok_ = finish();
      open_ = true;
      changed_.notify_all();
    }
  }
  void fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = false;
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
    return ok_;
  }

 private:
  int left_;
  bool open_;
  bool ok_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Slots for the linear predictors and risk weights that first sweeps keep for
// the second: a few per thread, so that the others run ahead of a thread held
// up, within a bound on the bytes (one per thread at the least).
constexpr int kSlotsPerThread = 4;
constexpr double kSlotBytes = 32.0 * 1024 * 1024;

inline int part_slots(int threads, int parts, int longest) {
  const double per_slot = 2.0 * sizeof(double) * std::max(longest, 1);
  const int affordable = static_cast<int>(std::min(1e6, kSlotBytes / per_slot));
  return std::min(parts, std::max(threads, std::min(kSlotsPerThread * threads, affordable)));
}

// The parts pass over one window of rows that follows the rows whose sums
// `carry` holds (as a part before the first), adding the window's terms to
// the running `ll`, `score` and `neg_hessian` and leaving in `carry` the sums
// at its end. The window must not split a tie group; it is cut into parts
// as in memory, by its rows alone, so the bits do not depend on `threads`.
template <int P, bool Weighted, class Prelude = NoPrelude>
inline void efron_window_sized(const PassInput& in, CarriedSums& carry, double& ll,
                               double* score, double* neg_hessian, int threads,
                               int part_rows, const Prelude& prelude = Prelude()) {
  const int p = in.p;
  if (in.n <= 0) return;
  const std::vector<int> bounds = part_bounds(in, part_rows);
  const int parts = static_cast<int>(bounds.size()) - 1;
  threads = std::max(1, std::min(threads, parts));

  const size_t pp = static_cast<size_t>(p) * p;
  int longest = 0;
  for (int b = 0; b < parts; ++b) longest = std::max(longest, bounds[b + 1] - bounds[b]);
  const int slots = part_slots(threads, parts, longest);
  // Each slot: the linear predictors of a part, then its weights. Left
  // unset: every value is written by a first sweep before it is read.
  std::unique_ptr<double[]> slot_rows(new double[static_cast<size_t>(slots) * 2 * longest]);
  PartStart before;
  before.s0 = carry.s0;
  before.s1 = carry.s1.data();
  before.shift = carry.shift;
  before.has_shift = carry.has_shift;
  PartStarts starts(parts, p, &before);
  starts.set_slots(slots);
  std::vector<double> part_ll(parts);
  const size_t score_stride = static_cast<size_t>((p + 7) / 8 * 8 + 8);
  std::vector<double> part_score(static_cast<size_t>(parts) * score_stride);
  std::vector<double> part_nh(static_cast<size_t>(parts) * pp);
  std::vector<double> part_s2(static_cast<size_t>(parts) * pp);
  std::vector<PartEnd> ends(parts);
  for (int b = 0; b < parts; ++b) ends[b].s2 = part_s2.data() + static_cast<size_t>(b) * pp;

  const int before_parts = prelude.count();
  PreludeGate gate(before_parts);
  // After the prelude's items, one per thread that runs sweeps until none is
  // left (a thread that comes late finds none).
  run_indexed(before_parts + threads, threads, [&](int item, int) {
    if (item < before_parts) {
      try {
        prelude.run(item);
      } catch (...) {
        gate.fail();
        throw;
      }
      gate.done([&] { return prelude.finish(); });
      return;
    }
    if (!gate.wait()) return;
    try {
      RowBlocks blocks(in);
      for (PartStarts::Sweep sweep = starts.next(PartStarts::Sweep()); sweep.part >= 0;
           sweep = starts.next(sweep)) {
        const int b = sweep.part;
        double* eta = slot_rows.get() + static_cast<size_t>(sweep.slot) * 2 * longest;
        double* weight = eta + longest;
        if (!sweep.second) {
          part_first_order<P, Weighted>(in, bounds[b], bounds[b + 1], blocks, eta,
                                        weight, starts.own_s0(b), starts.own_s1(b),
                                        starts.own_shift(b));
          continue;
        }
        ends[b].eta = eta;
        ends[b].weight = weight;
        part_ll[b] = efron_pass_sized<P, true, Weighted, true>(
            in, part_score.data() + static_cast<size_t>(b) * score_stride,
            part_nh.data() + static_cast<size_t>(b) * pp, bounds[b], bounds[b + 1],
            &starts.start(b), &ends[b]);
      }
    } catch (...) {
      starts.fail();
      throw;
    }
  });

  if (!gate.wait()) return;
  // The parts' terms added in order; the second-order sums of the rows
  // before each part, relative to its start shift, carried along from those
  // before the window.
  std::vector<double>& before_s2 = carry.s2;
  for (int b = 0; b < parts; ++b) {
    const PartStart& start = starts.start(b);
    ll = ll + part_ll[b];
    const double* sc = part_score.data() + static_cast<size_t>(b) * score_stride;
    for (int j = 0; j < p; ++j) score[j] = score[j] + sc[j];
    const double* nh = part_nh.data() + static_cast<size_t>(b) * pp;
    const double c = ends[b].prefix_weight;
    if (start.has_shift) {
      for (size_t e = 0; e < pp; ++e)
        neg_hessian[e] = (neg_hessian[e] + nh[e]) + c * before_s2[e];
    } else {
      for (size_t e = 0; e < pp; ++e) neg_hessian[e] = neg_hessian[e] + nh[e];
    }
    const double* s2 = ends[b].s2;
    const double next_shift = starts.start(b + 1).shift;
    const double fb = std::exp(ends[b].shift - next_shift);
    if (start.has_shift) {
      const double fa = std::exp(start.shift - next_shift);
      for (size_t e = 0; e < pp; ++e) before_s2[e] = before_s2[e] * fa + s2[e] * fb;
    } else {
      for (size_t e = 0; e < pp; ++e) before_s2[e] = s2[e] * fb;
    }
  }
  const PartStart& last = starts.start(parts);
  carry.s0 = last.s0;
  carry.shift = last.shift;
  carry.has_shift = last.has_shift;
  for (int k = 0; k < p; ++k) carry.s1[k] = last.s1[k];
}

// The risk-set sums of one window of a stream's rows added to `carry`,
// without the Efron steps: all that a partition of a clustered fit owes the
// partitions of earlier times in the first round of an iteration. The
// window is cut into parts as the parts pass cuts it, each part's s0, s1 and
// s2 are taken relative to its largest linear predictor, and the parts are
// added in order, so the bits depend on the rows alone, not on `threads`.
// Each part is summed in one sweep, one exp() a row, with its weights taken
// relative to the largest linear predictor so far (the sums rescaled when it
// grows, as the passes rescale theirs), and its s2 in a packed triangle over
// rows padded to whole vector widths, with P covariates fixed at compile
// time when P > 0.
template <int P, bool Weighted>
inline void window_totals_sized(const PassInput& in, CarriedSums& carry, int threads,
                                int part_rows) {
  const int p = in.p;
  if (in.n <= 0) return;
  const std::vector<int> bounds = part_bounds(in, part_rows);
  const int parts = static_cast<int>(bounds.size()) - 1;
  threads = std::max(1, std::min(threads, parts));
  const size_t pp = static_cast<size_t>(p) * p;
  std::vector<double> part_s0(parts), part_shift(parts);
  std::vector<double> part_s1(static_cast<size_t>(parts) * p);
  // Each part's s2, both triangles, column by column.
  std::vector<double> part_s2(static_cast<size_t>(parts) * pp, 0.0);

  run_indexed(parts, threads, [&](int b, int) {
    const int first = bounds[b], last = bounds[b + 1];
    RowBlocks blocks(in);
    PackedSumsT<P> sums(p);
    double s0 = 0.0, shift = 0.0;
    bool has_shift = false;
    // In locals until the end: other threads write the neighbouring parts'.
    std::vector<double> s1(static_cast<size_t>(p), 0.0);
    // Totals keep no tie group: its sums stay zero as the shift rises.
    double no_tie_w = 0.0;
    std::vector<double> no_tie_wx(static_cast<size_t>(p), 0.0);
    for (int row = first; row < last;) {
      const int rows = blocks.load<true, true>(row, last);
      for (int i = row; i < row + rows; ++i) {
        double v = blocks.eta(i);
        if (Weighted && in.offset != nullptr) v = v + in.offset[i];
        raise_shift(v, shift, has_shift, p, s0, s1.data(), no_tie_w, no_tie_wx.data(), sums);
        const double case_w = Weighted && in.weights != nullptr ? in.weights[i] : 1.0;
        const double w = Weighted ? case_w * std::exp(v - shift) : std::exp(v - shift);
        s0 = s0 + w;
        const double* x = blocks.x(i);
        for (int k = 0; k < p; ++k) s1[k] = w * x[k] + s1[k];
        sums.add_row(x, w, false);
      }
      row += rows;
    }
    part_s0[b] = s0;
    part_shift[b] = shift;
    for (int k = 0; k < p; ++k) part_s1[static_cast<size_t>(b) * p + k] = s1[k];
    sums.store_risk(part_s2.data() + static_cast<size_t>(b) * pp, p);
  });

  for (int b = 0; b < parts; ++b) {
    const double* s1 = part_s1.data() + static_cast<size_t>(b) * p;
    const double* s2 = part_s2.data() + static_cast<size_t>(b) * pp;
    double fa = 0.0, fb = 1.0;
    if (carry.has_shift) {
      const double shift = std::max(carry.shift, part_shift[b]);
      fa = std::exp(carry.shift - shift);
      fb = std::exp(part_shift[b] - shift);
      carry.shift = shift;
    } else {
      carry.shift = part_shift[b];
      carry.has_shift = true;
    }
    carry.s0 = carry.s0 * fa + part_s0[b] * fb;
    for (int k = 0; k < p; ++k) carry.s1[k] = carry.s1[k] * fa + s1[k] * fb;
    for (int a = 0; a < p; ++a) {
      for (int c = a; c < p; ++c) {
        const size_t lower = static_cast<size_t>(a) * p + c;
        const double v = carry.s2[lower] * fa + s2[lower] * fb;
        carry.s2[lower] = v;
        carry.s2[static_cast<size_t>(c) * p + a] = v;
      }
    }
  }
}

template <bool Weighted>
struct TotalsRunner {
  const PassInput& in;
  CarriedSums& carry;
  int threads;
  int part_rows;
  template <int P>
  int operator()() const {
    window_totals_sized<P, Weighted>(in, carry, threads, part_rows);
    return 0;
  }
};

template <bool Weighted>
inline void window_totals(const PassInput& in, CarriedSums& carry, int threads,
                          int part_rows) {
  dispatch_covariates(in.p, TotalsRunner<Weighted>{in, carry, threads, part_rows});
}

template <int P, bool Weighted, class Prelude = NoPrelude>
inline double efron_pass_parts_sized(const PassInput& in, double* score,
                                     double* neg_hessian, int threads, int part_rows,
                                     const Prelude& prelude = Prelude()) {
  const int p = in.p;
  if (static_cast<int>(part_bounds(in, part_rows).size()) - 1 < kMinParts) {
    for (int i = 0; i < prelude.count(); ++i) prelude.run(i);
    if (!prelude.finish()) return 0.0;
    return efron_pass_sized<P, true, Weighted>(in, score, neg_hessian);
  }
  // In memory the rows are one window with nothing before it.
  CarriedSums carry;
  carry.reset(p);
  double ll = 0.0;
  for (int j = 0; j < p; ++j) score[j] = 0.0;
  for (size_t e = 0; e < static_cast<size_t>(p) * p; ++e) neg_hessian[e] = 0.0;
  efron_window_sized<P, Weighted>(in, carry, ll, score, neg_hessian, threads, part_rows,
                                  prelude);
  return ll;
}

template <bool Weighted, class Prelude>
struct PreludeRunner {
  const Prelude& prelude;
  const PassInput& in;
  double* score;
  double* neg_hessian;
  int threads;
  int part_rows;
  template <int P>
  double operator()() const {
    return efron_pass_parts_sized<P, Weighted>(in, score, neg_hessian, threads, part_rows,
                                               prelude);
  }
};

// efron_pass_parts() after `prelude`'s items, on the same threads; when its
// finish() is false the pass is not run (and 0 returned).
template <bool Weighted, class Prelude>
inline double efron_pass_parts_after(const Prelude& prelude, const PassInput& in,
                                     double* score, double* neg_hessian, int threads,
                                     int part_rows = kPartRows) {
  return dispatch_covariates(in.p, PreludeRunner<Weighted, Prelude>{
                                       prelude, in, score, neg_hessian, threads, part_rows});
}

// efron_pass_running (Weighted false) or weighted_pass_running (true) on up
// to `threads` threads, cut into parts of about `part_rows` rows; the same
// bits for every number of threads.
template <bool Weighted>
inline double efron_pass_parts(const PassInput& in, double* score, double* neg_hessian,
                               int threads, int part_rows = kPartRows) {
  return efron_pass_parts_after<Weighted>(NoPrelude(), in, score, neg_hessian, threads,
                                          part_rows);
}

template <bool Weighted>
struct WindowRunner {
  const PassInput& in;
  CarriedSums& carry;
  double& ll;
  double* score;
  double* neg_hessian;
  int threads;
  int part_rows;
  template <int P>
  int operator()() const {
    efron_window_sized<P, Weighted>(in, carry, ll, score, neg_hessian, threads, part_rows);
    return 0;
  }
};

template <bool Weighted>
inline void efron_window(const PassInput& in, CarriedSums& carry, double& ll, double* score,
                         double* neg_hessian, int threads, int part_rows = kPartRows) {
  dispatch_covariates(in.p, WindowRunner<Weighted>{in, carry, ll, score, neg_hessian,
                                                   threads, part_rows});
}

}  // namespace mirrowfen

#endif
