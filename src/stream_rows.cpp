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
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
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
      fold ^= mirrowfen::detail::column_turned(mirrowfen::detail::double_bits(v), j);
    }
    const double t = time[i];
    const double s = status[i];
    ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
    prev = t;
    e += s == 1.0 ? 1 : 0;
    const uint64_t word = mirrowfen::detail::row_word(fold, t, s == 1.0);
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

// The threads of one reading: each batch's blocks are handed to the
// process's pool (and to the calling thread), so that no thread is started
// per batch, nor per reading.
class BlockThreads {
 public:
  explicit BlockThreads(int threads) : threads_(std::max(threads, 1)) {}

  // Runs job(b) for b in [0, blocks) and `own` on `threads` threads, the
  // calling one included; an exception of `own` is thrown here before one of
  // the jobs', and stops none of them.
  template <class Job, class Own>
  void run(int blocks, const Job& job, const Own& own) {
    std::exception_ptr own_error;
    try {
      mirrowfen::run_indexed(blocks + 1, threads_, [&](int i, int) {
        if (i > 0) {
          job(i - 1);
          return;
        }
        try {
          own();
        } catch (...) {
          own_error = std::current_exception();
        }
      });
    } catch (...) {
      if (own_error) std::rethrow_exception(own_error);
      throw;
    }
    if (own_error) std::rethrow_exception(own_error);
  }

 private:
  int threads_;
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
  BlockThreads* pool = nullptr;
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
    mirrowfen::PoolTask task;
    mirrowfen::OwnedArray batch;
    bool ok = true;
    // Whether every row checked so far passed.
    bool finish() {
      std::exception_ptr error = task.take_error();
      batch.reset();
      if (error) std::rethrow_exception(error);
      return ok;
    }
    ~PendingCheck() {
      task.join();
      batch.reset();
    }
  };
  bool may_defer = false, deferred = false;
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
    if (!pending.task.start(check)) check();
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
    deferred = may_defer && !groups && all_float64;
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
      batch_fold.resize(n);
    }
    double* const t_out = groups ? batch_time.data() : time + rows;
    double* const s_out = groups ? batch_status.data() : status + rows;
    double* const eta_out = groups ? batch_eta.data() : eta + rows;
    if (groups) {
      block_max.resize(static_cast<size_t>(blocks));
      block_shift.resize(static_cast<size_t>(blocks));
      block_has.resize(static_cast<size_t>(blocks));
      block_ok.assign(static_cast<size_t>(blocks), 1);
    }
    bool rows_ok = true;
    // The linear predictors as the evaluation state computes them, block by
    // block on the threads; meanwhile, on one of them and in row order, the
    // census's check: column sums, the hash of each row's word, time order,
    // statuses, finite values.
    pool->run(blocks, [&](int b) {
      const int64_t lo = static_cast<int64_t>(b) * block_rows;
      const int64_t hi = std::min(length, lo + block_rows);
      if (groups) {
        mirrowfen::decode_column(views[0], lo, hi - lo, t_out + lo, 1);
        mirrowfen::decode_column(views[1], lo, hi - lo, s_out + lo, 1);
        eta_fold_block(column, b, lo, hi);
        return;
      }
      for (int64_t i = lo; i < hi; ++i) {
        double e = 0.0;
        for (int j = 0; j < p; ++j) {
          const double x = column[static_cast<size_t>(j)][i] - center[static_cast<size_t>(j)];
          e = e + x * beta[static_cast<size_t>(j)];
        }
        eta_out[i] = e;
      }
    }, [&] {
      // With groups, the blocks decode their own times and statuses, and
      // the check runs beside the sums.
      if (groups) return;
      mirrowfen::decode_column(views[0], 0, length, t_out, 1);
      mirrowfen::decode_column(views[1], 0, length, s_out, 1);
      // Rows kept from float64 columns are checked beside the next batch's
      // reading.
      if (!deferred)
        rows_ok = check_dispatch(p, column.data(), length, t_out, s_out, sums.data(), hash,
                                 last, events);
    });
    if (groups) add_groups(column, blocks, length, rows_ok);
    if (!rows_ok) throw stream_error("a row is refused");
  }

  // The risk set's shift is the largest linear predictor so far, so each
  // row's weight exp(eta - shift) is known before the sums. The sums are
  // chains in row order with the very operations of the evaluation state
  // (the same bits), but the chains of the risk set's scalars, of each
  // covariate and of the census's hash depend on one another only through
  // where groups start and where the shift rises: those are marked first,
  // and the chains then run side by side on the threads.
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
    // The weights and the marks, block by block on the threads.
    if (block_starts.size() < static_cast<size_t>(blocks)) {
      block_starts.resize(static_cast<size_t>(blocks));
      block_rises.resize(static_cast<size_t>(blocks));
    }
    pool->run(blocks, [&](int b) {
      const int64_t lo = static_cast<int64_t>(b) * block_rows;
      const int64_t hi = std::min(length, lo + block_rows);
      mark_block(b, lo, hi);
    }, [] {});
    starts.clear();
    rises.clear();
    for (int b = 0; b < blocks; ++b) {
      const std::vector<Start>& s = block_starts[static_cast<size_t>(b)];
      const std::vector<Rise>& r = block_rises[static_cast<size_t>(b)];
      starts.insert(starts.end(), s.begin(), s.end());
      rises.insert(rises.end(), r.begin(), r.end());
    }
    // Every group that ends in this batch has its place in the record.
    const size_t first_end = ends.size();
    size_t ending = 0;
    for (const Start& s : starts) ending += s.ends ? 1 : 0;
    ends.resize(first_end + ending);
    end_sums.resize((first_end + ending) * 2 * static_cast<size_t>(p));
    std::vector<char> chain_ok(static_cast<size_t>(p) + 2, 1);
    pool->run(p + 2, [&](int job) {
      if (job == 0) {
        scalar_chain(length, first_end);
      } else if (job == 1) {
        chain_ok[1] = hash_chain(length);
      } else {
        chain_ok[static_cast<size_t>(job)] = column_chain(column, job - 2, length, first_end);
      }
    }, [] {});
    for (int b = 0; b < blocks; ++b) rows_ok = rows_ok && block_ok[static_cast<size_t>(b)] != 0;
    for (char ok : chain_ok) rows_ok = rows_ok && ok != 0;
  }

  // Rows of the batch where a group starts (ending the one before it, if
  // any) and where the shift rises, with its factor.
  struct Start {
    int64_t row;
    bool ends;
  };
  struct Rise {
    int64_t row;
    double factor;
  };
  std::vector<Start> starts;
  std::vector<Rise> rises;
  std::vector<uint64_t> batch_fold;
  std::vector<char> block_ok;

  std::vector<std::vector<Start>> block_starts;
  std::vector<std::vector<Rise>> block_rises;

  // Rows [lo, hi) of block b: each row's linear predictor as the evaluation
  // state computes it (the same bits; four rows at a time, each its own
  // chain), the fold of its covariates' bits for the census's hash, their
  // finiteness, and the block's largest linear predictor.
  void eta_fold_block(const std::vector<const double*>& column, int b, int64_t lo,
                      int64_t hi) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const double* ctr = center.data();
    const double* bt = beta.data();
    double* eta_out = batch_eta.data();
    uint64_t* fold_out = batch_fold.data();
    int turn[64];
    for (int j = 0; j < p && j < 64; ++j) turn[j] = 1 + (7 * j) % 63;
    auto rotate = [](uint64_t bits, int by) { return (bits << by) | (bits >> (64 - by)); };
    bool ok = true;
    int64_t i = lo;
    if (p <= 64) {
      for (; i + 4 <= hi; i += 4) {
        double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
        uint64_t f0 = 0, f1 = 0, f2 = 0, f3 = 0;
        for (int j = 0; j < p; ++j) {
          const double* x = column[static_cast<size_t>(j)] + i;
          const double c = ctr[j], bj = bt[j];
          const double v0 = x[0], v1 = x[1], v2 = x[2], v3 = x[3];
          e0 = e0 + (v0 - c) * bj;
          e1 = e1 + (v1 - c) * bj;
          e2 = e2 + (v2 - c) * bj;
          e3 = e3 + (v3 - c) * bj;
          ok = ok & (std::fabs(v0) <= kMax) & (std::fabs(v1) <= kMax) &
               (std::fabs(v2) <= kMax) & (std::fabs(v3) <= kMax);
          f0 ^= rotate(mirrowfen::detail::double_bits(v0), turn[j]);
          f1 ^= rotate(mirrowfen::detail::double_bits(v1), turn[j]);
          f2 ^= rotate(mirrowfen::detail::double_bits(v2), turn[j]);
          f3 ^= rotate(mirrowfen::detail::double_bits(v3), turn[j]);
        }
        eta_out[i] = e0;
        eta_out[i + 1] = e1;
        eta_out[i + 2] = e2;
        eta_out[i + 3] = e3;
        fold_out[i] = f0;
        fold_out[i + 1] = f1;
        fold_out[i + 2] = f2;
        fold_out[i + 3] = f3;
      }
    }
    for (; i < hi; ++i) {
      double e = 0.0;
      uint64_t fold = 0;
      for (int j = 0; j < p; ++j) {
        const double v = column[static_cast<size_t>(j)][i];
        e = e + (v - ctr[j]) * bt[j];
        ok = ok & (std::fabs(v) <= kMax);
        fold ^= rotate(mirrowfen::detail::double_bits(v), 1 + (7 * j) % 63);
      }
      eta_out[i] = e;
      fold_out[i] = fold;
    }
    block_ok[static_cast<size_t>(b)] = ok;
    double top = eta_out[lo];
    for (int64_t k = lo + 1; k < hi; ++k)
      if (eta_out[k] > top) top = eta_out[k];
    block_max[static_cast<size_t>(b)] = top;
  }

  // Rows [lo, hi) of block b: each row's weight and hash word, and the rows
  // where a group starts and where the shift rises.
  void mark_block(int b, int64_t lo, int64_t hi) {
    std::vector<Start>& starts_b = block_starts[static_cast<size_t>(b)];
    std::vector<Rise>& rises_b = block_rises[static_cast<size_t>(b)];
    starts_b.clear();
    rises_b.clear();
    bool shifted = block_has[static_cast<size_t>(b)] != 0;
    double at = block_shift[static_cast<size_t>(b)];
    const double* time_in = batch_time.data();
    const double* eta_in = batch_eta.data();
    double* weight_out = batch_weight.data();
    // The group before the block's first row: the batch's last row before
    // it, or the pending group of the batches before.
    bool grouped = lo > 0 || has_group;
    double time_now = lo > 0 ? time_in[lo - 1] : tie_time;
    for (int64_t i = lo; i < hi; ++i) {
      const double t = time_in[i];
      if (!grouped || !(t == time_now)) {
        starts_b.push_back(Start{i, grouped});
        grouped = true;
      }
      time_now = t;
      const double e = eta_in[i];
      if (!shifted) {
        at = e;
        shifted = true;
      } else if (e > at) {
        rises_b.push_back(Rise{i, std::exp(at - e)});
        at = e;
      }
      weight_out[i] = std::exp(e - at);
    }
    // Each row's word for the census's hash, from its fold.
    constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    const double* status_in = batch_status.data();
    uint64_t* word_io = batch_fold.data();
    for (int64_t i = lo; i < hi; ++i) {
      const double t = time_in[i];
      uint64_t word = word_io[i] * kMultiplier +
                      mirrowfen::detail::double_bits(t == 0.0 ? 0.0 : t);
      word_io[i] = word * kMultiplier + (status_in[i] == 1.0 ? 1ULL : 0ULL);
    }
  }

  // The next marked row after those passed, or `length`.
  int64_t next_mark(size_t next_start, size_t next_rise, int64_t length) const {
    int64_t stop = length;
    if (next_start < starts.size()) stop = std::min(stop, starts[next_start].row);
    if (next_rise < rises.size()) stop = std::min(stop, rises[next_rise].row);
    return stop;
  }

  // The risk set's scalars and the groups' ends.
  void scalar_chain(int64_t length, size_t first_end) {
    const double* time_in = batch_time.data();
    const double* eta_in = batch_eta.data();
    const double* weight_in = batch_weight.data();
    const double* status_in = batch_status.data();
    if (length > 0 && !has_shift) {
      shift = eta_in[0];
      has_shift = true;
    }
    size_t next_start = 0, next_rise = 0, end = first_end;
    for (int64_t i = 0; i < length;) {
      if (next_start < starts.size() && starts[next_start].row == i) {
        if (starts[next_start].ends) {
          rows_at_risk += group_rows;
          ends[end++] = GroupEnd{tie_time, static_cast<double>(rows_at_risk),
                                 static_cast<double>(tie_events),
                                 static_cast<double>(group_rows), s0, tie_w, shift};
        }
        group_rows = 0;
        tie_w = 0.0;
        tie_events = 0;
        tie_time = time_in[i];
        has_group = true;
        ++next_start;
      }
      if (next_rise < rises.size() && rises[next_rise].row == i) {
        const double factor = rises[next_rise++].factor;
        s0 = s0 * factor;
        tie_w = tie_w * factor;
        shift = eta_in[i];
      }
      const int64_t stop = next_mark(next_start, next_rise, length);
      double sum = s0, tied = tie_w;
      int64_t tied_events = 0;
      const int64_t from = i;
      for (; i < stop; ++i) {
        const double w = weight_in[i];
        const double status = status_in[i];
        sum = sum + w;
        // Events and censored rows alternate unpredictably: rather than a
        // branch, the status (0 or 1 in a row the census accepts) times
        // the weight, exact, since the tied sum is never -0 and adding
        // +-0 leaves it as it is.
        tied = tied + w * status;
        tied_events += status == 1.0 ? 1 : 0;
      }
      s0 = sum;
      tie_w = tied;
      tie_events += tied_events;
      group_rows += stop - from;
    }
  }

  // The census's hash of the rows' words, time order, statuses and events,
  // in row order.
  bool hash_chain(int64_t length) {
    constexpr double kMax = std::numeric_limits<double>::max();
    bool ok = true;
    double prev = last;
    uint64_t h = hash;
    int64_t e = 0;
    for (int64_t i = 0; i < length; ++i) {
      const size_t r = static_cast<size_t>(i);
      const double t = batch_time[r];
      const double s = batch_status[r];
      ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
      prev = t;
      e += s == 1.0 ? 1 : 0;
      h = mirrowfen::detail::mix_row(h, batch_fold[r]);
    }
    hash = h;
    last = prev;
    events += e;
    return ok;
  }

  // Covariate j's sums of the risk set and of the tied events, and the
  // census's raw sum of the column.
  bool column_chain(const std::vector<const double*>& column, int j, int64_t length,
                    size_t first_end) {
    const size_t np = static_cast<size_t>(p), c = static_cast<size_t>(j);
    const double* x_in = column[c];
    const double* weight_in = batch_weight.data();
    const double* status_in = batch_status.data();
    const double ctr = center[c];
    double s = s1[c], tw = tie_wx[c], raw = sums[c];
    size_t next_start = 0, next_rise = 0, end = first_end;
    for (int64_t i = 0; i < length;) {
      if (next_start < starts.size() && starts[next_start].row == i) {
        if (starts[next_start].ends) {
          end_sums[end * 2 * np + c] = s;
          end_sums[end * 2 * np + np + c] = tw;
          ++end;
        }
        tw = 0.0;
        ++next_start;
      }
      if (next_rise < rises.size() && rises[next_rise].row == i) {
        const double factor = rises[next_rise++].factor;
        s = s * factor;
        tw = tw * factor;
      }
      const int64_t stop = next_mark(next_start, next_rise, length);
      for (; i < stop; ++i) {
        const double v = x_in[i];
        raw = raw + v;
        const double wx = weight_in[i] * (v - ctr);
        s = s + wx;
        // The status times the term, as in scalar_chain().
        tw = tw + wx * status_in[i];
      }
    }
    s1[c] = s;
    tie_wx[c] = tw;
    sums[c] = raw;
    return true;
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
    const int64_t per_block = 32;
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
  // Kept rows of float64 columns are checked on a thread of their own beside
  // the blocks' threads: with more than one thread, one of them.
  reader.may_defer = groups == 0 && threads > 1;
  BlockThreads pool(reader.may_defer ? threads - 1 : std::max(threads, 1));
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
