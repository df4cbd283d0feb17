// The evaluation state behind the modelling API's streamed fits: one Efron
// pass at one coefficient vector over any number of Arrow streams read in a
// row, with every row checked on the way. Free of R.
//
// Unlike the caller-owned state of the low-level routines, covariates are
// centred at given values and the risk weights are kept relative to a running
// reference linear predictor (the largest seen so far), so that exp() stays
// bounded whatever the covariates' location and scale: when a larger linear
// predictor arrives, the running sums are rescaled to it. Sums of the risk
// set are then exp(shift) times the stored values.
#ifndef MIRROWFEN_COX_STATE_H
#define MIRROWFEN_COX_STATE_H

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow_c_abi.h"
#include "arrow_reader.h"
#include "efron_kernel.h"
#include "efron_parts.h"
#include "efron_stream.h"
#include "parallel_sort.h"

// Asks for a loop to be unrolled, so that a covariate loop of a size fixed
// at compile time keeps its sums in registers and its per-column constants
// folded in.
#if defined(__GNUC__) || defined(__clang__)
#define MIRROWFEN_UNROLL _Pragma("GCC unroll 16")
#else
#define MIRROWFEN_UNROLL
#endif

namespace mirrowfen {

// A producer that reports an interrupt as an error (nanoarrow's readers do,
// with the text "user interrupt"): the caller turns it back into one.
class stream_interrupted : public stream_error {
 public:
  using stream_error::stream_error;
};

// What a pass saw, to compare one pass with another: rows, events, a hash of
// the (time, status) sequence, the covariates' raw column sums, and the first
// and last time.
struct PassCheck {
  int64_t rows = 0;
  int64_t events = 0;
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a offset basis
  double first = std::numeric_limits<double>::quiet_NaN();
  double last = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sums;
  // With case weights: their total and the weighted covariate sums.
  double weight_total = 0.0;
  std::vector<double> weighted_sums;
  bool fractional_weights = false;  // some case weight is not a whole number
  // With start times: a sum over rows of a hash of each whole row, the same
  // in any order, to match the rows of a stream with those of its companion.
  uint64_t row_set_hash = 0;
  // With start times, the companion's rows: their count, the same sum of row
  // hashes, and their first and last start time.
  int64_t companion_rows = 0;
  uint64_t companion_hash = 0;
  double companion_first = std::numeric_limits<double>::quiet_NaN();
  double companion_last = std::numeric_limits<double>::quiet_NaN();
  // Per covariate: whether every value is -1, 0 or 1 (survival neither
  // centres nor scales such columns).
  std::vector<bool> ternary;
  // Distinct event times, and those with two or more events: what sizes the
  // recording of a pass's tie groups (see replay_doubles()).
  int64_t event_times = 0, tied_times = 0;
  double last_event_time = std::numeric_limits<double>::quiet_NaN();
  int64_t events_at_time = 0;

  void mix(uint64_t word) {
    hash = (hash ^ word) * 1099511628211ULL;  // FNV-1a prime
  }
};

// The names and format strings of the p + 2 columns (time, status,
// covariates) that every stream of a source must have.
struct ColumnLayout {
  std::vector<std::string> names;
  std::vector<std::string> formats;
  bool empty() const { return names.empty(); }
};

// What a source's rows carry besides time, status and covariates, and the
// tie method: a case weight column, an offset column, a cluster id column and
// a start time column (counting-process rows (start, time]), in that order
// after the covariates, and Breslow's ties instead of Efron's. `skip_offset`
// leaves the offsets out of the linear predictor, as coxph() takes the robust
// score test at x %*% init.
struct StreamModel {
  bool weights = false;
  bool offset = false;
  bool breslow = false;
  bool cluster = false;
  bool skip_offset = false;
  bool start = false;
  int extra() const {
    return (weights ? 1 : 0) + (offset ? 1 : 0) + (cluster ? 1 : 0) + (start ? 1 : 0);
  }
  int offset_column(int p) const { return p + 2 + (weights ? 1 : 0); }
  int cluster_column(int p) const { return offset_column(p) + (offset ? 1 : 0); }
  int start_column(int p) const { return cluster_column(p) + (cluster ? 1 : 0); }
  // Whether the groups take survival's weighted steps (Breslow's is one).
  bool weighted_steps() const { return weights || breslow; }
};

// Risk-set sums exchanged between the partitions of a clustered fit: the
// stored sums and the shift they are relative to (-Inf when nothing was
// added). s2 is p x p, column-major.
// With counting-process rows, the sums may be negative (rows that left here
// joined in a partition of later times); `rows` is the net number of rows
// they hold, and `emptied` says the whole risk set emptied in the partition,
// so that the sums are those of the rows that joined since, not to be added
// to the ones of later times.
struct RiskTotals {
  double s0 = 0.0;
  double shift = -std::numeric_limits<double>::infinity();
  std::vector<double> s1, s2;
  int64_t rows = 0;
  bool emptied = false;
};

struct PassResult {
  double loglik = 0.0;
  std::vector<double> score, information;  // p, p x p column-major
};

// What a recording pass keeps for the curves and concordance of a fit, in
// the order read (decreasing time). Per tie group (every distinct time,
// with events or not): its time, the rows at risk, its events and censored
// rows, and the Efron sums over its d steps k with D_k = s0 - (k/d) tie_w
// and a_k = s1 - (k/d) tie_wx in the units of exp(eta): sum 1/D_k, sum
// (1 - k/d)/D_k (an event row's share), sum 1/D_k^2 and the p-vector sum
// a_k/D_k^2 (a_k of centred covariates). Per
// row: its linear predictor (centred) and status.
//
// With case weights or Breslow's ties the groups are those of survival's
// weighted curves (agsurv): counts are sums of case weights, each Efron step
// carries the mean case weight of the group's events (Breslow's one step all
// of it), and the sums above are multiplied by it. Rows at risk of
// counting-process data are those not yet left. Rows also keep, where the
// model has them, their case weight, cluster id and start time, and the pass
// sums the case-weighted offsets (to centre them as survfit() does).
struct PassRecord {
  std::vector<double> time, n_risk, n_event, n_censor, hazard, hazard_death, hazard2, xbar;
  std::vector<double> eta, row_time, row_weight, row_cluster, row_start;
  std::vector<int> status;
  double offset_sum = 0.0, weight_sum = 0.0;
};

// What a score-recording pass keeps per tie group (every distinct time), in
// the order read, for the score residuals of coxph() (survival's coxscore):
// the group's hazard increment summed over its Efron steps (each step
// weighted by the mean case weight of its events; one step with Breslow's
// ties), the same weighted by each step's share k/d, and the p-vectors of
// the covariate means over the steps times the increments, their plain mean
// over the steps, and their products with increment and share. Hazards are
// in the units of exp(eta) (centred covariates). O(groups x p) memory.
struct ScoreRecord {
  std::vector<double> time, hazard, share_hazard, xhazard, xbar_mean, xbar_share;
  // With kRecordInformation (cox.zph's test), per group the rows read at its
  // time, its events and the rows at risk (counts, not weights), and per
  // group with events its share of the information matrix (p x p).
  std::vector<double> group_rows, group_events, at_risk, information;
};

// The sums a score pass gives: with a cluster column, the sums of the
// weighted score residuals per cluster (ids in order of appearance, sums
// p per cluster); otherwise their total and the sum of their outer products
// (each row its own cluster).
struct ScoreSums {
  std::vector<double> total, cross;
  std::vector<double> ids, sums;
};

// What a score pass keeps row by row when asked (keep_rows()), for residual
// files: each row's time, status, start time and case weight with its
// unweighted score residual (p values, kKeepScore), and each event's time,
// case weight and Schoenfeld residual (p values, kKeepSchoenfeld), in the
// order read. Taken and emptied between batches, so it holds about a batch.
struct RowResiduals {
  std::vector<double> time, status, start, weight, score;
  std::vector<double> event_time, event_weight, schoenfeld;
  int64_t rows = 0;
};

enum KeepRows { kKeepNothing = 0, kKeepScore = 1, kKeepSchoenfeld = 2 };

// At most this many numbers (clusters times covariates, 1 GiB) are kept for
// per-cluster score sums.
constexpr int64_t kMaxClusterSums = int64_t(1) << 27;

// kRecordBreslow makes the groups' hazards Breslow's whatever the ties of
// the fit (survfit()'s ctype = 1). A pass that records only its groups
// serves curves, which need the first-order sums alone: it skips the sums of
// second order and the Efron steps of the likelihood, and its likelihood,
// score and information come out as NaN.
enum RecordWhat {
  kRecordNothing = 0, kRecordGroups = 1, kRecordRows = 2, kRecordScore = 4, kRecordBreslow = 8,
  kRecordInformation = 16
};

// The doubles kept per tie group with events by a replay recording: the
// local shift, s0, the tie weight, the events' eta sum, their case weight
// and count, then s1, the events' covariate sum and s2 (packed, `packed`
// doubles); groups of more than one Efron step add the tie sums of s1 and s2.
inline int64_t replay_group_doubles(int p, int64_t packed, bool several_steps) {
  return 6 + 2 * static_cast<int64_t>(p) + packed +
         (several_steps ? static_cast<int64_t>(p) + packed : 0);
}

// The size of the packed triangles of p covariates (padded columns).
inline int64_t packed_triangle_size(int p) {
  int64_t size = 0;
  for (int k = 0; k < p; ++k) size += round_up_lanes(k + 1);
  return size;
}

// What a replay recording of `event_times` groups, `tied_times` of them with
// several events, keeps: the number of doubles.
inline int64_t replay_doubles(int p, int64_t event_times, int64_t tied_times, bool breslow) {
  const int64_t packed = packed_triangle_size(p);
  return event_times * replay_group_doubles(p, packed, false) +
         (breslow ? 0 : tied_times * (static_cast<int64_t>(p) + packed));
}

class CoxStreamState {
 public:
  virtual ~CoxStreamState() = default;

  // Reads one stream to its end, checking its schema against `columns` (or
  // taking the first stream's as the layout) and every row. `label` names the
  // stream in errors. Stops at the first fault; the state is then unusable.
  virtual void consume(ArrowArrayStream* stream, const std::string& label) = 0;
  // The risk-set sums of the rows read. A plain evaluation (summed in
  // windows) has them once it finishes and refuses before.
  virtual RiskTotals totals() const = 0;
  virtual void start(const RiskTotals& start) = 0;
  // Takes the companion of the state's stream of counting-process rows (the
  // same rows sorted by start time), read in step with it. `label` names it
  // in errors.
  virtual void set_leaving(ArrowArrayStream* stream, const std::string& label) = 0;
  // Makes a state of counting-process rows read one partition of a stratum
  // (a range of stop times): its companion holds the rows whose start lies
  // in that range, whatever their stop, so the two are matched over all
  // partitions by the caller rather than here, and `carried` rows are at
  // risk from the partitions of later times when the first row comes.
  virtual void partition(int64_t carried) = 0;
  // Folds the pending tie group. Call once, after the last stream.
  virtual PassResult finish() = 0;

  // Makes a fresh evaluation state keep, rather than fold, the sums of each
  // tie group with events, relative to the state's own sums (a partition of
  // a clustered fit read before the sums of the partitions of later times
  // are known). A plain pass over windows keeps its windows' rows instead,
  // as they are computed. Past `budget` doubles the recording is dropped and
  // replay_overflow() says so: the partition must then be read again.
  virtual void record_replay(int64_t budget) = 0;
  bool replay_overflow() const { return replay_overflow_; }
  int64_t replay_size() const { return static_cast<int64_t>(replay_.size()) + kept_doubles_; }
  // The evaluation of the recorded groups from starting sums: the same
  // arithmetic, in the same order, as a pass over the rows with start()
  // (for kept windows, their parts passes from the starting sums, on the
  // state's threads).
  virtual PassResult replay(const RiskTotals& start) const = 0;
  // Lets go of the rows a recording kept (see KeptRowsPool).
  virtual void release_kept() = 0;
  // What the windows of a plain pass compute: the evaluation, the risk-set
  // totals alone (a partition read in the first round of a clustered
  // iteration), nothing (rows read only to be kept for replay()), or both
  // the evaluation and, for totals(), the totals as the totals alone come
  // (the first partition of a stratum, evaluated in the first round).
  enum WindowWork { kWindowEvaluate = 0, kWindowTotals = 1, kWindowNothing = 2, kWindowBoth = 3 };
  // What a pass's checks of its rows compute. Every pass refuses unsorted
  // rows, statuses other than 0 and 1 and non-finite values, naming the
  // row. A census and the first pass of a fit also take the covariates' sums,
  // deviations and whether they are ternary (kCheckAll); a later pass of a
  // fit has its rows compared with the census's by their hash alone
  // (kCheckSame: the hash covers every bit of every value, and the rows that
  // hash equal were found sorted and finite by the census); a pass compared
  // with none needs no hash either (kCheckSafe). Only the one-sweep check of
  // plain rows leaves work out; the others compute everything whatever asked.
  enum CheckWork { kCheckAll = 0, kCheckSame = 1, kCheckSafe = 2 };
  void set_checks(int checks) {
    if (check_.rows > 0) throw stream_error("the checks of a pass are set before any row");
    if (checks < kCheckAll || checks > kCheckSafe) throw stream_error("unknown checks of a pass");
    if (census_ && checks != kCheckAll) throw stream_error("a census takes every check");
    checks_ = checks;
  }
  int checks() const { return checks_; }

  void set_window_work(int work) {
    if (check_.rows > 0) throw stream_error("the work of a pass's windows is set before any row");
    if (work < kWindowEvaluate || work > kWindowBoth)
      throw stream_error("unknown work of a pass's windows");
    window_work_ = work;
  }

  const PassCheck& check() const { return check_; }
  const PassRecord& record() const { return record_; }
  const ScoreRecord& score_record() const { return score_record_; }
  const ScoreSums& score_sums() const { return score_sums_; }
  bool score_mode() const { return score_mode_; }
  // Turns an evaluation state into a score pass: each row's weighted score
  // residual is computed from `groups` (what a score-recording pass over the
  // same rows at the same coefficients kept) and summed by cluster.
  virtual void score_from(const ScoreRecord& groups) = 0;
  // Which of the groups and rows (RecordWhat bits) an evaluation state keeps.
  void set_record(int what) {
    record_what_ = what;
    groups_only_ = (what & ~kRecordBreslow) == kRecordGroups;
  }
  void add_record(int what) { set_record(record_what_ | what); }
  // Which residuals (KeepRows bits) a score pass keeps row by row.
  void keep_rows(int what) { keep_rows_ = what; }
  RowResiduals& kept_rows() { return kept_; }
  // Per covariate, the sum of absolute deviations from the centre (an
  // evaluation state's), from which survival's scale factors follow.
  const std::vector<double>& abs_dev() const { return abs_dev_; }
  const ColumnLayout& columns() const { return columns_; }
  const StreamModel& model() const { return model_; }
  int p() const { return p_; }

  // Called between batches (an interrupt check); may throw.
  std::function<void()> between_batches;

  // The threads of an evaluation pass, and the rows of its windows (0: the
  // rule of p in window_capacity()). The bits do not depend on `threads`.
  // `part_rows` (0: the in-memory pass's) cuts the windows into parts;
  // `in_order` keeps the pass on the rows one by one, without windows.
  void set_threads(int threads, int64_t window_rows, int part_rows = 0,
                   bool in_order = false) {
    if (check_.rows > 0) throw stream_error("the threads of a pass are set before any row");
    if (threads < 1) throw stream_error("`threads` must be at least 1");
    if (window_rows < 0 || part_rows < 0)
      throw stream_error("the rows of a window or part must not be negative");
    threads_ = threads;
    window_rows_ = window_rows;
    part_rows_ = part_rows > 0 ? part_rows : kPartRows;
    in_order_ = in_order;
  }

 protected:
  CoxStreamState(int p, bool census, const std::vector<double>& beta,
                 const std::vector<double>& center, ColumnLayout columns, StreamModel model)
      : p_(p), census_(census), beta_(beta), center_(center),
        columns_(std::move(columns)), model_(model) {
    check_.sums.assign(static_cast<size_t>(p), 0.0);
    check_.weighted_sums.assign(static_cast<size_t>(p), 0.0);
    check_.ternary.assign(static_cast<size_t>(p), true);
    abs_dev_.assign(static_cast<size_t>(p), 0.0);
  }

  int p_;
  bool census_;
  std::vector<double> beta_, center_;
  ColumnLayout columns_;
  StreamModel model_;
  PassCheck check_;
  std::vector<double> abs_dev_;
  PassRecord record_;
  int record_what_ = kRecordNothing;
  bool groups_only_ = false;
  ScoreRecord score_record_;
  ScoreSums score_sums_;
  bool score_mode_ = false;
  int keep_rows_ = kKeepNothing;
  RowResiduals kept_;
  std::vector<double> replay_;
  bool replay_mode_ = false, replay_overflow_ = false;
  int64_t replay_budget_ = 0;
  // Kept windows (record_replay() of a plain pass over windows).
  bool keep_windows_ = false;
  int64_t kept_doubles_ = 0;
  int window_work_ = kWindowEvaluate;
  int checks_ = kCheckAll;
  int threads_ = 1;
  int64_t window_rows_ = 0;
  int part_rows_ = kPartRows;
  bool in_order_ = false;
};

// The memory of stream windows, kept between passes: a pass over a large
// file would otherwise fault fresh pages in for every window it fills, which
// on virtual machines costs a tenth of the pass. It keeps the blocks that
// windows hand back, up to kHeldBytes (a pass's windows), for the life of
// the process; blocks are taken and given by the thread that reads.
class WindowMemory {
 public:
  static constexpr size_t kHeldBytes = size_t(160) << 20;

  static WindowMemory& instance() {
    // Never destroyed: states may go after static objects at exit.
    static WindowMemory* memory = new WindowMemory();
    return *memory;
  }
  // A block of at least `bytes`, its contents undefined, and its size.
  void* take(size_t bytes, size_t& size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i)
        if (free_[i].second >= bytes &&
            (best == free_.size() || free_[i].second < free_[best].second))
          best = i;
      if (best < free_.size()) {
        void* out = free_[best].first;
        size = free_[best].second;
        held_ -= size;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        return out;
      }
    }
    void* out = ::operator new(bytes);
    // Large ones ask for huge pages, since faulting fresh pages in one by
    // one costs as much as a good part of a pass.
    advise_huge_pages(out, bytes);
    size = bytes;
    return out;
  }
  void give(void* block, size_t size) {
    if (block == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_ + size <= kHeldBytes) {
        try {
          free_.emplace_back(block, size);
          held_ += size;
          return;
        } catch (...) {
        }
      }
    }
    ::operator delete(block);
  }

 private:
  WindowMemory() = default;
  std::mutex mutex_;
  std::vector<std::pair<void*, size_t>> free_;
  size_t held_ = 0;
};

// An array of a window, uninitialised (rows are written before they are
// read), its memory from WindowMemory.
template <class T>
struct WindowArray {
  T* values = nullptr;
  size_t bytes = 0;
  WindowArray() = default;
  WindowArray(const WindowArray&) = delete;
  WindowArray& operator=(const WindowArray&) = delete;
  WindowArray(WindowArray&& other) noexcept { swap(other); }
  WindowArray& operator=(WindowArray&& other) noexcept {
    swap(other);
    return *this;
  }
  ~WindowArray() { WindowMemory::instance().give(values, bytes); }
  void swap(WindowArray& other) noexcept {
    std::swap(values, other.values);
    std::swap(bytes, other.bytes);
  }
  T* data() { return values; }
  const T* data() const { return values; }
  T* begin() { return values; }
  const T* begin() const { return values; }
  T& operator[](size_t i) { return values[i]; }
  const T& operator[](size_t i) const { return values[i]; }
  // Room for `n` values, the first `keep` kept.
  void resize(size_t n, size_t keep) {
    WindowArray wider;
    wider.values = static_cast<T*>(WindowMemory::instance().take(n * sizeof(T), wider.bytes));
    if (keep > 0) std::copy(values, values + keep, wider.values);
    swap(wider);
  }
};

// A window of a stream's rows for the threaded pass, laid out as the
// in-memory pass reads them: covariates column by column, `capacity` rows
// apart. Rows are copied in unchecked, with their raw status (and cluster
// ids); rows [0, checked) have been checked already, the rest are checked
// with the window, on its threads. `segments` say which stream and row each
// run of rows came from, to name a refused row.
struct RowWindow {
  struct Segment {
    int64_t begin;  // first row of the window in the run
    std::string label;
    int64_t row0;  // its row in its stream, from 0
  };
  int64_t rows = 0, capacity = 0, checked = 0;
  WindowArray<double> time, x, weight, offset, raw_status, cluster;
  WindowArray<int> status;
  WindowArray<uint64_t> words;
  std::vector<Segment> segments;

  // Room for `want` rows, keeping the rows held.
  void reserve(int64_t want, int p, const StreamModel& model) {
    if (want <= capacity) return;
    const size_t cap = static_cast<size_t>(want), keep = static_cast<size_t>(rows);
    WindowArray<double> wider;
    wider.resize(cap * static_cast<size_t>(p), 0);
    for (int j = 0; j < p; ++j)
      std::copy(x.begin() + j * capacity, x.begin() + j * capacity + rows,
                wider.begin() + j * want);
    x.swap(wider);
    time.resize(cap, keep);
    status.resize(cap, keep);
    raw_status.resize(cap, keep);
    words.resize(cap, keep);
    if (model.weights) weight.resize(cap, keep);
    if (model.offset) offset.resize(cap, keep);
    if (model.cluster) cluster.resize(cap, keep);
    capacity = want;
  }

  // Notes that rows from `begin` on come from `label`, its row `row0` on.
  void mark(int64_t begin, const std::string& label, int64_t row0) {
    if (!segments.empty()) {
      const Segment& last = segments.back();
      if (last.label == label && last.row0 + (begin - last.begin) == row0) return;
    }
    segments.push_back(Segment{begin, label, row0});
  }
};

// What checking a run of rows found, to be committed to the pass's check
// once the rows before it are: the running totals at its end.
struct WindowCheck {
  bool ok = true;
  std::vector<double> sums, weighted_sums, abs_dev;
  std::vector<char> ternary, column_ok, block_ok;
  uint64_t hash = 0;
  double weight_total = 0.0, last_event_time = 0.0;
  bool fractional_weights = false;
  int64_t events = 0, event_times = 0, tied_times = 0, events_at_time = 0;
};

// The events of rows in time order, the distinct event times and those with
// tied events, counted on from where `Check` (the pass's check) left them
// and without branches on the statuses, which follow no pattern.
struct EventTally {
  int64_t events = 0, event_times = 0, tied_times = 0, events_at_time = 0;
  double last_event_time = 0.0;

  template <class Check>
  static EventTally after(const Check& check) {
    EventTally e;
    e.event_times = check.event_times;
    e.tied_times = check.tied_times;
    e.events_at_time = check.events_at_time;
    e.last_event_time = check.last_event_time;
    return e;
  }
  void add(double t, bool event) {
    const bool same = event & (events_at_time > 0) & (t == last_event_time);
    events += event;
    tied_times += same & (events_at_time == 1);
    event_times += event & !same;
    events_at_time = event ? (same ? events_at_time + 1 : 1) : events_at_time;
    last_event_time = event ? t : last_event_time;
  }
  void store(WindowCheck& out) const {
    out.events = events;
    out.event_times = event_times;
    out.tied_times = tied_times;
    out.events_at_time = events_at_time;
    out.last_event_time = last_event_time;
  }
};

// The memory of the rows a clustered fit's worker keeps between the two
// rounds of an iteration, handed back once round two is done with it and
// taken again at the next iteration: fresh pages from the system at every
// iteration cost as much as reading the rows again (and, returned to the
// system, stall every thread of the process). It holds no more than the
// largest budget allowed in this process (a worker's memory for a fit, or
// one recording's), and nothing once the fit ends (clear()).
class KeptRowsPool {
 public:
  static KeptRowsPool& instance() {
    static KeptRowsPool pool;
    return pool;
  }
  void allow(int64_t doubles) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = std::max(limit_, doubles);
  }
  // A buffer of at least `size` doubles, its contents undefined.
  std::vector<double> take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i)
        if (free_[i].size() >= size && (best == free_.size() || free_[i].size() < free_[best].size()))
          best = i;
      if (best < free_.size()) {
        std::vector<double> out = std::move(free_[best]);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        held_ -= static_cast<int64_t>(out.size());
        return out;
      }
    }
    return std::vector<double>(size);
  }
  void give(std::vector<double>&& buffer) {
    if (buffer.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ + static_cast<int64_t>(buffer.size()) > limit_) return;
    held_ += static_cast<int64_t>(buffer.size());
    free_.push_back(std::move(buffer));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<double>>().swap(free_);
    held_ = 0;
    limit_ = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<double>> free_;
  int64_t held_ = 0, limit_ = 0;
};

// A window's rows as a recording keeps them: time, covariates column by
// column, case weights and offsets when the model has them, one after the
// other in one buffer (from KeptRowsPool), and the statuses.
struct KeptWindow {
  int64_t rows = 0;
  std::vector<double> values;
  std::vector<int> status;
};

namespace detail {

inline const char* role_name(int c, int p, const StreamModel& model) {
  if (c == 0) return "time";
  if (c == 1) return "status";
  if (c < p + 2) return "covariate";
  if (c == p + 2 && model.weights) return "weights";
  if (c == model.offset_column(p) && model.offset) return "offset";
  if (c == model.cluster_column(p) && model.cluster) return "cluster";
  return "start";
}

inline std::string column_name(const ColumnLayout& layout, int c, int p, const StreamModel& model) {
  return "column `" + layout.names[static_cast<size_t>(c)] + "` (" + role_name(c, p, model) + ")";
}

inline const char* format_label(const std::string& format) {
  if (format.empty()) return "?";
  switch (format[0]) {
    case 'b': return "boolean";
    case 'c': return "int8";
    case 'C': return "uint8";
    case 's': return "int16";
    case 'S': return "uint16";
    case 'i': return "int32";
    case 'I': return "uint32";
    case 'l': return "int64";
    case 'L': return "uint64";
    case 'f': return "float32";
    case 'g': return "float64";
    case 'u': case 'U': case 'v': return "string";
    case 't': return "date/time";
    case 'd': return "decimal";
    case 'e': return "float16";
    default: return "a nested or other type";
  }
}

// The schema's columns, checked: p + 2 of them (and the model's weight and
// offset columns), supported numeric formats, no dictionary encoding.
inline ColumnLayout read_columns(const ArrowSchema* schema, int p, const StreamModel& model,
                               const std::string& label) {
  const int64_t expected = static_cast<int64_t>(p) + 2 + model.extra();
  if (schema->n_children != expected)
    throw stream_error(format_text(
        "%s has %lld columns, expected %lld (time, status and %d covariate%s%s%s%s%s)",
        label.c_str(), static_cast<long long>(schema->n_children),
        static_cast<long long>(expected), p, p == 1 ? "" : "s",
        model.weights ? ", weights" : "", model.offset ? ", offset" : "",
        model.cluster ? ", cluster" : "", model.start ? ", start" : ""));
  ColumnLayout layout;
  for (int64_t c = 0; c < expected; ++c) {
    const ArrowSchema* child = schema->children ? schema->children[c] : nullptr;
    if (child == nullptr || child->format == nullptr)
      throw stream_error(format_text("%s: column %lld has no type", label.c_str(),
                                     static_cast<long long>(c + 1)));
    layout.names.emplace_back(child->name != nullptr ? child->name : "");
    layout.formats.emplace_back(child->format);
    const std::string& format = layout.formats.back();
    const int ci = static_cast<int>(c);
    if (child->dictionary != nullptr)
      throw stream_error(label + ": " + column_name(layout, ci, p, model) +
                         " is dictionary-encoded (a factor?): expand it into numeric columns");
    if (format.size() != 1 || !format_supported(format[0]))
      throw stream_error(label + ": " + column_name(layout, ci, p, model) + " has type " +
                         format_label(format) + " (Arrow format \"" + format +
                         "\"); only boolean, integer and floating-point columns can be read");
  }
  return layout;
}

// Refuses a stream whose columns differ, in name or type, from the layout.
inline void match_columns(const ColumnLayout& want, const ColumnLayout& got,
                          const std::string& label) {
  for (size_t c = 0; c < want.names.size(); ++c) {
    if (got.names[c] != want.names[c])
      throw stream_error(format_text(
          "%s: column %d is named `%s`, but `%s` in the first stream of the source; every "
          "stream must have the same columns in the same order",
          label.c_str(), static_cast<int>(c + 1), got.names[c].c_str(),
          want.names[c].c_str()));
    if (got.formats[c] != want.formats[c])
      throw stream_error(format_text(
          "%s: column `%s` has type %s, but %s in the first stream of the source; every "
          "stream must have the same column types",
          label.c_str(), got.names[c].c_str(), format_label(got.formats[c]),
          format_label(want.formats[c])));
  }
}

// 64-bit integer columns convert to double exactly only up to 2^53.
inline void check_int64_exact(const ColumnView& view, int64_t from, int64_t count,
                              const std::string& where) {
  constexpr uint64_t kLimit = 9007199254740992ULL;  // 2^53
  const int64_t start = view.base + from;
  if (view.format == 'l') {
    const int64_t* v = static_cast<const int64_t*>(view.values) + start;
    for (int64_t i = 0; i < count; ++i) {
      const uint64_t magnitude =
          v[i] < 0 ? 0ULL - static_cast<uint64_t>(v[i]) : static_cast<uint64_t>(v[i]);
      if (magnitude > kLimit)
        throw stream_error(format_text("%s holds %lld, beyond 2^53: not exact as a double",
                                       where.c_str(), static_cast<long long>(v[i])));
    }
  } else if (view.format == 'L') {
    const uint64_t* v = static_cast<const uint64_t*>(view.values) + start;
    for (int64_t i = 0; i < count; ++i)
      if (v[i] > kLimit)
        throw stream_error(format_text("%s holds %llu, beyond 2^53: not exact as a double",
                                       where.c_str(), static_cast<unsigned long long>(v[i])));
  }
}

inline uint64_t double_bits(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// splitmix64's finaliser: every input bit reaches every output bit, so that
// the sum of row hashes below does not cancel for rows that differ a little.
inline uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A covariate's bits turned by its column's own amount, so that values
// moved between columns change a row's XOR fold of them.
inline uint64_t column_turned(uint64_t bits, int column) {
  const int turn = 1 + (7 * column) % 63;
  return (bits << turn) | (bits >> (64 - turn));
}

// A row's hash word from the fold of its covariates, its time (-0 as 0) and
// whether it died.
inline uint64_t row_word(uint64_t fold, double time, bool event) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  const uint64_t word = fold * kMultiplier + double_bits(time == 0.0 ? 0.0 : time);
  return word * kMultiplier + (event ? 1ULL : 0ULL);
}

// One row's step of the pass hash: a bijection of the hash for any fixed
// word (xor, odd multiply, xorshift), so that a change to one row's word always
// changes the hash, and the xorshift carries high bits down so that changes
// in two rows do not cancel through the top bit.
inline uint64_t mix_row(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
  return hash ^ (hash >> 32);
}

// Adds `value` to the sum `sum` + `error` (Neumaier's compensated
// summation): `error` keeps what rounding took from `sum`.
inline void compensated_add(double& sum, double& error, double value) {
  const double t = sum + value;
  if (std::fabs(sum) >= std::fabs(value))
    error += (sum - t) + value;
  else
    error += (value - t) + sum;
  sum = t;
}

// A hash of one whole counting-process row. Summed over the rows it gives
// the same value in any order, which is how a stream sorted by time and its
// companion sorted by start are matched.
inline uint64_t row_hash(double time, double status, double start, const double* x, int p,
                         const double* weight, const double* offset) {
  // A polynomial over the row's words (cheap, and order-dependent within the
  // row), then one full mix.
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  uint64_t h = double_bits(time == 0.0 ? 0.0 : time);
  h = h * kMultiplier + (status == 1.0 ? 1ULL : 0ULL);
  h = h * kMultiplier + double_bits(start == 0.0 ? 0.0 : start);
  for (int j = 0; j < p; ++j) h = h * kMultiplier + double_bits(x[j]);
  if (weight != nullptr) h = h * kMultiplier + double_bits(*weight);
  if (offset != nullptr) h = h * kMultiplier + double_bits(*offset);
  return mix64(h);
}

}  // namespace detail

// The companion of a stream of counting-process rows: the same rows sorted by
// non-increasing start time, read in step with the main stream so that rows
// leave the risk sets as the sweep passes their start. Only one decoded block
// is held at a time. Its rows are checked for their start order here, and for
// being the main stream's rows by the sum of row hashes at the end.
class LeavingRows {
 public:
  LeavingRows(ArrowArrayStream* stream, std::string label, int p, int64_t stride,
              StreamModel model, std::function<void()> between_batches)
      : label_(std::move(label)), p_(p), stride_(stride), model_(model),
        between_batches_(std::move(between_batches)) {
    stream_ = *stream;  // moved in: the caller's copy no longer owns it
    stream->release = nullptr;
  }
  LeavingRows(const LeavingRows&) = delete;
  LeavingRows& operator=(const LeavingRows&) = delete;
  ~LeavingRows() {
    batch_.reset();
    schema_.reset();
    release_stream(&stream_);
  }

  const std::string& label() const { return label_; }
  int64_t rows() const { return rows_; }
  uint64_t row_set_hash() const { return row_set_hash_; }
  // The first and last start time taken (NaN before any).
  double first_start() const { return first_start_; }
  double last_start() const { return last_taken_; }

  // Whether a row is left to read; makes it the current row. `columns` is the
  // main stream's layout, which the companion must have.
  bool next(const ColumnLayout& columns) {
    if (pos_ < count_) return true;
    if (ended_) return false;
    if (schema_.s.release == nullptr) open(columns);
    for (;;) {
      if (from_ + count_ < batch_length_) {
        from_ += count_;
        count_ = std::min<int64_t>(kBlock, batch_length_ - from_);
        decode(columns);
        pos_ = 0;
        return true;
      }
      if (between_batches_) between_batches_();
      batch_.reset();
      if (stream_.get_next == nullptr || stream_.get_next(&stream_, &batch_.a) != 0) {
        batch_.a.release = nullptr;
        const std::string text = stream_last_error(&stream_);
        if (text.find("user interrupt") != std::string::npos)
          throw stream_interrupted(label_ + ": interrupted");
        throw stream_error(label_ + ": cannot read a batch: " + text);
      }
      if (batch_.a.release == nullptr) {
        ended_ = true;
        count_ = pos_ = 0;
        return false;
      }
      batch_length_ = batch_.a.length > 0 ? batch_.a.length : 0;
      from_ = 0;
      count_ = 0;
      if (batch_length_ > 0) {
        try {
          batch_column_views(&batch_.a, formats_, views_, &columns.names);
        } catch (const stream_error& e) {
          throw stream_error(label_ + ": " + e.what());
        }
      }
    }
  }

  // The current row's start time, raw covariates (stride apart, zeros past
  // p), case weight and offset.
  double start() const { return start_[static_cast<size_t>(pos_)]; }
  double* x() { return x_.data() + pos_ * stride_; }
  double weight() const { return model_.weights ? weight_[static_cast<size_t>(pos_)] : 1.0; }
  double offset() const { return model_.offset ? offset_[static_cast<size_t>(pos_)] : 0.0; }

  // Counts and hashes the current row (before its covariates are centred),
  // then moves past it.
  void take() {
    const size_t i = static_cast<size_t>(pos_);
    row_set_hash_ += detail::row_hash(time_[i], status_[i], start_[i], x(), p_,
                                      model_.weights ? &weight_[i] : nullptr,
                                      model_.offset ? &offset_[i] : nullptr);
    if (rows_ == 0) first_start_ = start_[i];
    last_taken_ = start_[i];
    rows_ += 1;
    ++pos_;
  }

  // Reads the rows no sweep needed, to count and hash them all.
  void drain(const ColumnLayout& columns) {
    while (next(columns)) take();
  }

 private:
  static constexpr int64_t kBlock = 1024;

  void open(const ColumnLayout& columns) {
    if (stream_.release == nullptr)
      throw stream_error(label_ + ": null or already-released Arrow stream");
    if (stream_.get_schema == nullptr || stream_.get_schema(&stream_, &schema_.s) != 0) {
      schema_.s.release = nullptr;
      throw stream_error(label_ + ": cannot read its schema: " + stream_last_error(&stream_));
    }
    const ColumnLayout got = detail::read_columns(&schema_.s, p_, model_, label_);
    detail::match_columns(columns, got, label_);
    for (const std::string& f : got.formats) formats_.push_back(f[0]);
  }

  void decode(const ColumnLayout& columns) {
    const size_t count = static_cast<size_t>(count_);
    if (time_.size() < count) {
      time_.resize(count);
      status_.resize(count);
      weight_.resize(count);
      offset_.resize(count);
      start_.resize(count);
      x_.assign(count * static_cast<size_t>(stride_) + 1, 0.0);
    }
    const int ncol = p_ + 2 + model_.extra();
    for (int c = 0; c < ncol; ++c) {
      const ColumnView& view = views_[static_cast<size_t>(c)];
      if (view.format == 'l' || view.format == 'L')
        detail::check_int64_exact(view, from_, count_,
                                  label_ + ": " + detail::column_name(columns, c, p_, model_));
    }
    decode_column(views_[0], from_, count_, time_.data(), 1);
    decode_column(views_[1], from_, count_, status_.data(), 1);
    for (int j = 0; j < p_; ++j)
      decode_column(views_[static_cast<size_t>(2 + j)], from_, count_, x_.data() + j, stride_);
    if (model_.weights) decode_column(views_[static_cast<size_t>(p_ + 2)], from_, count_, weight_.data(), 1);
    if (model_.offset)
      decode_column(views_[static_cast<size_t>(model_.offset_column(p_))], from_, count_,
                    offset_.data(), 1);
    decode_column(views_[static_cast<size_t>(model_.start_column(p_))], from_, count_,
                  start_.data(), 1);
    for (int64_t i = 0; i < count_; ++i) {
      const double s = start_[static_cast<size_t>(i)];
      const int64_t row = rows_ + i + 1;
      if (!std::isfinite(s))
        throw stream_error(format_text("%s, row %lld: the start time is %s; start times must be finite",
                                       label_.c_str(), static_cast<long long>(row),
                                       std::isnan(s) ? "NaN" : "infinite"));
      if (s > last_start_)
        throw stream_error(format_text(
            "%s, row %lld: start time %.17g follows start time %.17g: its rows must come in "
            "non-increasing start time order",
            label_.c_str(), static_cast<long long>(row), s, last_start_));
      last_start_ = s;
    }
  }

  ArrowArrayStream stream_;
  std::string label_;
  int p_;
  int64_t stride_;
  StreamModel model_;
  std::function<void()> between_batches_;
  OwnedSchema schema_;
  OwnedArray batch_;
  std::vector<char> formats_;
  std::vector<ColumnView> views_;
  int64_t batch_length_ = 0, from_ = 0, count_ = 0, pos_ = 0, rows_ = 0;
  bool ended_ = false;
  double last_start_ = std::numeric_limits<double>::infinity();
  uint64_t row_set_hash_ = 0;
  double first_start_ = std::numeric_limits<double>::quiet_NaN();
  double last_taken_ = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> time_, status_, weight_, offset_, start_, x_;
};

// Sums is PackedSumsT<P>; see dispatch_covariates().
template <class Sums>
class CoxStreamStateT final : public CoxStreamState {
 public:
  CoxStreamStateT(int p, bool census, const std::vector<double>& beta,
                  const std::vector<double>& center, ColumnLayout columns, StreamModel model)
      : CoxStreamState(p, census, beta, center, std::move(columns), model), sums_(p),
        s1_(static_cast<size_t>(p), 0.0), score_(static_cast<size_t>(p), 0.0),
        tie_wx_(static_cast<size_t>(p), 0.0), tie_x_(static_cast<size_t>(p), 0.0),
        start_sums_(p), replay_sums_(p), start_s1_(static_cast<size_t>(p), 0.0),
        group_s1_(static_cast<size_t>(p), 0.0), group_wx_(static_cast<size_t>(p), 0.0),
        stride_(padded_row_stride(p)) {}

  ~CoxStreamStateT() override {
    join_window();
    release_kept();
  }

  // Hands the kept windows' memory back for the next recording; replay()
  // then refuses.
  void release_kept() override {
    for (KeptWindow& w : kept_windows_) KeptRowsPool::instance().give(std::move(w.values));
    std::vector<KeptWindow>().swap(kept_windows_);
    kept_doubles_ = 0;
    if (keep_windows_) replay_overflow_ = true;
  }

  void consume(ArrowArrayStream* stream, const std::string& label) override {
    if (finished_) throw stream_error("the evaluation state is spent");
    if (stream == nullptr || stream->release == nullptr)
      throw stream_error(label + ": null or already-released Arrow stream");
    OwnedSchema schema;
    if (stream->get_schema == nullptr || stream->get_schema(stream, &schema.s) != 0) {
      schema.s.release = nullptr;
      throw stream_error(label + ": cannot read its schema: " + stream_last_error(stream));
    }
    const ColumnLayout got = detail::read_columns(&schema.s, p_, model_, label);
    if (columns_.empty())
      columns_ = got;
    else
      detail::match_columns(columns_, got, label);
    std::vector<char> formats;
    for (const std::string& f : got.formats) formats.push_back(f[0]);
    if (model_.start) {
      if (!leaving_)
        throw stream_error(label + " holds counting-process rows (a start time column), which "
                                   "are read with their companion sorted by start time; none was given");
      if (!main_label_.empty())
        throw stream_error(label + ": counting-process rows come in one stream (with its "
                                   "companion) per stratum, not several");
      main_label_ = label;
    }

    std::vector<ColumnView> views;
    int64_t row = 0;  // rows of this stream read so far
    try {
      read_batches(stream, schema, label, formats, views, row);
      // The rows of the window being filled are checked before the stream
      // is done with, so that its faults are this stream's.
      if (windowed_) settle_filling();
    } catch (...) {
      // A fault found here comes after the rows still being checked: a
      // fault among those is the first and wins.
      if (windowed_ && !window_faulted_) settle_filling();
      throw;
    }
    schema.reset();
    release_stream(stream);
  }

  void read_batches(ArrowArrayStream* stream, OwnedSchema& schema, const std::string& label,
                    const std::vector<char>& formats, std::vector<ColumnView>& views,
                    int64_t& row) {
    for (;;) {
      if (between_batches) between_batches();
      OwnedArray batch;
      if (stream->get_next == nullptr || stream->get_next(stream, &batch.a) != 0) {
        batch.a.release = nullptr;
        const std::string text = stream_last_error(stream);
        schema.reset();
        release_stream(stream);
        if (text.find("user interrupt") != std::string::npos)
          throw stream_interrupted(label + ": interrupted");
        throw stream_error(label + ": cannot read a batch: " + text);
      }
      if (batch.a.release == nullptr) break;
      const int64_t length = batch.a.length;
      if (length <= 0) continue;
      try {
        batch_column_views(&batch.a, formats, views, &columns_.names);
      } catch (const stream_error& e) {
        throw stream_error(label + ": " + e.what());
      }
      const bool windows = window_check();
      // Without 64-bit integers to check block by block, a window pass takes
      // the batch at once, or on one thread in pieces that stay in the cache
      // from their copy into the window to their check.
      const int64_t step = !windows || int64_columns(views) ? kBlock
                           : threads_ == 1                  ? kPieceRows
                                                            : length;
      for (int64_t from = 0; from < length; from += step) {
        const int64_t count = std::min<int64_t>(step, length - from);
        if (windows) {
          // Copied into the window unchecked: the window's threads check
          // its rows before it is computed.
          append_block(views, from, count, label, row);
          row += count;
          continue;
        }
        // Covariates held as float64 are read straight from the batch by the
        // check's sweep, which writes them into the rows as it goes.
        const bool direct = float64_covariates(views);
        decode_block(views, from, count, label, !direct);
        if (direct)
          check_fast<true>(count, label, row, views, from);
        else
          check_fast<false>(count, label, row, views, from);
        if (!census_) rows(count);
        row += count;
      }
    }
  }

  RiskTotals totals() const override {
    // A pass over windows sums its rows as each window is computed: until it
    // finishes, its own sums lag behind the rows read.
    if (windowed_)
      throw stream_error("the risk-set totals of a pass are known once it finishes");
    RiskTotals out;
    out.s0 = s0_;
    out.shift = has_shift_ ? shift_ : -std::numeric_limits<double>::infinity();
    out.s1 = s1_;
    out.s2.assign(static_cast<size_t>(p_) * p_, 0.0);
    std::vector<double> wxx(out.s2.size()), nh(out.s2.size());
    sums_.store(out.s2.data(), wxx.data(), nh.data(), p_);
    out.rows = emptied_ ? at_risk_ : at_risk_ - carried_;
    out.emptied = emptied_;
    return out;
  }

  void partition(int64_t carried) override {
    if (!model_.start) throw stream_error("only counting-process rows are read as partitions of a stratum");
    if (check_.rows > 0 || start_mode_ || replay_mode_)
      throw stream_error("a partition's carried rows must be given before any row, starting sums or recording");
    if (carried < 0) throw stream_error("the number of carried rows must not be negative");
    partition_ = true;
    carried_ = carried;
    at_risk_ = carried;
  }

  void set_leaving(ArrowArrayStream* stream, const std::string& label) override {
    if (!model_.start) throw stream_error(label + ": only counting-process rows have a companion");
    if (leaving_ || check_.rows > 0)
      throw stream_error(label + ": a companion must come once, before any row");
    if (stream == nullptr || stream->release == nullptr)
      throw stream_error(label + ": null or already-released Arrow stream");
    leaving_.reset(new LeavingRows(stream, label, p_, stride_, model_, between_batches));
  }

  // The rows' own sums stay relative to their own shift; each tie group is
  // folded from them and the starting sums, as replay() folds a recorded
  // group, so that reading a partition again and replaying it agree to the
  // bit.
  void start(const RiskTotals& start) override {
    if (model_.start && !partition_)
      throw stream_error("starting sums of counting-process rows need the partition's carried rows first");
    if (check_.rows > 0) throw stream_error("starting sums must come before any row");
    if (replay_mode_ || keep_windows_) throw stream_error("a recording pass takes no starting sums");
    if (window_eligible()) {
      // A plain pass over windows starts its carried sums from them, as
      // replay() starts its kept windows.
      load_carry(start, carry_);
      window_score_.assign(static_cast<size_t>(p_), 0.0);
      window_nh_.assign(static_cast<size_t>(p_) * p_, 0.0);
      return;
    }
    start_mode_ = true;
    load_start(start, start_view_, start_s1_, start_sums_);
  }

  void record_replay(int64_t budget) override {
    if (census_ || start_mode_ || check_.rows > 0)
      throw stream_error("only a fresh evaluation state without starting sums records its groups");
    if (model_.start && !partition_)
      throw stream_error("a recording of counting-process rows needs the partition's carried rows first");
    if (!window_score_.empty())
      throw stream_error("only a fresh evaluation state without starting sums records its groups");
    replay_budget_ = budget;
    if (window_eligible()) {
      keep_windows_ = true;
      KeptRowsPool::instance().allow(budget);
    } else {
      replay_mode_ = true;
    }
  }

  PassResult replay(const RiskTotals& start) const override {
    if (keep_windows_) return replay_windows(start);
    if (!replay_mode_ || !finished_ || replay_overflow_)
      throw stream_error("the state holds no complete recording of its tie groups");
    StartView view;
    std::vector<double> s1(static_cast<size_t>(p_), 0.0);
    Sums start_sums(p_), work(p_);
    load_start(start, view, s1, start_sums);
    std::vector<double> group_s1(static_cast<size_t>(p_), 0.0), group_wx(group_s1);
    PassResult out;
    out.score.assign(static_cast<size_t>(p_), 0.0);
    double ll = 0.0;
    const double* rec = replay_.data();
    const double* end = rec + replay_.size();
    // Groups after the risk set emptied are folded without the starting sums,
    // as the pass over the rows folds them.
    const StartView none;
    for (int64_t group = 0; rec < end; ++group)
      rec += fold_group(rec, replay_drop_ >= 0 && group >= replay_drop_ ? none : view,
                        s1.data(), start_sums, work, group_s1.data(), group_wx.data(),
                        out.score.data(), ll);
    out.loglik = ll;
    out.information.assign(static_cast<size_t>(p_) * p_, 0.0);
    work.store_neg_hessian(out.information.data(), p_);
    return out;
  }

  void score_from(const ScoreRecord& groups) override {
    if (census_ || check_.rows > 0)
      throw stream_error("a score pass needs a fresh evaluation state");
    const size_t g = groups.time.size(), p = static_cast<size_t>(p_);
    if (groups.hazard.size() != g || groups.share_hazard.size() != g ||
        groups.xhazard.size() != g * p || groups.xbar_mean.size() != g * p ||
        groups.xbar_share.size() != g * p)
      throw stream_error("the score record must have one value (p values) per group");
    score_groups_ = groups;
    // Rows need the hazard up to their own time, which comes later in the
    // stream: the increments are summed from the earliest time (the end of
    // the record), so that no right-censored row's value is a difference of
    // large sums. A start-stop row takes the difference between the sums at
    // its stop and at its start, which cancels when the hazard before its
    // start dwarfs that of its interval: the sums carry their rounding errors
    // (Neumaier's compensation), so that the difference keeps its digits.
    // Each has g + 1 entries, the last one zero (nothing before the earliest
    // time).
    cum_hazard_.assign(2 * (g + 1), 0.0);
    cum_xhazard_.assign(2 * (g + 1) * p, 0.0);
    double h = 0.0, h_error = 0.0;
    std::vector<double> xh(p, 0.0), xh_error(p, 0.0);
    for (size_t k = g; k-- > 0;) {
      detail::compensated_add(h, h_error, groups.hazard[k]);
      cum_hazard_[2 * k] = h;
      cum_hazard_[2 * k + 1] = h_error;
      double* cxh = cum_xhazard_.data() + 2 * k * p;
      for (size_t j = 0; j < p; ++j) {
        detail::compensated_add(xh[j], xh_error[j], groups.xhazard[k * p + j]);
        cxh[j] = xh[j];
        cxh[p + j] = xh_error[j];
      }
    }
    score_mode_ = true;
    score_sums_ = ScoreSums();
    score_sums_.total.assign(p, 0.0);
    if (!model_.cluster) score_sums_.cross.assign(p * p, 0.0);
    residual_.assign(p, 0.0);
    plain_residual_.assign(p, 0.0);
  }

  PassResult finish() override {
    if (finished_) throw stream_error("the evaluation state is spent");
    finished_ = true;
    if (windowed_) finish_windows();
    if (score_mode_) {
      if ((has_group_ ? score_group_ + 1 : 0) != score_groups_.time.size())
        throw stream_error("the rows have fewer distinct times than in the pass before");
    } else if (!census_ && has_group_) {
      end_group();
    }
    // A score pass reads the rows by stop time alone: their starts locate
    // them among the recorded times, and the census matched the companion.
    if (model_.start && !score_mode_) {
      if (partition_)
        leave_partition();
      else
        check_companion();
      check_.companion_rows = leaving_->rows();
      check_.companion_hash = leaving_->row_set_hash();
      check_.companion_first = leaving_->first_start();
      check_.companion_last = leaving_->last_start();
    }
    PassResult out;
    out.loglik = ll_;
    out.score = score_;
    out.information.assign(static_cast<size_t>(p_) * p_, 0.0);
    if (start_mode_) {
      replay_sums_.store_neg_hessian(out.information.data(), p_);
    } else {
      std::vector<double> s2(out.information.size()), wxx(out.information.size());
      sums_.store(s2.data(), wxx.data(), out.information.data(), p_);
    }
    if (groups_only_ && !census_) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      out.loglik = nan;
      std::fill(out.score.begin(), out.score.end(), nan);
      std::fill(out.information.begin(), out.information.end(), nan);
    }
    return out;
  }

 private:
  static constexpr int64_t kBlock = 1024;
  static constexpr int64_t kPieceRows = 4096;

  bool int64_columns(const std::vector<ColumnView>& views) const {
    for (const ColumnView& view : views)
      if (view.format == 'l' || view.format == 'L') return true;
    return false;
  }

  bool float64_covariates(const std::vector<ColumnView>& views) const {
    for (int j = 0; j < p_; ++j)
      if (views[static_cast<size_t>(2 + j)].format != 'g') return false;
    return true;
  }

  // Without `covariates`, the covariates are left for the check's sweep.
  void decode_block(const std::vector<ColumnView>& views, int64_t from, int64_t count,
                    const std::string& label, bool covariates = true) {
    if (time_.size() < static_cast<size_t>(count)) {
      time_.resize(static_cast<size_t>(count));
      status_.resize(static_cast<size_t>(count));
      weight_.resize(static_cast<size_t>(count));
      offset_.resize(static_cast<size_t>(count));
      cluster_.resize(static_cast<size_t>(count));
      start_.resize(static_cast<size_t>(count));
      x_.assign(static_cast<size_t>(count) * stride_ + 1, 0.0);
    }
    const int ncol = p_ + 2 + model_.extra();
    for (int c = 0; c < ncol; ++c) {
      const ColumnView& view = views[static_cast<size_t>(c)];
      if (view.format == 'l' || view.format == 'L')
        detail::check_int64_exact(view, from, count,
                                  label + ": " + detail::column_name(columns_, c, p_, model_));
    }
    decode_column(views[0], from, count, time_.data(), 1);
    decode_column(views[1], from, count, status_.data(), 1);
    if (covariates)
      for (int j = 0; j < p_; ++j)
        decode_column(views[static_cast<size_t>(2 + j)], from, count, x_.data() + j, stride_);
    int next = p_ + 2;
    if (model_.weights) decode_column(views[static_cast<size_t>(next++)], from, count, weight_.data(), 1);
    if (model_.offset) decode_column(views[static_cast<size_t>(next++)], from, count, offset_.data(), 1);
    if (model_.cluster) decode_column(views[static_cast<size_t>(next)], from, count, cluster_.data(), 1);
    if (model_.start)
      decode_column(views[static_cast<size_t>(model_.start_column(p_))], from, count,
                    start_.data(), 1);
  }

  [[noreturn]] void row_fault(const std::string& label, int64_t row, const std::string& what) {
    throw stream_error(format_text("%s, row %lld: ", label.c_str(),
                                   static_cast<long long>(row + 1)) + what);
  }

  // The checks of check_block() over a whole block as flags, with its
  // running totals kept in locals and committed only when every row passed;
  // a block with a fault is checked again by check_block(), which names the
  // first faulty row with its own message. With the number of covariates
  // fixed at compile time the covariate loop unrolls, and each value's turn
  // in the fold is a constant. The hash takes one word per row (the folded
  // covariates, time, status and the model's columns, combined by odd
  // multiplies) and one mix_row() step, instead of a step per word.
  // With Direct, the covariates are float64 columns read from `views` at
  // rows [from, from + count) and written into the rows here.
  template <bool Direct>
  void check_fast(int64_t count, const std::string& label, int64_t row0,
                  const std::vector<ColumnView>& views, int64_t from) {
    constexpr int P = Sums::kCovariates;
    const int p = P > 0 ? P : p_;
    constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    constexpr double kMax = std::numeric_limits<double>::max();
    const size_t np = static_cast<size_t>(p);
    if (fast_sums_.size() < np) {
      fast_sums_.resize(np);
      fast_weighted_.resize(np);
      fast_ternary_.resize(np);
    }
    double local_sums[P > 0 ? P : 1], local_weighted[P > 0 ? P : 1];
    unsigned char local_ternary[P > 0 ? P : 1];
    double* sums = P > 0 ? local_sums : fast_sums_.data();
    double* weighted = P > 0 ? local_weighted : fast_weighted_.data();
    unsigned char* ternary = P > 0 ? local_ternary : fast_ternary_.data();
    const double* local_columns[P > 0 ? P : 1];
    if (Direct && fast_columns_.size() < np) fast_columns_.resize(np);
    const double** columns = P > 0 ? local_columns : fast_columns_.data();
    if (Direct)
      for (int j = 0; j < p; ++j) {
        const ColumnView& view = views[static_cast<size_t>(2 + j)];
        columns[j] = static_cast<const double*>(view.values) + view.base + from;
      }
    for (int j = 0; j < p; ++j) {
      sums[j] = check_.sums[static_cast<size_t>(j)];
      weighted[j] = check_.weighted_sums[static_cast<size_t>(j)];
      ternary[j] = true;
    }
    const bool weights = model_.weights, offset = model_.offset, cluster = model_.cluster,
               start_times = model_.start;
    bool ok = true, fractional = check_.fractional_weights;
    double prev = check_.rows > 0 ? check_.last : std::numeric_limits<double>::infinity();
    double weight_total = check_.weight_total;
    int64_t events = 0;
    // Distinct event times and those with tied events, for the memory a
    // clustered fit's recording of the groups takes.
    int64_t event_times = check_.event_times, tied_times = check_.tied_times;
    int64_t events_at_time = check_.events_at_time;
    double last_event_time = check_.last_event_time;
    uint64_t hash = check_.hash, row_set_hash = check_.row_set_hash;
    for (int64_t i = 0; i < count; ++i) {
      const size_t r = static_cast<size_t>(i);
      const double t = time_[r];
      const double s = status_[r];
      ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
      prev = t;
      events += s == 1.0 ? 1 : 0;
      if (s == 1.0) {
        if (events_at_time > 0 && t == last_event_time) {
          if (++events_at_time == 2) tied_times += 1;
        } else {
          event_times += 1;
          events_at_time = 1;
          last_event_time = t;
        }
      }
      double* xi = x_.data() + i * stride_;
      uint64_t fold = 0;
      MIRROWFEN_UNROLL
      for (int j = 0; j < p; ++j) {
        const double v = Direct ? columns[j][i] : xi[j];
        if (Direct) xi[j] = v;
        const double a = std::fabs(v);
        ok = ok & (a <= kMax);
        sums[j] = sums[j] + v;
        ternary[j] = ternary[j] & ((a == 0.0) | (a == 1.0));
        fold ^= detail::column_turned(detail::double_bits(v), j);
      }
      uint64_t word = detail::row_word(fold, t, s == 1.0);
      if (weights) {
        const double cw = weight_[r];
        ok = ok & (cw > 0.0) & (cw <= kMax);
        for (int j = 0; j < p; ++j)
          weighted[j] = weighted[j] + cw * (Direct ? columns[j][i] : xi[j]);
        weight_total += cw;
        if (cw != std::floor(cw)) fractional = true;
        word = word * kMultiplier + detail::double_bits(cw);
      }
      if (offset) {
        ok = ok & (std::fabs(offset_[r]) <= kMax);
        word = word * kMultiplier + detail::double_bits(offset_[r]);
      }
      if (cluster) {
        ok = ok & (std::fabs(cluster_[r]) <= kMax);
        word = word * kMultiplier + detail::double_bits(cluster_[r]);
      }
      if (start_times) {
        const double st = start_[r];
        ok = ok & (std::fabs(st) <= kMax) & (st < t);
        word = word * kMultiplier + detail::double_bits(st == 0.0 ? 0.0 : st);
        row_set_hash += detail::row_hash(t, s, st, xi, p_, weights ? &weight_[r] : nullptr,
                                         offset ? &offset_[r] : nullptr);
      }
      hash = detail::mix_row(hash, word);
    }
    if (!ok) {
      // check_ is as the block found it: the row-by-row check throws at the
      // first fault, with the rows before it counted.
      check_block(count, label, row0);
      throw stream_error(label + ": a row of this block was refused, but no check names it");
    }
    if (count == 0) return;
    for (int j = 0; j < p; ++j) {
      check_.sums[static_cast<size_t>(j)] = sums[j];
      if (weights) check_.weighted_sums[static_cast<size_t>(j)] = weighted[j];
      if (!ternary[j]) check_.ternary[static_cast<size_t>(j)] = false;
    }
    check_.weight_total = weight_total;
    check_.fractional_weights = fractional;
    check_.hash = hash;
    check_.row_set_hash = row_set_hash;
    if (check_.rows == 0) check_.first = time_[0];
    check_.last = time_[static_cast<size_t>(count - 1)];
    check_.rows += count;
    check_.events += events;
    check_.event_times = event_times;
    check_.tied_times = tied_times;
    check_.events_at_time = events_at_time;
    check_.last_event_time = last_event_time;
  }

  // Every row is checked before it is used: finite time in non-increasing
  // order, status 0 or 1, finite covariates. The check's running totals
  // cover the raw (uncentred) values.
  void check_block(int64_t count, const std::string& label, int64_t row0) {
    for (int64_t i = 0; i < count; ++i) {
      const double t = time_[static_cast<size_t>(i)];
      const double s = status_[static_cast<size_t>(i)];
      const int64_t row = row0 + i;
      if (std::isnan(t)) row_fault(label, row, "the time is NaN; drop or impute missing values first");
      if (std::isinf(t)) row_fault(label, row, "the time is infinite; times must be finite");
      if (!(s == 0.0 || s == 1.0))
        row_fault(label, row,
                  format_text("status %s in column `%s`: statuses must be 0 (censored) or 1 "
                              "(event)",
                              std::isnan(s) ? "NaN" : format_text("%.17g", s).c_str(),
                              columns_.names[1].c_str()));
      if (check_.rows > 0 && t > check_.last)
        row_fault(label, row,
                  format_text("time %.17g follows time %.17g: rows must come in "
                              "non-increasing time order",
                              t, check_.last));
      const double cw = model_.weights ? weight_[static_cast<size_t>(i)] : 1.0;
      if (model_.weights && !(std::isfinite(cw) && cw > 0.0))
        row_fault(label, row,
                  format_text("case weight %s in column `%s`: weights must be positive and finite",
                              format_text("%.17g", cw).c_str(),
                              columns_.names[static_cast<size_t>(p_ + 2)].c_str()));
      if (model_.offset && !std::isfinite(offset_[static_cast<size_t>(i)]))
        row_fault(label, row,
                  format_text("offset %s in column `%s`: offsets must be finite",
                              format_text("%.17g", offset_[static_cast<size_t>(i)]).c_str(),
                              columns_.names[static_cast<size_t>(model_.offset_column(p_))].c_str()));
      if (model_.cluster && !std::isfinite(cluster_[static_cast<size_t>(i)]))
        row_fault(label, row,
                  format_text("cluster id %s in column `%s`: cluster ids must be finite "
                              "(missing ids are not allowed)",
                              format_text("%.17g", cluster_[static_cast<size_t>(i)]).c_str(),
                              columns_.names[static_cast<size_t>(model_.cluster_column(p_))].c_str()));
      const double start = model_.start ? start_[static_cast<size_t>(i)] : 0.0;
      if (model_.start && !std::isfinite(start))
        row_fault(label, row,
                  format_text("the start time is %s; start times must be finite",
                              std::isnan(start) ? "NaN" : "infinite"));
      if (model_.start && !(start < t))
        row_fault(label, row,
                  format_text("start time %.17g is not less than time %.17g: an interval "
                              "(start, time] must end after it starts, as Surv() requires",
                              start, t));
      const double* xi = x_.data() + i * stride_;
      for (int j = 0; j < p_; ++j) {
        if (!std::isfinite(xi[j]))
          row_fault(label, row,
                    format_text("covariate `%s` is %s; covariates must be finite",
                                columns_.names[static_cast<size_t>(2 + j)].c_str(),
                                std::isnan(xi[j]) ? "NaN" : "infinite"));
        check_.sums[static_cast<size_t>(j)] += xi[j];
        if (model_.weights) check_.weighted_sums[static_cast<size_t>(j)] += cw * xi[j];
        if (!(xi[j] == 0.0 || xi[j] == 1.0 || xi[j] == -1.0))
          check_.ternary[static_cast<size_t>(j)] = false;
      }
      // Covariates enter the hash folded into one word per row, each value
      // rotated by its column, so that values moved between rows or columns
      // change it as well as changed times and statuses.
      uint64_t fold = 0;
      for (int j = 0; j < p_; ++j) {
        fold ^= detail::column_turned(detail::double_bits(xi[j]), j);
      }
      check_.mix(fold);
      if (model_.weights) {
        check_.weight_total += cw;
        if (cw != std::floor(cw)) check_.fractional_weights = true;
        check_.mix(detail::double_bits(cw));
      }
      if (model_.offset) check_.mix(detail::double_bits(offset_[static_cast<size_t>(i)]));
      if (model_.cluster) check_.mix(detail::double_bits(cluster_[static_cast<size_t>(i)]));
      if (model_.start) {
        check_.mix(detail::double_bits(start == 0.0 ? 0.0 : start));
        check_.row_set_hash += detail::row_hash(
            t, s, start, xi, p_, model_.weights ? &weight_[static_cast<size_t>(i)] : nullptr,
            model_.offset ? &offset_[static_cast<size_t>(i)] : nullptr);
      }
      if (check_.rows == 0) check_.first = t;
      check_.last = t;
      check_.rows += 1;
      if (s == 1.0) {
        check_.events += 1;
        if (check_.events_at_time > 0 && t == check_.last_event_time) {
          if (++check_.events_at_time == 2) check_.tied_times += 1;
        } else {
          check_.event_times += 1;
          check_.events_at_time = 1;
          check_.last_event_time = t;
        }
      }
      check_.mix(detail::double_bits(t == 0.0 ? 0.0 : t));
      check_.mix(s == 1.0 ? 1ULL : 0ULL);
    }
  }

  // The Efron row steps over a checked block, with centred covariates and
  // weights relative to the running shift.
  // Plain rows (no case weights, offsets, start times, score or record
  // mode) take a copy of the loop without those branches.
  void rows(int64_t count) {
    if (count <= 0) return;
    // Without given centres, the first row's covariates serve: any point
    // inside the data keeps the sums free of the covariates' location.
    if (center_.empty()) center_.assign(x_.data(), x_.data() + p_);
    const bool plain = !model_.weights && !model_.offset && !model_.start && !score_mode_ &&
                       record_what_ == kRecordNothing;
    if (plain)
      rows_as<true>(count);
    else
      rows_as<false>(count);
  }

  // Plain evaluations (from zero sums, with or without case weights,
  // offsets and Breslow's ties) gather their rows into windows for the
  // threaded parts pass; the rest (records, scores, replays, starting sums,
  // counting-process rows, and the caller's choice) take the rows one by one
  // in order.
  bool window_pass() const { return window_eligible() && !replay_mode_ && !start_mode_; }

  // Whether the state's evaluation runs over windows, from zero or from
  // starting sums, keeping its windows or not.
  bool window_eligible() const {
    return p_ > 0 && !in_order_ && !census_ && !score_mode_ && record_what_ == kRecordNothing &&
           !model_.start;
  }

  // Rows per window, a rule of p alone (about 32 MiB of rows, at least four
  // parts), unless given: the bits depend on it, so it never depends on the
  // threads. Eight threads need windows that large to outweigh handing each
  // over; one thread checks each piece of a window as it is copied in, while
  // the piece is in the cache.
  int64_t window_capacity() const {
    if (window_rows_ > 0) return window_rows_;
    const int64_t by_bytes = (int64_t(32) << 20) / (8 * (static_cast<int64_t>(p_) + 4));
    return std::max<int64_t>(4 * kPartRows, by_bytes);
  }

  // Whether the rows go through windows checked on threads: those of a
  // window pass, and a census's (which computes nothing).
  bool window_check() const {
    return p_ > 0 && !in_order_ && !model_.start && (census_ || window_pass());
  }

  // Copies a block of a batch's rows, unchecked, into the current window,
  // each full one going to its threads. 64-bit integers are checked here,
  // before any value of the block is taken, as decode_block() checks them.
  void append_block(const std::vector<ColumnView>& views, int64_t from, int64_t count,
                    const std::string& label, int64_t row0) {
    const int ncol = p_ + 2 + model_.extra();
    for (int c = 0; c < ncol; ++c) {
      const ColumnView& view = views[static_cast<size_t>(c)];
      if (view.format == 'l' || view.format == 'L')
        detail::check_int64_exact(view, from, count,
                                  label + ": " + detail::column_name(columns_, c, p_, model_));
    }
    windowed_ = true;
    if (!census_) at_risk_ += count;
    const bool copy_checked = threads_ == 1 && plain_check() && float64_covariates(views);
    if (copy_checked) piece_source_.resize(static_cast<size_t>(p_));
    for (int64_t i = 0; i < count;) {
      RowWindow& w = windows_[current_];
      if (w.capacity == 0) w.reserve(window_capacity(), p_, model_);
      const int64_t take = std::min(count - i, w.capacity - w.rows);
      const int64_t at = from + i;
      const size_t to = static_cast<size_t>(w.rows);
      w.mark(w.rows, label, row0 + i);
      // float64 columns are copied as they are.
      const auto copy = [&](const ColumnView& view, double* out) {
        if (view.format == 'g')
          std::memcpy(out, static_cast<const double*>(view.values) + view.base + at,
                      static_cast<size_t>(take) * sizeof(double));
        else
          decode_column(view, at, take, out, 1);
      };
      copy(views[0], w.time.data() + to);
      copy(views[1], w.raw_status.data() + to);
      if (copy_checked) {
        // One thread copies the covariates as it checks them.
        if (w.checked < w.rows) settle_filling();
        for (int j = 0; j < p_; ++j) {
          const ColumnView& view = views[static_cast<size_t>(2 + j)];
          piece_source_[static_cast<size_t>(j)] =
              static_cast<const double*>(view.values) + view.base + at;
        }
        if (center_.empty() && !census_)
          for (int j = 0; j < p_; ++j) center_.push_back(piece_source_[static_cast<size_t>(j)][0]);
        const int64_t first = w.rows;
        w.rows += take;
        i += take;
        check_piece(w, first);
        if (w.rows == w.capacity) flush_window(false);
        continue;
      }
      for (int j = 0; j < p_; ++j)
        copy(views[static_cast<size_t>(2 + j)], w.x.data() + j * w.capacity + w.rows);
      int next = p_ + 2;
      if (model_.weights) copy(views[static_cast<size_t>(next++)], w.weight.data() + to);
      if (model_.offset) copy(views[static_cast<size_t>(next++)], w.offset.data() + to);
      if (model_.cluster) copy(views[static_cast<size_t>(next)], w.cluster.data() + to);
      // Without given centres, the first row's covariates serve (a faulty
      // first row stops the pass before they are used).
      if (center_.empty() && !census_)
        for (int j = 0; j < p_; ++j) center_.push_back(w.x[static_cast<size_t>(j * w.capacity)]);
      w.rows += take;
      i += take;
      if (w.rows == w.capacity)
        flush_window(false);
      else if (threads_ == 1)
        settle_filling();  // one thread checks the rows while they are in the cache
    }
  }

  // The sums of covariates [j0, j0 + K) over rows [from, to) of a window,
  // each in row order as check_fast() sums it, into `out`, going on from
  // what `out` holds (rows are taken in pieces, in order, by one thread).
  template <int K>
  void column_group(const RowWindow& w, int j0, int64_t from, int64_t to, WindowCheck& out) {
    if (model_.weights) {
      if (census_)
        column_group_as<K, true, false>(w, j0, from, to, out);
      else
        column_group_as<K, true, true>(w, j0, from, to, out);
    } else {
      if (census_)
        column_group_as<K, false, false>(w, j0, from, to, out);
      else
        column_group_as<K, false, true>(w, j0, from, to, out);
    }
  }

  template <int K, bool Weights, bool Deviations>
  void column_group_as(const RowWindow& w, int j0, int64_t from, int64_t to, WindowCheck& out) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const double* col[K];
    double sum[K], weighted[K], dev[K], c[K];
    bool fine[K], ternary[K];
    for (int k = 0; k < K; ++k) {
      const size_t j = static_cast<size_t>(j0 + k);
      col[k] = w.x.data() + (j0 + k) * w.capacity;
      sum[k] = out.sums[j];
      weighted[k] = out.weighted_sums[j];
      dev[k] = out.abs_dev[j];
      c[k] = Deviations ? center_[j] : 0.0;
      fine[k] = out.column_ok[j] != 0;
      ternary[k] = out.ternary[j] != 0;
    }
    const double* cw = Weights ? w.weight.data() : nullptr;
    for (int64_t i = from; i < to; ++i) {
      MIRROWFEN_UNROLL
      for (int k = 0; k < K; ++k) {
        const double v = col[k][i];
        const double a = std::fabs(v);
        fine[k] = fine[k] & (a <= kMax);
        sum[k] = sum[k] + v;
        ternary[k] = ternary[k] & ((a == 0.0) | (a == 1.0));
        if (Weights) weighted[k] = weighted[k] + cw[i] * v;
        if (Deviations) {
          if (Weights)
            dev[k] += cw[i] * std::fabs(v - c[k]);
          else
            dev[k] += std::fabs(v - c[k]);
        }
      }
    }
    for (int k = 0; k < K; ++k) {
      const size_t j = static_cast<size_t>(j0 + k);
      out.sums[j] = sum[k];
      out.weighted_sums[j] = weighted[k];
      out.abs_dev[j] = dev[k];
      out.ternary[j] = ternary[k];
      out.column_ok[j] = fine[k];
    }
  }

  // Checks rows [from, to) of a window as check_fast() checks a block, into
  // `out` from the pass's check as it stands (which covers the rows before
  // them), and writes their 0/1 statuses. Each covariate's sums and
  // absolute deviations are summed in row order by one thread, the rows'
  // hash words are made by blocks on all, then one sweep chains the words
  // and counts the events in row order: the same bits as check_fast() and
  // the row-by-row pass, whatever the threads. The census's checks of the
  // same rows, row by row, give the same totals.
  bool check_window(RowWindow& w, int64_t from, int64_t to, int threads, WindowCheck& out) {
    constexpr int P = Sums::kCovariates;
    const int p = P > 0 ? P : p_;
    constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr int64_t kCheckRows = 16384;
    const size_t np = static_cast<size_t>(p);
    out.ok = true;
    out.sums = check_.sums;
    out.weighted_sums = check_.weighted_sums;
    out.abs_dev = abs_dev_;
    out.ternary.assign(np, 1);
    out.column_ok.assign(np, 1);
    const int64_t n = to - from;
    const int blocks = static_cast<int>((n + kCheckRows - 1) / kCheckRows);
    out.block_ok.assign(static_cast<size_t>(blocks), 1);
    const bool weights = model_.weights, offset = model_.offset, cluster = model_.cluster;
    const double* time = w.time.data();
    const double* raw_status = w.raw_status.data();
    const double* cw = weights ? w.weight.data() : nullptr;
    const double before =
        check_.rows > 0 ? check_.last : std::numeric_limits<double>::infinity();
    const int64_t cap = w.capacity;
    const double* x = w.x.data();

    // Covariates in groups of up to four, one group per task: a group's
    // running sums advance side by side, row by row.
    const int group = std::max(1, std::min(4, (p + threads - 1) / std::max(1, threads)));
    const int groups = (p + group - 1) / group;
    const auto column_task = [&](int g, int64_t lo, int64_t hi) {
      const int j0 = g * group, k = std::min(group, p - j0);
      switch (k) {
        case 1: return column_group<1>(w, j0, lo, hi, out);
        case 2: return column_group<2>(w, j0, lo, hi, out);
        case 3: return column_group<3>(w, j0, lo, hi, out);
        default: return column_group<4>(w, j0, lo, hi, out);
      }
    };
    if constexpr (P > 0) {
      if (plain_check())
        return census_ ? check_plain<false, false>(w, from, to, out)
                       : check_plain<true, false>(w, from, to, out);
    }
    const auto block_task = [&](int b) {
      const int64_t lo = from + static_cast<int64_t>(b) * kCheckRows;
      const int64_t hi = std::min(to, lo + kCheckRows);
      const double* column[P > 0 ? P : 1];
      std::vector<const double*> runtime_columns(P > 0 ? 0 : np);
      const double** cols = P > 0 ? column : runtime_columns.data();
      for (int j = 0; j < p; ++j) cols[j] = x + j * cap;
      bool ok = true;
      double prev = lo == from ? before : time[lo - 1];
      for (int64_t i = lo; i < hi; ++i) {
        const double t = time[i];
        const double s = raw_status[i];
        ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
        prev = t;
        w.status[static_cast<size_t>(i)] = s == 1.0 ? 1 : 0;
        uint64_t fold = 0;
        MIRROWFEN_UNROLL
        for (int j = 0; j < p; ++j) {
          fold ^= detail::column_turned(detail::double_bits(cols[j][i]), j);
        }
        uint64_t word = detail::row_word(fold, t, s == 1.0);
        if (weights) {
          ok = ok & (cw[i] > 0.0) & (cw[i] <= kMax);
          word = word * kMultiplier + detail::double_bits(cw[i]);
        }
        if (offset) {
          ok = ok & (std::fabs(w.offset[static_cast<size_t>(i)]) <= kMax);
          word = word * kMultiplier + detail::double_bits(w.offset[static_cast<size_t>(i)]);
        }
        if (cluster) {
          ok = ok & (std::fabs(w.cluster[static_cast<size_t>(i)]) <= kMax);
          word = word * kMultiplier + detail::double_bits(w.cluster[static_cast<size_t>(i)]);
        }
        w.words[static_cast<size_t>(i)] = word;
      }
      out.block_ok[static_cast<size_t>(b)] = ok;
    };
    if (threads <= 1) {
      // One thread takes the rows block by block, every sweep over a block
      // while it is in the cache: the same sums, in the same order.
      for (int b = 0; b < blocks; ++b) {
        const int64_t lo = from + static_cast<int64_t>(b) * kCheckRows;
        const int64_t hi = std::min(to, lo + kCheckRows);
        for (int g = 0; g < groups; ++g) column_task(g, lo, hi);
        block_task(b);
      }
    } else {
      run_indexed(groups + blocks, std::min(threads, groups + blocks), [&](int task, int) {
        if (task < groups)
          column_task(task, from, to);
        else
          block_task(task - groups);
      });
    }
    for (int j = 0; j < p; ++j) out.ok = out.ok && out.column_ok[static_cast<size_t>(j)];
    for (int b = 0; b < blocks; ++b) out.ok = out.ok && out.block_ok[static_cast<size_t>(b)];
    if (!out.ok) return false;

    uint64_t hash = check_.hash;
    double weight_total = check_.weight_total;
    bool fractional = check_.fractional_weights;
    EventTally tally = EventTally::after(check_);
    const uint64_t* words = w.words.data();
    for (int64_t i = from; i < to; ++i) {
      hash = detail::mix_row(hash, words[i]);
      tally.add(time[i], raw_status[i] == 1.0);
    }
    if (weights)
      for (int64_t i = from; i < to; ++i) {
        weight_total += cw[i];
        if (cw[i] != std::floor(cw[i])) fractional = true;
      }
    out.hash = hash;
    out.weight_total = weight_total;
    out.fractional_weights = fractional;
    tally.store(out);
    return true;
  }

  // Whether check_window() takes its rows on one thread with check_plain().
  bool plain_check() const {
    return Sums::kCovariates > 0 && !model_.weights && !model_.offset && !model_.cluster;
  }

  // check_window() for rows without case weights, offsets or cluster ids,
  // with fewer than 13 covariates, on one thread and in one sweep: each value is read once for its column's sum,
  // its deviation and its row's hash word, and the hash chain and the event
  // counts go on row by row in the same sweep. Every sum is taken in row
  // order as everywhere else, so the bits are the same. A non-finite value
  // leaves its column's sum non-finite for good, so values are tested one
  // by one only in a column whose sum is not finite; a column already seen
  // to hold a value other than -1, 0 and 1 is not tested for that again.
  // With Copy, covariate k of row i comes from source[k][i - from] (a
  // batch's float64 column) and is written into the window here.
  template <bool Deviations, bool Copy>
  bool check_plain(RowWindow& w, int64_t from, int64_t to, WindowCheck& out,
                   const double* const* source = nullptr) {
    if (!census_ && checks_ == kCheckSame) return check_light<true, Copy>(w, from, to, out, source);
    if (!census_ && checks_ == kCheckSafe) return check_light<false, Copy>(w, from, to, out, source);
    constexpr int P = Sums::kCovariates > 0 ? Sums::kCovariates : 1;
    constexpr double kMax = std::numeric_limits<double>::max();
    const int64_t cap = w.capacity;
    double* col[P];
    const double* src[P];
    double sum[P], dev[P], c[P];
    for (int k = 0; k < P; ++k) {
      col[k] = w.x.data() + k * cap;
      src[k] = Copy ? source[k] - from : col[k];
      sum[k] = out.sums[static_cast<size_t>(k)];
      dev[k] = out.abs_dev[static_cast<size_t>(k)];
      c[k] = Deviations ? center_[static_cast<size_t>(k)] : 0.0;
    }
    const double* time = w.time.data();
    const double* raw_status = w.raw_status.data();
    int* status = w.status.data();
    double prev = check_.rows > 0 ? check_.last : std::numeric_limits<double>::infinity();
    bool ok = true;
    uint64_t hash = check_.hash;
    EventTally tally = EventTally::after(check_);
    for (int64_t i = from; i < to; ++i) {
      const double t = time[i];
      const double s = raw_status[i];
      ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
      prev = t;
      const bool event = s == 1.0;
      status[i] = event ? 1 : 0;
      uint64_t fold = 0;
      MIRROWFEN_UNROLL
      for (int k = 0; k < P; ++k) {
        const double v = src[k][i];
        if (Copy) col[k][i] = v;
        sum[k] = sum[k] + v;
        if (Deviations) dev[k] += std::fabs(v - c[k]);
        fold ^= detail::column_turned(detail::double_bits(v), k);
      }
      uint64_t word = detail::row_word(fold, t, event);
      hash = detail::mix_row(hash, word);
      tally.add(t, event);
    }
    for (int k = 0; k < P; ++k) {
      const size_t j = static_cast<size_t>(k);
      bool fine = true;
      if (!std::isfinite(sum[k]))
        for (int64_t i = from; i < to; ++i) fine = fine & (std::fabs(col[k][i]) <= kMax);
      out.column_ok[j] = fine;
      ok = ok && fine;
      bool ternary = true;
      if (check_.ternary[j])
        for (int64_t i = from; i < to; ++i) {
          const double a = std::fabs(col[k][i]);
          ternary = ternary & ((a == 0.0) | (a == 1.0));
        }
      out.ternary[j] = ternary;
      out.sums[j] = sum[k];
      out.abs_dev[j] = dev[k];
    }
    out.ok = ok;
    if (!ok) return false;
    out.hash = hash;
    out.weight_total = check_.weight_total;
    out.fractional_weights = check_.fractional_weights;
    tally.store(out);
    return true;
  }

  // check_plain() without the covariates' sums, deviations and ternary
  // flags, and without the hash unless Hash: the same verdict on every row,
  // and the same hash. Covariates are taken column by column, each value
  // tested finite by its bits (the exponent all ones carries into the top
  // bit) and folded into its row's hash word as check_plain() folds it (by
  // exclusive or, in any order); then one sweep over the rows checks times
  // and statuses and chains the words.
  template <bool Hash, bool Copy>
  bool check_light(RowWindow& w, int64_t from, int64_t to, WindowCheck& out,
                   const double* const* source) {
    constexpr int P = Sums::kCovariates > 0 ? Sums::kCovariates : 1;
    constexpr uint64_t kMagnitude = 0x7fffffffffffffffULL, kExponentUnit = 0x0010000000000000ULL;
    constexpr double kMax = std::numeric_limits<double>::max();
    const int64_t cap = w.capacity;
    uint64_t* words = w.words.data();
    bool ok = true;
    for (int k = 0; k < P; ++k) {
      double* col = w.x.data() + k * cap;
      const double* src = Copy ? source[k] - from : col;
      const int turn = 1 + (7 * k) % 63;
      uint64_t bad = 0;
      for (int64_t i = from; i < to; ++i) {
        const double v = src[i];
        if (Copy) col[i] = v;
        const uint64_t bits = detail::double_bits(v);
        bad |= (bits & kMagnitude) + kExponentUnit;
        if (Hash) {
          const uint64_t turned = (bits << turn) | (bits >> (64 - turn));
          words[i] = k == 0 ? turned : words[i] ^ turned;
        }
      }
      const bool fine = (bad >> 63) == 0;
      out.column_ok[static_cast<size_t>(k)] = fine;
      ok = ok && fine;
    }
    const double* time = w.time.data();
    const double* raw_status = w.raw_status.data();
    int* status = w.status.data();
    double prev = check_.rows > 0 ? check_.last : std::numeric_limits<double>::infinity();
    uint64_t hash = check_.hash;
    EventTally tally = EventTally::after(check_);
    for (int64_t i = from; i < to; ++i) {
      const double t = time[i];
      const double s = raw_status[i];
      ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
      prev = t;
      const bool event = s == 1.0;
      status[i] = event ? 1 : 0;
      if (Hash) {
        uint64_t word = detail::row_word(words[i], t, event);
        hash = detail::mix_row(hash, word);
      }
      tally.add(t, event);
    }
    out.ok = ok;
    if (!ok) return false;
    out.hash = hash;
    out.weight_total = check_.weight_total;
    out.fractional_weights = check_.fractional_weights;
    tally.store(out);
    return true;
  }

  // Adds a window's checked rows [from, to) to the pass's check.
  void commit_check(const RowWindow& w, int64_t from, int64_t to, const WindowCheck& in) {
    if (to <= from) return;
    for (int j = 0; j < p_; ++j) {
      const size_t k = static_cast<size_t>(j);
      check_.sums[k] = in.sums[k];
      if (model_.weights) check_.weighted_sums[k] = in.weighted_sums[k];
      if (!in.ternary[k]) check_.ternary[k] = false;
    }
    if (!census_) abs_dev_ = in.abs_dev;
    check_.weight_total = in.weight_total;
    check_.fractional_weights = in.fractional_weights;
    check_.hash = in.hash;
    if (check_.rows == 0) check_.first = w.time[static_cast<size_t>(from)];
    check_.last = w.time[static_cast<size_t>(to - 1)];
    check_.rows += to - from;
    check_.events += in.events;
    check_.event_times = in.event_times;
    check_.tied_times = in.tied_times;
    check_.events_at_time = in.events_at_time;
    check_.last_event_time = in.last_event_time;
  }

  // Names the first refused row among a window's rows [from, to): they are
  // checked again one by one, block by block, from the check as the rows
  // before them left it; throws.
  [[noreturn]] void window_fault(const RowWindow& w, int64_t from, int64_t to) {
    window_faulted_ = true;
    if (time_.size() < static_cast<size_t>(kBlock)) {
      const size_t b = static_cast<size_t>(kBlock);
      time_.resize(b);
      status_.resize(b);
      weight_.resize(b);
      offset_.resize(b);
      cluster_.resize(b);
      start_.resize(b);
      x_.assign(b * static_cast<size_t>(stride_) + 1, 0.0);
    }
    for (size_t k = 0; k < w.segments.size(); ++k) {
      const RowWindow::Segment& seg = w.segments[k];
      const int64_t end = k + 1 < w.segments.size() ? w.segments[k + 1].begin : w.rows;
      const int64_t lo = std::max(seg.begin, from), hi = std::min(end, to);
      for (int64_t a = lo; a < hi; a += kBlock) {
        const int64_t count = std::min<int64_t>(kBlock, hi - a);
        for (int64_t i = 0; i < count; ++i) {
          const size_t r = static_cast<size_t>(a + i), q = static_cast<size_t>(i);
          time_[q] = w.time[r];
          status_[q] = w.raw_status[r];
          if (model_.weights) weight_[q] = w.weight[r];
          if (model_.offset) offset_[q] = w.offset[r];
          if (model_.cluster) cluster_[q] = w.cluster[r];
          for (int j = 0; j < p_; ++j)
            x_[q * static_cast<size_t>(stride_) + static_cast<size_t>(j)] =
                w.x[static_cast<size_t>(j * w.capacity) + r];
        }
        check_block(count, seg.label, seg.row0 + (a - seg.begin));
      }
    }
    throw stream_error("a row of a window was refused, but no check names it");
  }

  // Checks rows [first, rows) of the window being filled, just taken from
  // piece_source_ (float64 covariates) and written into it by the check.
  void check_piece(RowWindow& w, int64_t first) {
    if constexpr (Sums::kCovariates > 0) {
      WindowCheck result;
      const size_t np = static_cast<size_t>(p_);
      result.sums = check_.sums;
      result.weighted_sums = check_.weighted_sums;
      result.abs_dev = abs_dev_;
      result.ternary.assign(np, 1);
      result.column_ok.assign(np, 1);
      const bool ok =
          census_ ? check_plain<false, true>(w, first, w.rows, result, piece_source_.data())
                  : check_plain<true, true>(w, first, w.rows, result, piece_source_.data());
      if (!ok) window_fault(w, first, w.rows);
      commit_check(w, first, w.rows, result);
      w.checked = w.rows;
    }
  }

  // Checks the rows of the window being filled that are not yet, with every
  // thread, once the window before it is done: the check then covers every
  // row read.
  void settle_filling() {
    wait_window();
    RowWindow& w = windows_[current_];
    if (w.rows <= w.checked) return;
    WindowCheck result;
    if (!check_window(w, w.checked, w.rows, threads_, result)) window_fault(w, w.checked, w.rows);
    commit_check(w, w.checked, w.rows, result);
    w.checked = w.rows;
  }

  // Closes the current window at its last change of time (all of it when
  // `last`); the rows of its trailing tie group open the next window. Each
  // closed window is checked, then computed (a census only checks): the
  // check of one window runs beside the computation of the one before it and
  // the reading of the next when there are threads to spare. Windows are
  // checked and computed one after the other, in order, whatever the threads.
  void flush_window(bool last) {
    RowWindow& w = windows_[current_];
    int64_t cut = w.rows;
    if (!last) {
      while (cut > 1 && w.time[static_cast<size_t>(cut - 1)] ==
                            w.time[static_cast<size_t>(cut - 2)])
        --cut;
      cut -= 1;
      if (cut <= 0) {
        // One tie group fills the window: it grows to hold the group.
        w.reserve(2 * w.capacity, p_, model_);
        return;
      }
    }
    wait_window();
    int free_window = 0;
    while (free_window == current_ || free_window == ready_) ++free_window;
    RowWindow& next = windows_[free_window];
    next.reserve(w.capacity, p_, model_);
    next.rows = w.rows - cut;
    next.checked = std::max<int64_t>(0, w.checked - cut);
    // Rows checked past the cut (at the end of a stream) are the next
    // window's now.
    w.checked = std::min(w.checked, cut);
    const size_t from = static_cast<size_t>(cut), tail = static_cast<size_t>(next.rows);
    const auto move_tail = [&](const auto& source, auto& target) {
      std::copy(source.begin() + from, source.begin() + from + tail, target.begin());
    };
    move_tail(w.time, next.time);
    move_tail(w.status, next.status);
    move_tail(w.raw_status, next.raw_status);
    for (int j = 0; j < p_; ++j)
      std::copy(w.x.begin() + j * w.capacity + cut, w.x.begin() + j * w.capacity + w.rows,
                next.x.begin() + j * next.capacity);
    if (model_.weights) move_tail(w.weight, next.weight);
    if (model_.offset) move_tail(w.offset, next.offset);
    if (model_.cluster) move_tail(w.cluster, next.cluster);
    next.segments.clear();
    for (size_t k = 0; k < w.segments.size(); ++k) {
      const RowWindow::Segment& seg = w.segments[k];
      const int64_t end = k + 1 < w.segments.size() ? w.segments[k + 1].begin : w.rows;
      if (end <= cut) continue;
      const int64_t begin = std::max(seg.begin, cut);
      next.segments.push_back(
          RowWindow::Segment{begin - cut, seg.label, seg.row0 + (begin - seg.begin)});
    }
    w.rows = cut;
    const int closed = current_;
    current_ = free_window;
    if (cut == 0) {
      w.checked = 0;
      w.segments.clear();
      return;
    }
    checking_ = closed;
    computing_ = ready_;
    ready_ = -1;
    if (threads_ > 1 && !last) {
      // The reading goes on on this thread: the windows take the others.
      const int threads = threads_ - 1;
      if (window_job_.start([this, threads] { run_windows(threads); })) return;
      // No thread to be had: the work is done here.
    }
    run_windows(threads_);
    wait_window();
    // Here the window just checked is computed at once, while its last rows
    // are still in the cache, rather than beside the next one's check.
    compute_ready();
  }

  // The job of a closed window: its unchecked rows checked and, beside
  // them, the window before it (checked already) computed. The check is
  // left for wait_window() to commit.
  void run_windows(int threads) {
    RowWindow& c = windows_[checking_];
    if (computing_ < 0 || census_) {
      window_ok_ = check_window(c, c.checked, c.rows, threads, window_check_);
      return;
    }
    RowWindow& d = windows_[computing_];
    // The check takes a third of the threads, the computation the rest; a
    // check in one sweep takes one thread, which keeps up with the rest.
    const int check_threads = plain_check() ? 1 : std::max(1, threads / 3);
    const int compute_threads = std::max(1, threads - check_threads);
    PoolTask check;
    const bool launched = threads > 1 && check.start([&] {
      window_ok_ = check_window(c, c.checked, c.rows, check_threads, window_check_);
    });
    std::exception_ptr compute_error;
    try {
      compute_window(d, launched ? compute_threads : threads);
    } catch (...) {
      compute_error = std::current_exception();
    }
    std::exception_ptr check_error;
    if (launched)
      check_error = check.take_error();
    else
      window_ok_ = check_window(c, c.checked, c.rows, threads, window_check_);
    if (compute_error) std::rethrow_exception(compute_error);
    if (check_error) std::rethrow_exception(check_error);
  }

  // Waits for the windows' job running on the pool, if any.
  void join_window() { window_job_.join(); }

  // Waits for the windows' job, then empties the window it computed and
  // commits the check of the one it checked (which waits to be computed),
  // or names its refused row.
  void wait_window() {
    if (std::exception_ptr error = window_job_.take_error()) {
      checking_ = computing_ = -1;
      window_faulted_ = true;
      std::rethrow_exception(error);
    }
    if (computing_ >= 0) {
      RowWindow& d = windows_[computing_];
      d.rows = 0;
      d.checked = 0;
      d.segments.clear();
      computing_ = -1;
    }
    if (checking_ < 0) return;
    RowWindow& c = windows_[checking_];
    if (!window_ok_) window_fault(c, c.checked, c.rows);
    commit_check(c, c.checked, c.rows, window_check_);
    c.checked = c.rows;
    ready_ = checking_;
    checking_ = -1;
  }

  // Computes the window checked last, if any.
  void compute_ready() {
    if (ready_ < 0) return;
    RowWindow& d = windows_[ready_];
    if (!census_) compute_window(d, threads_);
    d.rows = 0;
    d.checked = 0;
    d.segments.clear();
    ready_ = -1;
  }

  // One window's parts pass from the carried sums. Touches nothing but the
  // window, the carried sums and the running results, which the reading
  // thread leaves alone until wait_window().
  void compute_window(RowWindow& w, int threads) {
    if (window_score_.empty()) {
      window_score_.assign(static_cast<size_t>(p_), 0.0);
      window_nh_.assign(static_cast<size_t>(p_) * p_, 0.0);
      carry_.reset(p_);
    }
    if (keep_windows_) keep_window(w);
    const PassInput in = window_input(w);
    if (window_work_ == kWindowEvaluate || window_work_ == kWindowBoth)
      run_window(in, carry_, window_ll_, window_score_.data(), window_nh_.data(), threads);
    if (window_work_ == kWindowTotals || window_work_ == kWindowBoth) {
      CarriedSums& totals = window_work_ == kWindowBoth ? totals_carry_ : carry_;
      if (totals.s1.empty()) totals.reset(p_);
      if (weighted_window())
        window_totals<true>(in, totals, threads, part_rows_);
      else
        window_totals<false>(in, totals, threads, part_rows_);
    }
    w.rows = 0;
  }

  bool weighted_window() const { return model_.weights || model_.offset || model_.breslow; }

  PassInput window_input(const RowWindow& w) const {
    PassInput in;
    in.n = static_cast<int>(w.rows);
    in.p = p_;
    in.time = w.time.data();
    in.status = w.status.data();
    in.x = w.x.data();
    in.ldx = w.capacity;
    in.beta = beta_.data();
    in.center = center_.data();
    if (weighted_window()) {
      in.weights = model_.weights ? w.weight.data() : nullptr;
      in.offset = model_.offset && !model_.skip_offset ? w.offset.data() : nullptr;
      in.breslow = model_.breslow;
    }
    return in;
  }

  void run_window(const PassInput& in, CarriedSums& carry, double& ll, double* score,
                  double* neg_hessian, int threads) const {
    if (weighted_window())
      efron_window<true>(in, carry, ll, score, neg_hessian, threads, part_rows_);
    else
      efron_window<false>(in, carry, ll, score, neg_hessian, threads, part_rows_);
  }

  // Keeps a copy of the window's rows for replay(), or drops every kept
  // window once they outgrow the budget (a status counts as a double).
  void keep_window(const RowWindow& w) {
    if (replay_overflow_ || w.rows == 0) return;
    const int64_t per_row = p_ + 2 + (model_.weights ? 1 : 0) + (model_.offset ? 1 : 0);
    if (kept_doubles_ + w.rows * per_row > replay_budget_) {
      replay_overflow_ = true;
      release_kept();
      return;
    }
    kept_doubles_ += w.rows * per_row;
    const size_t rows = static_cast<size_t>(w.rows);
    KeptWindow kept;
    kept.rows = w.rows;
    kept.values = KeptRowsPool::instance().take(rows * static_cast<size_t>(per_row - 1));
    kept.status.assign(w.status.begin(), w.status.begin() + static_cast<std::ptrdiff_t>(rows));
    double* out = kept.values.data();
    out = std::copy(w.time.begin(), w.time.begin() + static_cast<std::ptrdiff_t>(rows), out);
    for (int j = 0; j < p_; ++j)
      out = std::copy(w.x.begin() + j * w.capacity, w.x.begin() + j * w.capacity + w.rows, out);
    if (model_.weights)
      out = std::copy(w.weight.begin(), w.weight.begin() + static_cast<std::ptrdiff_t>(rows), out);
    if (model_.offset)
      std::copy(w.offset.begin(), w.offset.begin() + static_cast<std::ptrdiff_t>(rows), out);
    kept_windows_.push_back(std::move(kept));
  }

  PassInput kept_input(const KeptWindow& w) const {
    PassInput in;
    const double* values = w.values.data();
    in.n = static_cast<int>(w.rows);
    in.p = p_;
    in.time = values;
    in.status = w.status.data();
    in.x = values + w.rows;
    in.ldx = w.rows;
    in.beta = beta_.data();
    in.center = center_.data();
    if (weighted_window()) {
      const double* after = values + w.rows * (1 + p_);
      in.weights = model_.weights ? after : nullptr;
      if (model_.weights) after += w.rows;
      in.offset = model_.offset && !model_.skip_offset ? after : nullptr;
      in.breslow = model_.breslow;
    }
    return in;
  }

  // Starting sums as the windows carry them.
  void load_carry(const RiskTotals& start, CarriedSums& carry) const {
    carry.reset(p_);
    if (!(start.s0 > 0.0)) return;
    carry.s0 = start.s0;
    carry.shift = start.shift;
    carry.has_shift = true;
    carry.s1 = start.s1;
    carry.s2 = start.s2;
  }

  // The kept windows' parts passes from starting sums, as a pass reading the
  // rows again from start() runs them: the same windows, the same bits.
  PassResult replay_windows(const RiskTotals& start) const {
    if (!finished_ || replay_overflow_)
      throw stream_error("the state holds no complete recording of its tie groups");
    CarriedSums carry;
    load_carry(start, carry);
    double ll = 0.0;
    std::vector<double> score(static_cast<size_t>(p_), 0.0);
    std::vector<double> nh(static_cast<size_t>(p_) * p_, 0.0);
    for (const KeptWindow& w : kept_windows_)
      run_window(kept_input(w), carry, ll, score.data(), nh.data(), threads_);
    // Through the packed sums, as finish() gives a pass's information.
    PassResult out;
    out.loglik = ll;
    out.score = score;
    out.information.assign(nh.size(), 0.0);
    std::vector<double> zero(nh.size(), 0.0), s2(nh.size()), wxx(nh.size());
    Sums sums(p_);
    sums.load(carry.s2.data(), zero.data(), nh.data(), p_);
    sums.store(s2.data(), wxx.data(), out.information.data(), p_);
    return out;
  }

  // The last window, then the results and the sums at the end where the
  // row-by-row pass keeps them, for finish() and totals().
  void finish_windows() {
    wait_window();
    flush_window(true);
    wait_window();
    compute_ready();
    windowed_ = false;
    for (RowWindow& w : windows_) w = RowWindow();
    if (window_score_.empty()) return;
    ll_ = window_ll_;
    score_ = window_score_;
    const CarriedSums& end = window_work_ == kWindowBoth ? totals_carry_ : carry_;
    s0_ = end.s0;
    s1_ = end.s1;
    shift_ = end.shift;
    has_shift_ = end.has_shift;
    std::vector<double> zero(static_cast<size_t>(p_) * p_, 0.0);
    sums_.load(end.s2.data(), zero.data(), window_nh_.data(), p_);
  }

  template <bool Plain>
  void rows_as(int64_t count) {
    constexpr int P = Sums::kCovariates;
    const int p = P > 0 ? P : p_;
    const double* beta = beta_.data();
    const double* center = center_.data();
    // The absolute deviations are summed in locals, in row order as before.
    double local_dev[P > 0 ? P : 1];
    double* abs_dev = P > 0 ? local_dev : abs_dev_.data();
    if (P > 0)
      for (int j = 0; j < p; ++j) abs_dev[j] = abs_dev_[static_cast<size_t>(j)];
    const bool weights = !Plain && model_.weights;
    for (int64_t i = 0; i < count; ++i) {
      const double t = time_[static_cast<size_t>(i)];
      double* xi = x_.data() + i * stride_;
      const double cw = weights ? weight_[static_cast<size_t>(i)] : 1.0;
      double eta = 0.0;
      MIRROWFEN_UNROLL
      for (int j = 0; j < p; ++j) {
        xi[j] = xi[j] - center[j];
        eta = eta + xi[j] * beta[j];
        abs_dev[j] += weights ? cw * std::fabs(xi[j]) : std::fabs(xi[j]);
      }
      if (!Plain && model_.offset && !model_.skip_offset)
        eta = eta + offset_[static_cast<size_t>(i)];
      const bool event = status_[static_cast<size_t>(i)] == 1.0;
      if (!Plain && score_mode_) {
        score_row(t, xi, eta, cw, event, i);
        continue;
      }
      if (!Plain && (record_what_ & kRecordRows)) {
        record_.eta.push_back(eta);
        record_.row_time.push_back(t);
        record_.status.push_back(event ? 1 : 0);
        if (model_.weights) record_.row_weight.push_back(cw);
        if (model_.cluster) record_.row_cluster.push_back(cluster_[static_cast<size_t>(i)]);
        if (model_.start) record_.row_start.push_back(start_[static_cast<size_t>(i)]);
      }
      if (!Plain && record_what_ != kRecordNothing) {
        record_.weight_sum += cw;
        if (model_.offset) record_.offset_sum += cw * offset_[static_cast<size_t>(i)];
      }
      // A pass that only records its rows (for concordance) needs no sums.
      if (!Plain && (record_what_ & ~kRecordBreslow) == kRecordRows) continue;
      if (!has_group_ || !(t == tie_time_)) {
        if (has_group_) end_group();
        if (!Plain && model_.start) leave_through(t);
        start_group(t);
      }
      raise_shift(eta, shift_, has_shift_, p_, s0_, s1_.data(), tie_w_, tie_wx_.data(), sums_);
      const double w = weights ? cw * std::exp(eta - shift_) : std::exp(eta - shift_);
      group_rows_ += 1;
      at_risk_ += 1;
      risk_weight_ += cw;
      s0_ = s0_ + w;
      for (int j = 0; j < p; ++j) s1_[j] = s1_[j] + w * xi[j];
      if (Plain || !groups_only_) sums_.add_row(xi, w, event);
      if (!event) censor_weight_ += cw;
      if (event) {
        tie_events_ += 1;
        tie_w_ = tie_w_ + w;
        if (weights) {
          // An event counts its case weight in the log-likelihood and score.
          event_weight_ = event_weight_ + cw;
          tie_eta_ = tie_eta_ + cw * eta;
          for (int j = 0; j < p; ++j) {
            tie_wx_[j] = tie_wx_[j] + w * xi[j];
            tie_x_[j] = tie_x_[j] + cw * xi[j];
          }
        } else {
          tie_eta_ = tie_eta_ + eta;
          for (int j = 0; j < p; ++j) {
            tie_wx_[j] = tie_wx_[j] + w * xi[j];
            tie_x_[j] = tie_x_[j] + xi[j];
          }
        }
      }
    }
    if (P > 0)
      for (int j = 0; j < p; ++j) abs_dev_[static_cast<size_t>(j)] = abs_dev[j];
  }

  // The group's log-likelihood: its events' linear predictors minus the logs
  // of the Efron denominators, which are exp(shift) times the stored ones.
  void flush_pending() {
    for (int j = 0; j < p_; ++j) score_[j] = score_[j] + tie_x_[j];
    double g = tie_eta_;
    if (model_.weighted_steps()) {
      const double events = model_.weights ? event_weight_ : static_cast<double>(tie_events_);
      sums_.weighted_group_steps(tie_events_, model_.breslow, events, s0_, tie_w_, s1_.data(),
                                 tie_wx_.data(), score_.data(), g);
      ll_ = ll_ + (g - events * shift_);
    } else {
      sums_.group_steps(tie_events_, s0_, tie_w_, s1_.data(), tie_wx_.data(), score_.data(), g);
      ll_ = ll_ + (g - static_cast<double>(tie_events_) * shift_);
    }
  }

  // Before the events at time t: the rows whose start is at or after t leave
  // the risk set, with the very weight they joined with (the same covariates,
  // centre and shift give the same bits). When the risk set empties, its sums
  // are set to exact zeros and the shift starts afresh, so that rounding left
  // by earlier rows does not carry over.
  void leave_through(double t) {
    const int p = Sums::kCovariates > 0 ? Sums::kCovariates : p_;
    const double* beta = beta_.data();
    const double* center = center_.data();
    if (leave_x_.empty()) leave_x_.assign(static_cast<size_t>(stride_), 0.0);
    double* xc = leave_x_.data();
    while (leaving_->next(columns_) && leaving_->start() >= t) {
      if (at_risk_ == 0 && partition_)
        throw stream_error(format_text(
            "%s, row %lld: a row with start time %.17g leaves the risk set when no row is at "
            "risk: the companion of a partition must hold the rows whose start time lies in "
            "the partition's range of times (cox_write_arrow(start = , partitions = ) writes "
            "them so)",
            leaving_->label().c_str(), static_cast<long long>(leaving_->rows() + 1),
            leaving_->start()));
      if (at_risk_ == 0)
        throw stream_error(format_text(
            "%s, row %lld: a row with start time %.17g leaves the risk set before any row of "
            "%s joined it: the companion must hold the same rows sorted by start time",
            leaving_->label().c_str(), static_cast<long long>(leaving_->rows() + 1),
            leaving_->start(), main_label_.c_str()));
      at_risk_ -= 1;
      risk_weight_ -= leaving_->weight();
      if (at_risk_ == 0) {
        risk_weight_ = 0.0;
        s0_ = 0.0;
        std::fill(s1_.begin(), s1_.end(), 0.0);
        sums_.clear_risk();
        has_shift_ = false;
        // The rows carried from later times have all left: the starting sums
        // serve no later group, and the totals start afresh here.
        if (partition_ && !emptied_) {
          emptied_ = true;
          start_view_.has = false;
          replay_drop_ = replay_groups_;
        }
      } else {
        const double* xi = leaving_->x();
        const double cw = leaving_->weight();
        double eta = 0.0;
        for (int j = 0; j < p; ++j) {
          xc[j] = xi[j] - center[j];
          eta = eta + xc[j] * beta[j];
        }
        // As the row joined: without its offset when the offsets are left out.
        if (model_.offset && !model_.skip_offset) eta = eta + leaving_->offset();
        // A row carried from later times may have a larger linear predictor
        // than any that joined here: the partition's own sums (which may go
        // negative) then move up to it, as when a row joins.
        if (partition_)
          raise_shift(eta, shift_, has_shift_, p_, s0_, s1_.data(), tie_w_, tie_wx_.data(), sums_);
        const double w = model_.weights ? cw * std::exp(eta - shift_) : std::exp(eta - shift_);
        s0_ = s0_ - w;
        for (int j = 0; j < p; ++j) s1_[j] = s1_[j] - w * xc[j];
        if (!groups_only_) sums_.remove_row(xc, w);
      }
      leaving_->take();
    }
  }

  // The rest of a partition's companion: rows whose start lies below the
  // partition's last time but in its range leave after its last group, so
  // that its totals are those of the rows still at risk at the bottom of its
  // range. A census only reads them.
  void leave_partition() {
    if (!leaving_)
      throw stream_error("counting-process rows are read with their companion sorted by start "
                         "time; none was given");
    if (census_) {
      leaving_->drain(columns_);
      return;
    }
    if (center_.empty()) {
      if (leaving_->next(columns_))
        throw stream_error(format_text(
            "%s holds rows that leave the risk set, but %s holds none that join it",
            leaving_->label().c_str(), main_label_.empty() ? "the partition" : main_label_.c_str()));
      return;
    }
    leave_through(-std::numeric_limits<double>::infinity());
  }

  // Every row of the companion, read to its end, must be a row of the main
  // stream: the same count and the same sum of row hashes.
  void check_companion() {
    if (!leaving_)
      throw stream_error("counting-process rows are read with their companion sorted by start "
                         "time; none was given");
    leaving_->drain(columns_);
    if (leaving_->rows() != check_.rows || leaving_->row_set_hash() != check_.row_set_hash)
      throw stream_error(format_text(
          "%s and its companion %s do not hold the same rows (%lld and %lld rows%s): the "
          "companion must hold the rows of the main file sorted by start time; write both "
          "again with cox_write_arrow(start = )",
          main_label_.c_str(), leaving_->label().c_str(), static_cast<long long>(check_.rows),
          static_cast<long long>(leaving_->rows()),
          leaving_->rows() == check_.rows ? ", but other values" : ""));
  }

  void end_group() {
    if (record_what_ & kRecordGroups) record_group();
    if (record_what_ & kRecordScore) record_score_group();
    if (tie_events_ == 0 || groups_only_) return;
    if (replay_mode_) {
      keep_group();
    } else if (start_mode_) {
      group_.clear();
      append_group(group_);
      fold_group(group_.data(), start_view_, start_s1_.data(), start_sums_, replay_sums_,
                 group_s1_.data(), group_wx_.data(), score_.data(), ll_);
    } else if (record_what_ & kRecordInformation) {
      // The group's share of the information, folded into sums that start at
      // zero for it (a difference of running totals would lose digits over
      // many groups), then added to the running total.
      const size_t pp = static_cast<size_t>(p_) * p_;
      info_total_.resize(pp);
      info_share_.assign(pp, 0.0);
      info_scratch_.resize(2 * pp);
      double* s2 = info_scratch_.data();
      double* wxx = info_scratch_.data() + pp;
      sums_.store(s2, wxx, info_total_.data(), p_);
      sums_.load(s2, wxx, info_share_.data(), p_);
      flush_pending();
      sums_.store(s2, wxx, info_share_.data(), p_);
      score_record_.information.insert(score_record_.information.end(), info_share_.begin(),
                                       info_share_.end());
      for (size_t k = 0; k < pp; ++k) info_total_[k] += info_share_[k];
      sums_.load(s2, wxx, info_total_.data(), p_);
    } else {
      flush_pending();
    }
  }

  // Starting sums as fold_group() reads them; `has` is false when nothing
  // is at risk yet.
  struct StartView {
    bool has = false;
    double s0 = 0.0, shift = 0.0;
  };

  void load_start(const RiskTotals& start, StartView& view, std::vector<double>& s1,
                  Sums& sums) const {
    view.has = start.s0 > 0.0;
    if (!view.has) return;
    view.s0 = start.s0;
    view.shift = start.shift;
    s1 = start.s1;
    std::vector<double> zero(static_cast<size_t>(p_) * p_, 0.0);
    sums.load(start.s2.data(), zero.data(), zero.data(), p_);
  }

  int steps_of(int d) const { return model_.breslow ? 1 : d; }

  // The pending group's record (see replay_group_doubles()).
  void append_group(std::vector<double>& out) const {
    const int d = tie_events_;
    out.push_back(shift_);
    out.push_back(s0_);
    out.push_back(tie_w_);
    out.push_back(tie_eta_);
    out.push_back(event_weight_);
    out.push_back(static_cast<double>(d));
    out.insert(out.end(), s1_.begin(), s1_.end());
    out.insert(out.end(), tie_x_.begin(), tie_x_.end());
    const size_t packed = sums_.packed_size();
    out.insert(out.end(), sums_.s2_packed(), sums_.s2_packed() + packed);
    if (steps_of(d) > 1) {
      out.insert(out.end(), tie_wx_.begin(), tie_wx_.end());
      out.insert(out.end(), sums_.wxx_packed(), sums_.wxx_packed() + packed);
    }
  }

  // Keeps the pending group for replay(), or drops the whole recording when
  // it would pass its budget.
  void keep_group() {
    if (replay_overflow_) return;
    replay_groups_ += 1;
    const int64_t size = replay_group_doubles(
        p_, static_cast<int64_t>(sums_.packed_size()), steps_of(tie_events_) > 1);
    if (static_cast<int64_t>(replay_.size()) + size > replay_budget_) {
      replay_overflow_ = true;
      std::vector<double>().swap(replay_);
      return;
    }
    append_group(replay_);
  }

  // Folds one recorded group from the starting sums: both sets of sums are
  // taken relative to the larger of the two shifts (each factor at most 1,
  // so neither overflows), added, and the group's Efron (or weighted) steps
  // run on them as flush_pending() runs them. `work` collects the
  // information; returns the record's length.
  int64_t fold_group(const double* rec, const StartView& start, const double* start_s1,
                     const Sums& start_sums, Sums& work, double* s1c, double* wxc,
                     double* score, double& ll) const {
    const int p = p_;
    const size_t packed = work.packed_size();
    const double local_shift = rec[0];
    const int d = static_cast<int>(rec[5]);
    const bool several = steps_of(d) > 1;
    const double* s1 = rec + 6;
    const double* tie_x = s1 + p;
    const double* s2 = tie_x + p;
    const double* tie_wx = several ? s2 + packed : nullptr;
    const double* wxx = several ? tie_wx + p : nullptr;
    double* ws2 = work.s2_packed();
    double* wwxx = work.wxx_packed();
    double shift = local_shift, s0 = rec[1], tie_w = rec[2];
    if (start.has) {
      shift = std::max(start.shift, local_shift);
      const double a = std::exp(start.shift - shift);
      const double b = std::exp(local_shift - shift);
      s0 = start.s0 * a + s0 * b;
      tie_w = tie_w * b;
      const double* ss2 = start_sums.s2_packed();
      for (int j = 0; j < p; ++j) {
        s1c[j] = start_s1[j] * a + s1[j] * b;
        wxc[j] = several ? tie_wx[j] * b : 0.0;
      }
      for (size_t e = 0; e < packed; ++e) {
        ws2[e] = ss2[e] * a + s2[e] * b;
        wwxx[e] = several ? wxx[e] * b : 0.0;
      }
    } else {
      for (int j = 0; j < p; ++j) {
        s1c[j] = s1[j];
        wxc[j] = several ? tie_wx[j] : 0.0;
      }
      for (size_t e = 0; e < packed; ++e) {
        ws2[e] = s2[e];
        wwxx[e] = several ? wxx[e] : 0.0;
      }
    }
    for (int j = 0; j < p; ++j) score[j] = score[j] + tie_x[j];
    double g = rec[3];
    // Efron's steps of a group of several events are closed at once: in
    // order, large tie groups make them most of a partition's work, which
    // would fall on round two, after every partition was read.
    const bool closed = several && d >= kClosedTieEvents;
    if (model_.weighted_steps()) {
      const double events = model_.weights ? rec[4] : static_cast<double>(d);
      if (closed)
        work.group_closed(d, events / d, s0, tie_w, s1c, wxc, score, g);
      else
        work.weighted_group_steps(d, model_.breslow, events, s0, tie_w, s1c, wxc, score, g);
      ll = ll + (g - events * shift);
    } else {
      if (closed)
        work.group_closed(d, 1.0, s0, tie_w, s1c, wxc, score, g);
      else
        work.group_steps(d, s0, tie_w, s1c, wxc, score, g);
      ll = ll + (g - static_cast<double>(d) * shift);
    }
    return replay_group_doubles(p, static_cast<int64_t>(packed), several);
  }

  // The group's row of the record, before its Efron steps are folded, as
  // survival's weighted curves (agsurv) take it: each step carries the mean
  // case weight of the events (one step with all of it for Breslow's).
  void record_group() {
    rows_at_risk_ += group_rows_;
    const int d = tie_events_ > 0 ? tie_events_ : 0;
    const bool breslow = model_.breslow || (record_what_ & kRecordBreslow);
    const int steps = (breslow && d > 0) ? 1 : d;
    const double event_weight = model_.weights ? event_weight_ : static_cast<double>(d);
    const double step_weight = steps > 0 ? event_weight / steps : 0.0;
    double hazard = 0.0, hazard_death = 0.0, hazard2 = 0.0;
    std::vector<double> xbar(static_cast<size_t>(p_), 0.0);
    for (int k = 0; k < steps; ++k) {
      const EfronStep step(k, steps, s0_, tie_w_);
      hazard += step.inv;
      hazard_death += (1.0 - step.f) * step.inv;
      hazard2 += step.inv * step.inv;
      for (int j = 0; j < p_; ++j)
        xbar[j] += (s1_[j] - tie_wx_[j] * step.f) * step.inv * step.inv;
    }
    // Stored sums are exp(-shift) times the true ones.
    const double scale = std::exp(-shift_);
    const bool weighted = model_.weights;
    record_.time.push_back(tie_time_);
    // Unweighted rows of right-censored data are counted exactly.
    record_.n_risk.push_back(weighted || model_.start ? risk_weight_
                                                      : static_cast<double>(rows_at_risk_));
    record_.n_event.push_back(weighted ? event_weight : static_cast<double>(d));
    record_.n_censor.push_back(weighted ? censor_weight_ : static_cast<double>(group_rows_ - d));
    record_.hazard.push_back(step_weight * hazard * scale);
    record_.hazard_death.push_back(step_weight * hazard_death * scale);
    record_.hazard2.push_back(step_weight * hazard2 * scale * scale);
    for (int j = 0; j < p_; ++j) record_.xbar.push_back(step_weight * xbar[j] * scale);
  }

  // The group's row of the score record, before its steps are folded, with
  // survival's weighted steps (coxscore): Efron's d steps each take the mean
  // case weight of the events, Breslow's one step all of it.
  void record_score_group() {
    ScoreRecord& rec = score_record_;
    const int d = tie_events_;
    const int steps = (model_.breslow && d > 0) ? 1 : d;
    const double event_weight = model_.weights ? event_weight_ : static_cast<double>(d);
    const double step_weight = steps > 0 ? event_weight / steps : 0.0;
    const size_t p = static_cast<size_t>(p_);
    double hazard = 0.0, share_hazard = 0.0;
    std::vector<double> xhazard(p, 0.0), xbar_mean(p, 0.0), xbar_share(p, 0.0);
    for (int k = 0; k < steps; ++k) {
      const EfronStep step(k, steps, s0_, tie_w_);
      const double h = step_weight * step.inv;
      hazard += h;
      share_hazard += h * step.f;
      for (size_t j = 0; j < p; ++j) {
        const double xbar = (s1_[j] - tie_wx_[j] * step.f) * step.inv;
        xhazard[j] += xbar * h;
        xbar_mean[j] += xbar / steps;
        xbar_share[j] += xbar * h * step.f;
      }
    }
    // Stored sums are exp(-shift) times the true ones; means are ratios.
    const double scale = std::exp(-shift_);
    rec.time.push_back(tie_time_);
    if (record_what_ & kRecordInformation) {
      rec.group_rows.push_back(static_cast<double>(group_rows_));
      rec.group_events.push_back(static_cast<double>(d));
      rec.at_risk.push_back(static_cast<double>(at_risk_));
    }
    rec.hazard.push_back(hazard * scale);
    rec.share_hazard.push_back(share_hazard * scale);
    for (size_t j = 0; j < p; ++j) {
      rec.xhazard.push_back(xhazard[j] * scale);
      rec.xbar_mean.push_back(xbar_mean[j]);
      rec.xbar_share.push_back(xbar_share[j] * scale);
    }
  }

  // One row's score residual, as survival's coxscore defines it, times its
  // case weight: r (XH - x H) over the hazard up to its time, and for an
  // event x - xbar at its time with its Efron share of its group's steps.
  void score_row(double t, const double* xi, double eta, double cw, bool event, int64_t i) {
    const size_t p = static_cast<size_t>(p_);
    if (!has_group_ || !(t == tie_time_)) {
      score_group_ = has_group_ ? score_group_ + 1 : 0;
      if (score_group_ >= score_groups_.time.size() || !(score_groups_.time[score_group_] == t))
        throw stream_error(format_text(
            "time %.17g is not the time of the pass before at this place: a source must give "
            "the same rows in the same order on every pass", t));
      tie_time_ = t;
      has_group_ = true;
    }
    const size_t g = score_group_;
    const double r = std::exp(eta);
    // The hazard sums over the event times in (start, t]: those up to t less
    // those up to the last recorded time at or before the start (none: the
    // entry past the record, whose sums are zero). Times are recorded in
    // decreasing order.
    size_t from = score_groups_.time.size();
    if (model_.start) {
      const double start = start_[static_cast<size_t>(i)];
      const auto& times = score_groups_.time;
      from = static_cast<size_t>(
          std::lower_bound(times.begin() + static_cast<std::ptrdiff_t>(g), times.end(), start,
                           [](double time, double s) { return time > s; }) -
          times.begin());
    }
    const double* hg = cum_hazard_.data() + 2 * g;
    const double* hf = cum_hazard_.data() + 2 * from;
    const double h = (hg[0] - hf[0]) + (hg[1] - hf[1]);
    const double* xg = cum_xhazard_.data() + 2 * g * p;
    const double* xf = cum_xhazard_.data() + 2 * from * p;
    double* u = residual_.data();
    for (size_t j = 0; j < p; ++j) {
      const double cxh = (xg[j] - xf[j]) + (xg[p + j] - xf[p + j]);
      double value = r * (cxh - xi[j] * h);
      if (event)
        value += xi[j] - score_groups_.xbar_mean[g * p + j] +
                 r * (xi[j] * score_groups_.share_hazard[g] - score_groups_.xbar_share[g * p + j]);
      if (keep_rows_ != kKeepNothing) plain_residual_[j] = value;
      u[j] = value * cw;
    }
    if (keep_rows_ != kKeepNothing) keep_row(t, xi, cw, event, i);
    ScoreSums& out = score_sums_;
    if (model_.cluster) {
      double id = cluster_[static_cast<size_t>(i)];
      if (id == 0.0) id = 0.0;  // -0 and 0 are one cluster
      auto found = cluster_index_.find(detail::double_bits(id));
      size_t slot;
      if (found == cluster_index_.end()) {
        slot = out.ids.size();
        if (static_cast<int64_t>(slot + 1) * static_cast<int64_t>(std::max<size_t>(p, 1)) >
            kMaxClusterSums)
          throw stream_error(format_text(
              "column `%s` (cluster) holds more than %lld distinct cluster ids: their score "
              "sums would need more than 1 GiB",
              columns_.names[static_cast<size_t>(model_.cluster_column(p_))].c_str(),
              static_cast<long long>(kMaxClusterSums / static_cast<int64_t>(std::max<size_t>(p, 1)))));
        cluster_index_.emplace(detail::double_bits(id), slot);
        out.ids.push_back(id);
        out.sums.insert(out.sums.end(), p, 0.0);
      } else {
        slot = found->second;
      }
      double* sums = out.sums.data() + slot * p;
      for (size_t j = 0; j < p; ++j) sums[j] += u[j];
    } else {
      for (size_t m = 0; m < p; ++m)
        for (size_t j = 0; j < p; ++j) out.cross[m * p + j] += u[m] * u[j];
    }
    for (size_t j = 0; j < p; ++j) out.total[j] += u[j];
  }

  // Keeps the row's residuals (score_row() has left its unweighted score
  // residual in plain_residual_) for a residual file.
  void keep_row(double t, const double* xi, double cw, bool event, int64_t i) {
    const size_t p = static_cast<size_t>(p_);
    RowResiduals& kept = kept_;
    if (keep_rows_ & kKeepScore) {
      kept.time.push_back(t);
      kept.status.push_back(event ? 1.0 : 0.0);
      if (model_.start) kept.start.push_back(start_[static_cast<size_t>(i)]);
      if (model_.weights) kept.weight.push_back(cw);
      for (size_t j = 0; j < p; ++j)
        kept.score.push_back(plain_residual_[j]);
    }
    if ((keep_rows_ & kKeepSchoenfeld) && event) {
      kept.event_time.push_back(t);
      if (model_.weights) kept.event_weight.push_back(cw);
      for (size_t j = 0; j < p; ++j)
        kept.schoenfeld.push_back(xi[j] - score_groups_.xbar_mean[score_group_ * p + j]);
    }
    kept.rows += 1;
  }

  void start_group(double t) {
    group_rows_ = 0;
    std::fill(tie_wx_.begin(), tie_wx_.end(), 0.0);
    std::fill(tie_x_.begin(), tie_x_.end(), 0.0);
    sums_.clear_tie();
    tie_eta_ = 0.0;
    tie_w_ = 0.0;
    event_weight_ = 0.0;
    censor_weight_ = 0.0;
    tie_events_ = 0;
    tie_time_ = t;
    has_group_ = true;
  }

  Sums sums_;
  std::vector<double> s1_, score_, tie_wx_, tie_x_;
  // Starting sums (start mode), the sums the groups are folded with, and
  // scratch for one group's record and combined first-order sums.
  bool start_mode_ = false;
  StartView start_view_;
  Sums start_sums_, replay_sums_;
  std::vector<double> start_s1_, group_s1_, group_wx_, group_;
  double s0_ = 0.0, shift_ = 0.0, ll_ = 0.0;
  double tie_w_ = 0.0, tie_eta_ = 0.0, tie_time_ = 0.0, event_weight_ = 0.0;
  // Case weights of the group's censored rows and of the rows at risk.
  double censor_weight_ = 0.0, risk_weight_ = 0.0;
  int tie_events_ = 0;
  int64_t group_rows_ = 0, rows_at_risk_ = 0;
  bool has_shift_ = false, has_group_ = false, finished_ = false;
  int64_t stride_;
  std::vector<double> time_, status_, weight_, offset_, cluster_, start_, x_;
  ScoreRecord score_groups_;
  std::vector<double> cum_hazard_, cum_xhazard_, residual_, plain_residual_;
  std::vector<double> info_total_, info_share_, info_scratch_;
  std::unordered_map<uint64_t, size_t> cluster_index_;
  size_t score_group_ = 0;
  std::unique_ptr<LeavingRows> leaving_;
  std::vector<double> leave_x_;
  std::vector<double> fast_sums_, fast_weighted_;
  std::vector<unsigned char> fast_ternary_;
  std::vector<const double*> fast_columns_;
  std::string main_label_;
  RowWindow windows_[3];
  // The window being filled, the one checked (and not yet computed), and
  // those the running job checks and computes (-1: none).
  int current_ = 0, ready_ = -1, checking_ = -1, computing_ = -1;
  bool windowed_ = false, window_ok_ = true, window_faulted_ = false;
  std::vector<const double*> piece_source_;
  WindowCheck window_check_;
  // The windows' job on the pool, if any.
  PoolTask window_job_;
  CarriedSums carry_;
  double window_ll_ = 0.0;
  std::vector<double> window_score_, window_nh_;
  std::vector<KeptWindow> kept_windows_;
  CarriedSums totals_carry_;
  int64_t at_risk_ = 0;
  // A partition of counting-process rows: the rows carried from later
  // times, whether the risk set emptied, and the number of groups recorded
  // before it did (-1: it did not).
  bool partition_ = false, emptied_ = false;
  int64_t carried_ = 0, replay_groups_ = 0, replay_drop_ = -1;
};

struct StateMaker {
  int p;
  bool census;
  const std::vector<double>& beta;
  const std::vector<double>& center;
  const ColumnLayout& columns;
  StreamModel model;
  template <int P>
  std::unique_ptr<CoxStreamState> operator()() const {
    return std::unique_ptr<CoxStreamState>(
        new CoxStreamStateT<PackedSumsT<P>>(p, census, beta, center, columns, model));
  }
};

// A state for p covariates. A census state only checks and counts the rows;
// an evaluation state also evaluates at `beta` with covariates centred at
// `center` (at the first row's when `center` is empty). `columns` is the layout every stream must match, or empty to take
// the first stream's.
inline std::unique_ptr<CoxStreamState> make_cox_stream_state(
    int p, bool census, const std::vector<double>& beta, const std::vector<double>& center,
    const ColumnLayout& columns, StreamModel model = StreamModel()) {
  if (p < 0) throw stream_error("the number of covariates must not be negative");
  if (beta.size() != static_cast<size_t>(p) ||
      (center.size() != static_cast<size_t>(p) && !center.empty()))
    throw stream_error("`beta` and `center` must have one value per covariate");
  if (!columns.empty() &&
      (columns.names.size() != static_cast<size_t>(p) + 2 + model.extra() ||
       columns.formats.size() != columns.names.size()))
    throw stream_error("the column layout must name p + 2 columns and the weight and offset ones");
  return dispatch_covariates(p, StateMaker{p, census, beta, center, columns, model});
}

}  // namespace mirrowfen

#endif
