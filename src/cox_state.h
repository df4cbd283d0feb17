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

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arrow_c_abi.h"
#include "arrow_reader.h"
#include "efron_kernel.h"
#include "efron_stream.h"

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
  // Per covariate: whether every value is -1, 0 or 1 (survival neither
  // centres nor scales such columns).
  std::vector<bool> ternary;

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
// tie method: a case weight column and an offset column, in that order after
// the covariates, and Breslow's ties instead of Efron's.
struct StreamModel {
  bool weights = false;
  bool offset = false;
  bool breslow = false;
  int extra() const { return (weights ? 1 : 0) + (offset ? 1 : 0); }
  // Whether the groups take survival's weighted steps (Breslow's is one).
  bool weighted_steps() const { return weights || breslow; }
};

// Risk-set sums exchanged between the partitions of a clustered fit: the
// stored sums and the shift they are relative to (-Inf when nothing was
// added). s2 is p x p, column-major.
struct RiskTotals {
  double s0 = 0.0;
  double shift = -std::numeric_limits<double>::infinity();
  std::vector<double> s1, s2;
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
struct PassRecord {
  std::vector<double> time, n_risk, n_event, n_censor, hazard, hazard_death, hazard2, xbar;
  std::vector<double> eta, row_time;
  std::vector<int> status;
};

enum RecordWhat { kRecordNothing = 0, kRecordGroups = 1, kRecordRows = 2 };

class CoxStreamState {
 public:
  virtual ~CoxStreamState() = default;

  // Reads one stream to its end, checking its schema against `columns` (or
  // taking the first stream's as the layout) and every row. `label` names the
  // stream in errors. Stops at the first fault; the state is then unusable.
  virtual void consume(ArrowArrayStream* stream, const std::string& label) = 0;
  virtual RiskTotals totals() const = 0;
  virtual void start(const RiskTotals& start) = 0;
  // Folds the pending tie group. Call once, after the last stream.
  virtual PassResult finish() = 0;

  const PassCheck& check() const { return check_; }
  const PassRecord& record() const { return record_; }
  // Which of the groups and rows (RecordWhat bits) an evaluation state keeps.
  void set_record(int what) { record_what_ = what; }
  // Per covariate, the sum of absolute deviations from the centre (an
  // evaluation state's), from which survival's scale factors follow.
  const std::vector<double>& abs_dev() const { return abs_dev_; }
  const ColumnLayout& columns() const { return columns_; }
  int p() const { return p_; }

  // Called between batches (an interrupt check); may throw.
  std::function<void()> between_batches;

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
};

namespace detail {

inline const char* role_name(int c, int p, const StreamModel& model) {
  if (c == 0) return "time";
  if (c == 1) return "status";
  if (c < p + 2) return "covariate";
  return (c == p + 2 && model.weights) ? "weights" : "offset";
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
        "%s has %lld columns, expected %lld (time, status and %d covariate%s%s%s)",
        label.c_str(), static_cast<long long>(schema->n_children),
        static_cast<long long>(expected), p, p == 1 ? "" : "s",
        model.weights ? ", weights" : "", model.offset ? ", offset" : ""));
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

}  // namespace detail

// Sums is PackedSumsT<P>; see dispatch_covariates().
template <class Sums>
class CoxStreamStateT final : public CoxStreamState {
 public:
  CoxStreamStateT(int p, bool census, const std::vector<double>& beta,
                  const std::vector<double>& center, ColumnLayout columns, StreamModel model)
      : CoxStreamState(p, census, beta, center, std::move(columns), model), sums_(p),
        s1_(static_cast<size_t>(p), 0.0), score_(static_cast<size_t>(p), 0.0),
        tie_wx_(static_cast<size_t>(p), 0.0), tie_x_(static_cast<size_t>(p), 0.0),
        stride_(padded_row_stride(p)) {}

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

    std::vector<ColumnView> views;
    int64_t row = 0;  // rows of this stream read so far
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
      for (int64_t from = 0; from < length; from += kBlock) {
        const int64_t count = std::min<int64_t>(kBlock, length - from);
        decode_block(views, from, count, label);
        check_block(count, label, row);
        if (!census_) rows(count);
        row += count;
      }
    }
    schema.reset();
    release_stream(stream);
  }

  RiskTotals totals() const override {
    RiskTotals out;
    out.s0 = s0_;
    out.shift = has_shift_ ? shift_ : -std::numeric_limits<double>::infinity();
    out.s1 = s1_;
    out.s2.assign(static_cast<size_t>(p_) * p_, 0.0);
    std::vector<double> wxx(out.s2.size()), nh(out.s2.size());
    sums_.store(out.s2.data(), wxx.data(), nh.data(), p_);
    return out;
  }

  void start(const RiskTotals& start) override {
    if (check_.rows > 0) throw stream_error("starting sums must come before any row");
    if (!(start.s0 > 0.0)) return;  // nothing at risk yet
    s0_ = start.s0;
    shift_ = start.shift;
    has_shift_ = true;
    s1_ = start.s1;
    std::vector<double> zero(static_cast<size_t>(p_) * p_, 0.0);
    sums_.load(start.s2.data(), zero.data(), zero.data(), p_);
  }

  PassResult finish() override {
    if (finished_) throw stream_error("the evaluation state is spent");
    finished_ = true;
    if (!census_ && has_group_) end_group();
    PassResult out;
    out.loglik = ll_;
    out.score = score_;
    out.information.assign(static_cast<size_t>(p_) * p_, 0.0);
    std::vector<double> s2(out.information.size()), wxx(out.information.size());
    sums_.store(s2.data(), wxx.data(), out.information.data(), p_);
    return out;
  }

 private:
  static constexpr int64_t kBlock = 1024;

  void decode_block(const std::vector<ColumnView>& views, int64_t from, int64_t count,
                    const std::string& label) {
    if (time_.size() < static_cast<size_t>(count)) {
      time_.resize(static_cast<size_t>(count));
      status_.resize(static_cast<size_t>(count));
      weight_.resize(static_cast<size_t>(count));
      offset_.resize(static_cast<size_t>(count));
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
    for (int j = 0; j < p_; ++j)
      decode_column(views[static_cast<size_t>(2 + j)], from, count, x_.data() + j, stride_);
    int next = p_ + 2;
    if (model_.weights) decode_column(views[static_cast<size_t>(next++)], from, count, weight_.data(), 1);
    if (model_.offset) decode_column(views[static_cast<size_t>(next)], from, count, offset_.data(), 1);
  }

  [[noreturn]] void row_fault(const std::string& label, int64_t row, const std::string& what) {
    throw stream_error(format_text("%s, row %lld: ", label.c_str(),
                                   static_cast<long long>(row + 1)) + what);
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
                              columns_.names.back().c_str()));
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
        const uint64_t bits = detail::double_bits(xi[j]);
        const int turn = 1 + (7 * j) % 63;
        fold ^= (bits << turn) | (bits >> (64 - turn));
      }
      check_.mix(fold);
      if (model_.weights) {
        check_.weight_total += cw;
        if (cw != std::floor(cw)) check_.fractional_weights = true;
        check_.mix(detail::double_bits(cw));
      }
      if (model_.offset) check_.mix(detail::double_bits(offset_[static_cast<size_t>(i)]));
      if (check_.rows == 0) check_.first = t;
      check_.last = t;
      check_.rows += 1;
      if (s == 1.0) check_.events += 1;
      check_.mix(detail::double_bits(t == 0.0 ? 0.0 : t));
      check_.mix(s == 1.0 ? 1ULL : 0ULL);
    }
  }

  // The Efron row steps over a checked block, with centred covariates and
  // weights relative to the running shift.
  void rows(int64_t count) {
    const int p = Sums::kCovariates > 0 ? Sums::kCovariates : p_;
    const double* beta = beta_.data();
    for (int64_t i = 0; i < count; ++i) {
      const double t = time_[static_cast<size_t>(i)];
      double* xi = x_.data() + i * stride_;
      // Without given centres, the first row's covariates serve: any point
      // inside the data keeps the sums free of the covariates' location.
      if (center_.empty()) center_.assign(xi, xi + p_);
      const double* center = center_.data();
      const double cw = model_.weights ? weight_[static_cast<size_t>(i)] : 1.0;
      double eta = 0.0;
      for (int j = 0; j < p; ++j) {
        xi[j] = xi[j] - center[j];
        eta = eta + xi[j] * beta[j];
        abs_dev_[j] += model_.weights ? cw * std::fabs(xi[j]) : std::fabs(xi[j]);
      }
      if (model_.offset) eta = eta + offset_[static_cast<size_t>(i)];
      const bool event = status_[static_cast<size_t>(i)] == 1.0;
      if (record_what_ & kRecordRows) {
        record_.eta.push_back(eta);
        record_.row_time.push_back(t);
        record_.status.push_back(event ? 1 : 0);
      }
      // A pass that only records its rows (for concordance) needs no sums.
      if (record_what_ == kRecordRows) continue;
      if (!has_group_ || !(t == tie_time_)) {
        if (has_group_) end_group();
        start_group(t);
      }
      raise_shift(eta, shift_, has_shift_, p_, s0_, s1_.data(), tie_w_, tie_wx_.data(), sums_);
      const double w = model_.weights ? cw * std::exp(eta - shift_) : std::exp(eta - shift_);
      group_rows_ += 1;
      s0_ = s0_ + w;
      for (int j = 0; j < p; ++j) s1_[j] = s1_[j] + w * xi[j];
      sums_.add_row(xi, w, event);
      if (event) {
        tie_events_ += 1;
        tie_w_ = tie_w_ + w;
        if (model_.weights) {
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

  void end_group() {
    if (record_what_ & kRecordGroups) record_group();
    if (tie_events_ > 0) flush_pending();
  }

  // The group's row of the record, before its Efron steps are folded.
  void record_group() {
    rows_at_risk_ += group_rows_;
    const int d = tie_events_ > 0 ? tie_events_ : 0;
    double hazard = 0.0, hazard_death = 0.0, hazard2 = 0.0;
    std::vector<double> xbar(static_cast<size_t>(p_), 0.0);
    for (int k = 0; k < d; ++k) {
      const EfronStep step(k, d, s0_, tie_w_);
      hazard += step.inv;
      hazard_death += (1.0 - step.f) * step.inv;
      hazard2 += step.inv * step.inv;
      for (int j = 0; j < p_; ++j)
        xbar[j] += (s1_[j] - tie_wx_[j] * step.f) * step.inv * step.inv;
    }
    // Stored sums are exp(-shift) times the true ones.
    const double scale = std::exp(-shift_);
    record_.time.push_back(tie_time_);
    record_.n_risk.push_back(static_cast<double>(rows_at_risk_));
    record_.n_event.push_back(static_cast<double>(d));
    record_.n_censor.push_back(static_cast<double>(group_rows_ - d));
    record_.hazard.push_back(hazard * scale);
    record_.hazard_death.push_back(hazard_death * scale);
    record_.hazard2.push_back(hazard2 * scale * scale);
    for (int j = 0; j < p_; ++j) record_.xbar.push_back(xbar[j] * scale);
  }

  void start_group(double t) {
    group_rows_ = 0;
    std::fill(tie_wx_.begin(), tie_wx_.end(), 0.0);
    std::fill(tie_x_.begin(), tie_x_.end(), 0.0);
    sums_.clear_tie();
    tie_eta_ = 0.0;
    tie_w_ = 0.0;
    event_weight_ = 0.0;
    tie_events_ = 0;
    tie_time_ = t;
    has_group_ = true;
  }

  Sums sums_;
  std::vector<double> s1_, score_, tie_wx_, tie_x_;
  double s0_ = 0.0, shift_ = 0.0, ll_ = 0.0;
  double tie_w_ = 0.0, tie_eta_ = 0.0, tie_time_ = 0.0, event_weight_ = 0.0;
  int tie_events_ = 0;
  int64_t group_rows_ = 0, rows_at_risk_ = 0;
  bool has_shift_ = false, has_group_ = false, finished_ = false;
  int64_t stride_;
  std::vector<double> time_, status_, weight_, offset_, x_;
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
