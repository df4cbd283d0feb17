// A stream fit's plain Arrow files read again for the methods after the fit,
// batch by batch on several threads: either each row's time, status and
// linear predictor (centred as the fit's), written straight into vectors of
// the census's length (for concordance), or the hazard table of the
// distinct times (for curves). The census's check of the rows (count,
// events, hash, raw column sums) is made as the evaluation state makes it,
// and the values are those of its recording passes, to the bit. Only sources
// of time, status and covariates are read so; a stream this reader cannot
// take (a fault in a row, another layout, more or fewer rows than the
// census) makes it give up, and the caller reads the source through the
// evaluation state, which names what is wrong.
#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cox_state.h"
#include "parallel_sort.h"
#include "stream_holder.h"

using namespace Rcpp;

namespace {

using mirrowfen::ColumnView;
using mirrowfen::stream_error;

// The census's check over `length` rows, in row order, as the evaluation
// state makes it: each covariate's raw sum, the hash of one word per row,
// time order and statuses, finite values (false when a row fails). With P
// fixed at compile time, the covariate loop unrolls and its sums stay in
// registers; P = 0 takes p at run time.
template <int P>
bool check_rows(const double* const* column_in, int p_runtime, int64_t length,
                const double* time, const double* status, double* sums_io, uint64_t& hash,
                double& last, int64_t& events) {
  const int p = P > 0 ? P : p_runtime;
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  constexpr double kMax = std::numeric_limits<double>::max();
  double local_sums[P > 0 ? P : 1];
  const double* local_columns[P > 0 ? P : 1];
  double* sums = P > 0 ? local_sums : sums_io;
  const double* const* column = P > 0 ? local_columns : column_in;
  if (P > 0)
    for (int j = 0; j < p; ++j) {
      local_sums[j] = sums_io[j];
      local_columns[j] = column_in[j];
    }
  bool ok = true;
  double prev = last;
  uint64_t h = hash;
  int64_t e = 0;
  for (int64_t i = 0; i < length; ++i) {
    uint64_t fold = 0;
    MIRROWFEN_UNROLL
    for (int j = 0; j < p; ++j) {
      const double v = column[j][i];
      ok = ok & (std::fabs(v) <= kMax);
      sums[j] = sums[j] + v;
      const uint64_t bits = mirrowfen::detail::double_bits(v);
      const int turn = 1 + (7 * j) % 63;
      fold ^= (bits << turn) | (bits >> (64 - turn));
    }
    const double t = time[i];
    const double s = status[i];
    ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
    prev = t;
    e += s == 1.0 ? 1 : 0;
    uint64_t word = fold * kMultiplier + mirrowfen::detail::double_bits(t == 0.0 ? 0.0 : t);
    word = word * kMultiplier + (s == 1.0 ? 1ULL : 0ULL);
    h = mirrowfen::detail::mix_row(h, word);
  }
  if (P > 0)
    for (int j = 0; j < p; ++j) sums_io[j] = local_sums[j];
  hash = h;
  last = prev;
  events += e;
  return ok;
}

struct CheckRows {
  const double* const* column;
  int p;
  int64_t length;
  const double* time;
  const double* status;
  double* sums;
  uint64_t& hash;
  double& last;
  int64_t& events;
  template <int P>
  bool operator()() const {
    return check_rows<P>(column, p, length, time, status, sums, hash, last, events);
  }
};

inline bool check_dispatch(int p, const double* const* column, int64_t length,
                           const double* time, const double* status, double* sums,
                           uint64_t& hash, double& last, int64_t& events) {
  return mirrowfen::dispatch_covariates(
      p, CheckRows{column, p, length, time, status, sums, hash, last, events});
}

// Threads kept for one reading: each batch's blocks are handed to them (and
// to the calling thread once it has done its own work), so that threads are
// started once per reading, not once per batch.
class BlockPool {
 public:
  explicit BlockPool(int threads) {
    for (int id = 1; id < threads; ++id) {
      try {
        workers_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  // Runs job(b) for b in [0, blocks) on the threads, and `own` on the
  // calling thread before it joins them.
  template <class Job, class Own>
  void run(int blocks, const Job& job, const Own& own) {
    std::function<void(int)> wrapped = [&job](int b) { job(b); };
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &wrapped;
      blocks_ = blocks;
      next_.store(0);
      busy_ = static_cast<int>(workers_.size());
      error_ = nullptr;
      ++generation_;
    }
    start_.notify_all();
    std::exception_ptr own_error;
    try {
      own();
    } catch (...) {
      own_error = std::current_exception();
    }
    drain();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return busy_ == 0; });
      job_ = nullptr;
    }
    if (own_error) std::rethrow_exception(own_error);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void drain() {
    for (int b = next_.fetch_add(1); b < blocks_; b = next_.fetch_add(1)) {
      try {
        (*job_)(b);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        next_.store(blocks_);
      }
    }
  }

  void serve() {
    long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      drain();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
      }
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  int blocks_ = 0;
  std::atomic<int> next_{0};
  int busy_ = 0;
  long generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
};

struct RowsReader {
  int p;
  std::vector<double> beta, center;
  std::vector<std::string> names, formats;
  double* time;
  double* status;
  double* eta;
  int64_t capacity;

  // The check's running totals, as the evaluation state keeps them.
  int64_t rows = 0, events = 0;
  uint64_t hash = 14695981039346656037ULL;
  double last = std::numeric_limits<double>::infinity();
  std::vector<double> sums;

  // Per batch: decoded covariates that are not float64.
  std::vector<std::vector<double>> decoded;
  BlockPool* pool = nullptr;
  int64_t block_rows = 8192;  // rows of a batch handed to a thread at a time

  // With `groups`, no rows are kept: each distinct time's row of the hazard
  // table is recorded, as the evaluation state's "groups" record does
  // (Breslow's hazard with `breslow`), from the batch buffers below.
  bool groups = false, breslow = false;
  std::vector<double> batch_time, batch_status, batch_eta, batch_weight, block_max;
  std::vector<double> block_shift;
  std::vector<char> block_has;
  // The risk set's sums relative to exp(shift), and the pending group's.
  bool has_shift = false, has_group = false;
  double shift = 0.0, s0 = 0.0, tie_w = 0.0, tie_time = 0.0;
  std::vector<double> s1, tie_wx;
  int64_t group_rows = 0, tie_events = 0, rows_at_risk = 0;
  // The record: one entry per distinct time, in the order read.
  std::vector<double> g_time, g_n_risk, g_n_event, g_n_censor, g_hazard, g_hazard_death,
      g_hazard2, g_xbar;

  void consume(ArrowArrayStream* stream) {
    if (stream == nullptr || stream->release == nullptr || stream->get_schema == nullptr ||
        stream->get_next == nullptr)
      throw stream_error("no stream");
    mirrowfen::OwnedSchema schema;
    if (stream->get_schema(stream, &schema.s) != 0) {
      schema.s.release = nullptr;
      throw stream_error("no schema");
    }
    const mirrowfen::ColumnLayout got =
        mirrowfen::detail::read_columns(&schema.s, p, mirrowfen::StreamModel(), "");
    if (got.names != names || got.formats != formats) throw stream_error("other columns");
    schema.reset();
    std::vector<char> format_chars;
    for (const std::string& f : formats) format_chars.push_back(f[0]);
    std::vector<ColumnView> views;
    PendingCheck pending;
    for (;;) {
      mirrowfen::OwnedArray batch;
      if (stream->get_next(stream, &batch.a) != 0) {
        batch.a.release = nullptr;
        throw stream_error("no batch");
      }
      if (batch.a.release == nullptr) break;
      const int64_t length = batch.a.length;
      if (length <= 0) continue;
      mirrowfen::batch_column_views(&batch.a, format_chars, views, &names);
      for (int c = 0; c < p + 2; ++c)
        mirrowfen::detail::check_int64_exact(views[static_cast<size_t>(c)], 0, length, "");
      if (length > capacity - rows) throw stream_error("more rows than the census");
      read_batch(views, length);
      if (deferred) check_later(pending, batch, length);
      rows += length;
      checkUserInterrupt();
    }
    if (!pending.finish()) throw stream_error("a row is refused");
  }

  // The census's check of the rows kept (no groups) from float64 columns:
  // each batch's on a thread of its own while the next batch is read, the
  // batch held until it ends. It goes through the rows in order, one batch
  // at a time, so its totals are those of the check in line.
  struct PendingCheck {
    std::thread worker;
    mirrowfen::OwnedArray batch;
    bool ok = true;
    // Whether every row checked so far passed.
    bool finish() {
      if (worker.joinable()) worker.join();
      batch.reset();
      return ok;
    }
    ~PendingCheck() { finish(); }
  };
  bool deferred = false;
  std::vector<const double*> deferred_columns;

  void check_later(PendingCheck& pending, mirrowfen::OwnedArray& batch, int64_t length) {
    if (!pending.finish()) throw stream_error("a row is refused");
    // The batch's buffers, now the check's to release.
    pending.batch.a = batch.a;
    batch.a.release = nullptr;
    const double* t = time + rows;
    const double* s = status + rows;
    std::vector<const double*> column = deferred_columns;
    auto check = [this, &pending, column, length, t, s] {
      pending.ok = check_dispatch(p, column.data(), length, t, s, sums.data(), hash, last, events);
    };
    try {
      pending.worker = std::thread(check);
    } catch (const std::system_error&) {
      check();
    }
  }

  void read_batch(const std::vector<ColumnView>& views, int64_t length) {
    const size_t n = static_cast<size_t>(length);
    if (decoded.size() != static_cast<size_t>(p)) decoded.resize(static_cast<size_t>(p));
    std::vector<const double*> column(static_cast<size_t>(p));
    bool all_float64 = true;
    for (int j = 0; j < p; ++j) {
      const ColumnView& view = views[static_cast<size_t>(2 + j)];
      if (view.format == 'g') {
        column[static_cast<size_t>(j)] = static_cast<const double*>(view.values) + view.base;
      } else {
        all_float64 = false;
        if (decoded[static_cast<size_t>(j)].size() < n) decoded[static_cast<size_t>(j)].resize(n);
        column[static_cast<size_t>(j)] = decoded[static_cast<size_t>(j)].data();
      }
    }
    const int blocks = static_cast<int>((length + block_rows - 1) / block_rows);
    deferred = !groups && all_float64;
    if (deferred) deferred_columns = column;
    if (!all_float64) {
      pool->run(blocks, [&](int b) {
        const int64_t lo = static_cast<int64_t>(b) * block_rows;
        const int64_t count = std::min(block_rows, length - lo);
        for (int j = 0; j < p; ++j)
          if (views[static_cast<size_t>(2 + j)].format != 'g')
            mirrowfen::decode_column(views[static_cast<size_t>(2 + j)], lo, count,
                                     decoded[static_cast<size_t>(j)].data() + lo, 1);
      }, [] {});
    }
    if (groups && batch_time.size() < n) {
      batch_time.resize(n);
      batch_status.resize(n);
      batch_eta.resize(n);
      batch_weight.resize(n);
    }
    double* const t_out = groups ? batch_time.data() : time + rows;
    double* const s_out = groups ? batch_status.data() : status + rows;
    double* const eta_out = groups ? batch_eta.data() : eta + rows;
    if (groups) {
      block_max.resize(static_cast<size_t>(blocks));
      block_shift.resize(static_cast<size_t>(blocks));
      block_has.resize(static_cast<size_t>(blocks));
    }
    bool rows_ok = true;
    // The linear predictors as the evaluation state computes them, block by
    // block on the pool; meanwhile, on this thread and in row order, the
    // census's check: column sums, the hash of each row's word, time order,
    // statuses, finite values.
    pool->run(blocks, [&](int b) {
      const int64_t lo = static_cast<int64_t>(b) * block_rows;
      const int64_t hi = std::min(length, lo + block_rows);
      for (int64_t i = lo; i < hi; ++i) {
        double e = 0.0;
        for (int j = 0; j < p; ++j) {
          const double x = column[static_cast<size_t>(j)][i] - center[static_cast<size_t>(j)];
          e = e + x * beta[static_cast<size_t>(j)];
        }
        eta_out[i] = e;
      }
      if (groups) {
        double top = eta_out[lo];
        for (int64_t i = lo + 1; i < hi; ++i)
          if (eta_out[i] > top) top = eta_out[i];
        block_max[static_cast<size_t>(b)] = top;
      }
    }, [&] {
      mirrowfen::decode_column(views[0], 0, length, t_out, 1);
      mirrowfen::decode_column(views[1], 0, length, s_out, 1);
      // With groups, the check waits to run beside the sums; rows kept
      // from float64 columns are checked beside the next batch's reading.
      if (!groups && !deferred)
        rows_ok = check_dispatch(p, column.data(), length, t_out, s_out, sums.data(), hash,
                                 last, events);
    });
    if (groups) add_groups(column, blocks, length, rows_ok);
    if (!rows_ok) throw stream_error("a row is refused");
  }

  // The risk set's shift is the largest linear predictor so far, so each
  // row's weight exp(eta - shift) is known before the sums: the weights on
  // the threads, then the sums in row order on this thread, with the very
  // operations of the evaluation state (the same bits).
  void add_groups(const std::vector<const double*>& column, int blocks, int64_t length,
                  bool& rows_ok) {
    bool has = has_shift;
    double running = shift;
    for (int b = 0; b < blocks; ++b) {
      block_has[static_cast<size_t>(b)] = has;
      block_shift[static_cast<size_t>(b)] = running;
      const double top = block_max[static_cast<size_t>(b)];
      if (!has || top > running) running = top;
      has = true;
    }
    pool->run(blocks, [&](int b) {
      const int64_t lo = static_cast<int64_t>(b) * block_rows;
      const int64_t hi = std::min(length, lo + block_rows);
      bool block_has_shift = block_has[static_cast<size_t>(b)] != 0;
      double at = block_shift[static_cast<size_t>(b)];
      for (int64_t i = lo; i < hi; ++i) {
        const double e = batch_eta[static_cast<size_t>(i)];
        if (!block_has_shift || e > at) at = e;
        block_has_shift = true;
        batch_weight[static_cast<size_t>(i)] = std::exp(e - at);
      }
    }, [] {});
    // The census's check on a thread of the pool, the sums on this one: a
    // refused row makes the sums moot, as the reading stops.
    pool->run(1, [&](int) {
      rows_ok = check_dispatch(p, column.data(), length, batch_time.data(), batch_status.data(),
                               sums.data(), hash, last, events);
    }, [&] { sum_batch(column, length); });
  }

  struct SumRows {
    RowsReader* pass;
    const std::vector<const double*>& column;
    int64_t length;
    template <int P>
    void operator()() const {
      pass->sum_rows<P>(column, length);
    }
  };

  void sum_batch(const std::vector<const double*>& column, int64_t length) {
    mirrowfen::dispatch_covariates(p, SumRows{this, column, length});
  }

  // The sums in row order; with P fixed at compile time they stay in
  // registers between groups.
  template <int P>
  void sum_rows(const std::vector<const double*>& column_in, int64_t length) {
    const int np = P > 0 ? P : p;
    double local_s1[P > 0 ? P : 1], local_twx[P > 0 ? P : 1], local_center[P > 0 ? P : 1];
    const double* local_columns[P > 0 ? P : 1];
    double* s1p = P > 0 ? local_s1 : s1.data();
    double* twx = P > 0 ? local_twx : tie_wx.data();
    const double* ctr = P > 0 ? local_center : center.data();
    const double* const* column = P > 0 ? local_columns : column_in.data();
    if (P > 0)
      for (int j = 0; j < np; ++j) {
        local_s1[j] = s1[static_cast<size_t>(j)];
        local_twx[j] = tie_wx[static_cast<size_t>(j)];
        local_center[j] = center[static_cast<size_t>(j)];
        local_columns[j] = column_in[static_cast<size_t>(j)];
      }
    // Groups are ended with the sums stored back.
    auto store = [&] {
      if (P > 0)
        for (int j = 0; j < np; ++j) {
          s1[static_cast<size_t>(j)] = local_s1[j];
          tie_wx[static_cast<size_t>(j)] = local_twx[j];
        }
    };
    for (int64_t i = 0; i < length; ++i) {
      const size_t r = static_cast<size_t>(i);
      const double t = batch_time[r];
      if (!has_group || !(t == tie_time)) {
        if (has_group) {
          store();
          end_group();
        }
        start_group(t);
        if (P > 0)
          for (int j = 0; j < np; ++j) local_twx[j] = 0.0;
      }
      const double e = batch_eta[r];
      if (!has_shift) {
        shift = e;
        has_shift = true;
      } else if (e > shift) {
        const double factor = std::exp(shift - e);
        s0 = s0 * factor;
        tie_w = tie_w * factor;
        for (int j = 0; j < np; ++j) {
          s1p[j] = s1p[j] * factor;
          twx[j] = twx[j] * factor;
        }
        shift = e;
      }
      const double w = batch_weight[r];
      group_rows += 1;
      s0 = s0 + w;
      const bool event = batch_status[r] == 1.0;
      if (event) {
        tie_events += 1;
        tie_w = tie_w + w;
      }
      MIRROWFEN_UNROLL
      for (int j = 0; j < np; ++j) {
        const double x = column[j][i] - ctr[j];
        s1p[j] = s1p[j] + w * x;
        if (event) twx[j] = twx[j] + w * x;
      }
    }
    store();
  }

  void start_group(double t) {
    group_rows = 0;
    std::fill(tie_wx.begin(), tie_wx.end(), 0.0);
    tie_w = 0.0;
    tie_events = 0;
    tie_time = t;
    has_group = true;
  }

  // The state of the risk set when a distinct time's rows are all in: what
  // its row of the hazard table is made of (see records()).
  struct GroupEnd {
    double time, rows_at_risk, events, rows, s0, tie_w, shift;
  };
  std::vector<GroupEnd> ends;
  std::vector<double> end_sums;  // s1 then tie_wx of each group

  void end_group() {
    rows_at_risk += group_rows;
    ends.push_back(GroupEnd{tie_time, static_cast<double>(rows_at_risk),
                            static_cast<double>(tie_events), static_cast<double>(group_rows),
                            s0, tie_w, shift});
    end_sums.insert(end_sums.end(), s1.begin(), s1.end());
    end_sums.insert(end_sums.end(), tie_wx.begin(), tie_wx.end());
  }

  // Each distinct time's row of the hazard table, as the evaluation state's
  // record_group() makes it for unweighted right-censored rows, the times on
  // the threads (each from its own sums, so in any order).
  void records() {
    const size_t g = ends.size(), np = static_cast<size_t>(p);
    for (std::vector<double>* v : {&g_time, &g_n_risk, &g_n_event, &g_n_censor, &g_hazard,
                                   &g_hazard_death, &g_hazard2})
      v->assign(g, 0.0);
    g_xbar.assign(g * np, 0.0);
    const int64_t per_block = 256;
    const int blocks = static_cast<int>((g + per_block - 1) / per_block);
    pool->run(blocks, [&](int b) {
      std::vector<double> xbar(np);
      const size_t lo = static_cast<size_t>(b) * per_block;
      const size_t hi = std::min(g, lo + per_block);
      for (size_t k = lo; k < hi; ++k) {
        const GroupEnd& end = ends[k];
        const double* s1k = end_sums.data() + 2 * np * k;
        const double* wxk = s1k + np;
        const int d = static_cast<int>(end.events);
        const int steps = (breslow && d > 0) ? 1 : d;
        const double event_weight = static_cast<double>(d);
        const double step_weight = steps > 0 ? event_weight / steps : 0.0;
        double hazard = 0.0, hazard_death = 0.0, hazard2 = 0.0;
        std::fill(xbar.begin(), xbar.end(), 0.0);
        for (int s = 0; s < steps; ++s) {
          const mirrowfen::EfronStep step(s, steps, end.s0, end.tie_w);
          hazard += step.inv;
          hazard_death += (1.0 - step.f) * step.inv;
          hazard2 += step.inv * step.inv;
          for (size_t j = 0; j < np; ++j)
            xbar[j] += (s1k[j] - wxk[j] * step.f) * step.inv * step.inv;
        }
        const double scale = std::exp(-end.shift);
        g_time[k] = end.time;
        g_n_risk[k] = end.rows_at_risk;
        g_n_event[k] = static_cast<double>(d);
        g_n_censor[k] = end.rows - static_cast<double>(d);
        g_hazard[k] = step_weight * hazard * scale;
        g_hazard_death[k] = step_weight * hazard_death * scale;
        g_hazard2[k] = step_weight * hazard2 * scale * scale;
        for (size_t j = 0; j < np; ++j) g_xbar[k * np + j] = step_weight * xbar[j] * scale;
      }
    }, [] {});
  }
};

}  // namespace

// The streams of one stratum (holders), read into its rows (`groups` 0) or
// its hazard table (1: Efron's hazard, 2: Breslow's); `ok` is FALSE when
// the reader gave up. `block_rows` lets small inputs test the cuts.
//' @noRd
// [[Rcpp::export]]
List stream_rows_cpp(List holders, CharacterVector names, CharacterVector formats,
                     NumericVector beta, NumericVector center, double expected_rows,
                     int threads, int block_rows = 8192, int groups = 0) {
  std::vector<ArrowArrayStream*> streams;
  for (R_xlen_t k = 0; k < holders.size(); ++k)
    streams.push_back(holder_stream(holders[k], ""));
  // Every stream is released here, read or not, when this returns or throws.
  struct Release {
    std::vector<ArrowArrayStream*>& streams;
    ~Release() {
      for (ArrowArrayStream* s : streams) mirrowfen::release_stream(s);
    }
  } release{streams};

  const int p = static_cast<int>(beta.size());
  if (center.size() != beta.size() || names.size() != p + 2 || formats.size() != p + 2)
    stop("`beta`, `center`, `names` and `formats` must describe the same covariates");
  if (block_rows < 1) stop("`block_rows` must be at least 1");
  const R_xlen_t n = static_cast<R_xlen_t>(expected_rows);
  // The rows are kept only without groups.
  const R_xlen_t kept = groups ? 0 : n;
  NumericVector time(no_init(kept)), status(no_init(kept)), eta(no_init(kept));
  for (double* v : {REAL(time), REAL(status), REAL(eta)})
    mirrowfen::advise_huge_pages(v, static_cast<size_t>(kept) * sizeof(double));
  RowsReader reader;
  reader.p = p;
  reader.beta.assign(beta.begin(), beta.end());
  reader.center.assign(center.begin(), center.end());
  for (R_xlen_t c = 0; c < names.size(); ++c) {
    reader.names.emplace_back(names[c]);
    reader.formats.emplace_back(formats[c]);
  }
  reader.time = REAL(time);
  reader.status = REAL(status);
  reader.eta = REAL(eta);
  reader.capacity = static_cast<int64_t>(n);
  BlockPool pool(std::max(threads, 1));
  reader.pool = &pool;
  reader.block_rows = block_rows;
  reader.groups = groups != 0;
  reader.breslow = groups == 2;
  reader.s1.assign(static_cast<size_t>(p), 0.0);
  reader.tie_wx.assign(static_cast<size_t>(p), 0.0);
  reader.sums.assign(static_cast<size_t>(p), 0.0);
  try {
    for (ArrowArrayStream* stream : streams) {
      reader.consume(stream);
      mirrowfen::release_stream(stream);
    }
  } catch (const stream_error&) {
    return List::create(Named("ok") = false);
  }
  if (reader.rows != static_cast<int64_t>(n)) return List::create(Named("ok") = false);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, reader.hash);
  if (groups) {
    if (reader.has_group) reader.end_group();
    reader.records();
    NumericMatrix xbar(p, static_cast<int>(reader.g_time.size()));
    std::copy(reader.g_xbar.begin(), reader.g_xbar.end(), xbar.begin());
    return List::create(
        Named("ok") = true, Named("rows") = static_cast<double>(reader.rows),
        Named("events") = static_cast<double>(reader.events), Named("hash") = std::string(hash),
        Named("sums") = wrap(reader.sums),
        Named("record") = List::create(
            Named("time") = wrap(reader.g_time), Named("n_risk") = wrap(reader.g_n_risk),
            Named("n_event") = wrap(reader.g_n_event), Named("n_censor") = wrap(reader.g_n_censor),
            Named("hazard") = wrap(reader.g_hazard),
            Named("hazard_death") = wrap(reader.g_hazard_death),
            Named("hazard2") = wrap(reader.g_hazard2), Named("xbar") = xbar));
  }
  return List::create(Named("ok") = true, Named("rows") = static_cast<double>(reader.rows),
                      Named("events") = static_cast<double>(reader.events),
                      Named("hash") = std::string(hash), Named("sums") = wrap(reader.sums),
                      Named("time") = time, Named("status") = status, Named("eta") = eta);
}
