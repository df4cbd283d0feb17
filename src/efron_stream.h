// The stream chunk driver: consumes one Arrow C stream of (time, status,
// covariates) rows into a private copy of the fit state. Free of R.
#ifndef MIRROWFEN_EFRON_STREAM_H
#define MIRROWFEN_EFRON_STREAM_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arrow_c_abi.h"
#include "arrow_reader.h"
#include "efron_kernel.h"

namespace mirrowfen {

// The working copy of the fit state. Matrices are p x p, column-major.
struct FitState {
  int p = 0;
  double s0 = 0.0, tie_w = 0.0, tie_eta = 0.0, tie_time = 0.0;
  int tie_events = 0;
  std::vector<double> beta, s1, score, tie_wx, tie_x;  // p each
  std::vector<double> s2, neg_hessian, tie_wxx;        // p * p each

  explicit FitState(int p_)
      : p(p_), beta(p_), s1(p_), score(p_), tie_wx(p_), tie_x(p_),
        s2(static_cast<size_t>(p_) * p_), neg_hessian(static_cast<size_t>(p_) * p_),
        tie_wxx(static_cast<size_t>(p_) * p_) {}
};

// Owners that release an Arrow structure exactly once. The structures live in
// our memory, so clearing `release` afterwards guards against a producer that
// forgets to.
struct OwnedSchema {
  ArrowSchema s;
  OwnedSchema() { s.release = nullptr; }
  OwnedSchema(const OwnedSchema&) = delete;
  OwnedSchema& operator=(const OwnedSchema&) = delete;
  void reset() {
    if (s.release != nullptr) {
      s.release(&s);
      s.release = nullptr;
    }
  }
  ~OwnedSchema() { reset(); }
};

struct OwnedArray {
  ArrowArray a;
  OwnedArray() { a.release = nullptr; }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  void reset() {
    if (a.release != nullptr) {
      a.release(&a);
      a.release = nullptr;
    }
  }
  ~OwnedArray() { reset(); }
};

inline void release_stream(ArrowArrayStream* stream) {
  if (stream->release != nullptr) {
    stream->release(stream);
    stream->release = nullptr;
  }
}

// The stream's own error text, copied before anything else touches the stream.
inline std::string stream_last_error(ArrowArrayStream* stream) {
  const char* text =
      stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  return text != nullptr ? std::string(text) : std::string("?");
}

// Row steps over decoded blocks. Sums is PackedSumsT when the state's
// second-order matrices are symmetric (always, for a state the package made),
// FullSums otherwise; both hold s2, tie_wxx and neg_hessian for the call.
template <class Sums>
class ChunkDriver {
 public:
  explicit ChunkDriver(FitState& st) : st_(st), p_(st.p), sums_(st.p) {
    sums_.load(st.s2.data(), st.tie_wxx.data(), st.neg_hessian.data(), st.p);
  }

  double total() const { return total_; }

  // Writes the second-order sums back into the state.
  void finish() {
    sums_.store(st_.s2.data(), st_.tie_wxx.data(), st_.neg_hessian.data(), st_.p);
  }

  // Rows [0, count) of a block: time[i], status[i], covariates x + i * stride,
  // zeros past p.
  void rows(int64_t count, const double* time, const double* status,
            const double* x, int64_t stride) {
    FitState& st = st_;
    const int p = Sums::kCovariates > 0 ? Sums::kCovariates : p_;
    const double* beta = st.beta.data();
    double* s1 = st.s1.data();
    double* tie_wx = st.tie_wx.data();
    double* tie_x = st.tie_x.data();
    for (int64_t i = 0; i < count; ++i) {
      const double t = time[i];
      if (!(t == st.tie_time)) {  // a NaN time never ties
        if (st.tie_events != 0) flush_pending();
        start_group(t);
      }
      const double* xi = x + i * stride;
      double eta = 0.0;
      double w = 1.0;
      if (p > 0) {
        for (int j = 0; j < p; ++j) eta = eta + xi[j] * beta[j];
        w = std::exp(eta);
      }
      const bool event = status[i] != 0.0;  // NaN counts as an event
      st.s0 = st.s0 + w;
      for (int j = 0; j < p; ++j) s1[j] = s1[j] + w * xi[j];
      sums_.add_row(xi, w, event);
      if (event) {
        st.tie_events = st.tie_events + 1;
        st.tie_w = st.tie_w + w;
        st.tie_eta = st.tie_eta + eta;
        for (int j = 0; j < p; ++j) {
          tie_wx[j] = tie_wx[j] + w * xi[j];
          tie_x[j] = tie_x[j] + xi[j];
        }
        tie_dirty_ = true;
      }
    }
  }

 private:
  // Folds the pending group; a negative count (a corrupt state) adds tie_x
  // and tie_eta with no Efron step.
  void flush_pending() {
    FitState& st = st_;
    for (int j = 0; j < p_; ++j) st.score[j] = st.score[j] + st.tie_x[j];
    double g = st.tie_eta;
    if (st.tie_events > 0)
      sums_.group_steps(st.tie_events, st.s0, st.tie_w, st.s1.data(), st.tie_wx.data(),
                        st.score.data(), g);
    total_ = total_ + g;
  }

  void start_group(double t) {
    FitState& st = st_;
    if (tie_dirty_) {
      std::fill(st.tie_wx.begin(), st.tie_wx.end(), 0.0);
      std::fill(st.tie_x.begin(), st.tie_x.end(), 0.0);
      sums_.clear_tie();
      tie_dirty_ = false;
    }
    st.tie_eta = 0.0;
    st.tie_w = 0.0;
    st.tie_events = 0;
    st.tie_time = t;
  }

  FitState& st_;
  int p_;
  Sums sums_;
  bool tie_dirty_ = true;  // the tie sums may be non-zero
  double total_ = 0.0;
};

// Pulls every batch of the stream through the driver.
template <class Sums>
inline double drive_batches(ArrowArrayStream* stream, OwnedSchema& schema,
                            const std::vector<char>& formats, FitState& st,
                            int64_t block_rows) {
  const int p = st.p;
  const int64_t stride = padded_row_stride(p);
  ChunkDriver<Sums> driver(st);
  std::vector<ColumnView> views;
  std::vector<double> time_buf, status_buf, x_buf;

  for (;;) {
    OwnedArray batch;
    if (stream->get_next == nullptr || stream->get_next(stream, &batch.a) != 0) {
      batch.a.release = nullptr;  // untouched on failure, by the standard
      const std::string text = stream_last_error(stream);
      schema.reset();
      release_stream(stream);
      throw stream_error("efron_stream: get_next failed: " + text);
    }
    if (batch.a.release == nullptr) break;
    const int64_t length = batch.a.length;
    if (length <= 0) continue;

    batch_column_views(&batch.a, formats, views);
    const int64_t block = std::min<int64_t>(length, block_rows);
    if (time_buf.size() < static_cast<size_t>(block)) {
      time_buf.resize(block);
      status_buf.resize(block);
      x_buf.assign(static_cast<size_t>(block) * stride + 1, 0.0);
    }
    for (int64_t from = 0; from < length; from += block) {
      const int64_t count = std::min<int64_t>(block, length - from);
      decode_column(views[0], from, count, time_buf.data(), 1);
      decode_column(views[1], from, count, status_buf.data(), 1);
      for (int j = 0; j < p; ++j)
        decode_column(views[2 + j], from, count, x_buf.data() + j, stride);
      driver.rows(count, time_buf.data(), status_buf.data(), x_buf.data(), stride);
    }
  }
  driver.finish();
  return driver.total();
}

struct PackedDrive {
  ArrowArrayStream* stream;
  OwnedSchema& schema;
  const std::vector<char>& formats;
  FitState& st;
  int64_t block_rows;
  template <int P>
  double operator()() const {
    return drive_batches<PackedSumsT<P>>(stream, schema, formats, st, block_rows);
  }
};

// Reads `stream` to its end into `st` and returns the log-likelihood of the
// tie groups completed on the way. On a failure `st` is left half-updated:
// the caller works on a copy and keeps it only on a normal return.
// Releases: the schema always once obtained; each batch once; the stream at
// the normal end and after a failed get_next, otherwise it stays with its owner.
inline double consume_stream(ArrowArrayStream* stream, FitState& st,
                             int64_t block_rows = 1024) {
  if (stream == nullptr || stream->release == nullptr)
    throw stream_error("efron_stream: null or already-released Arrow stream");

  const int p = st.p;
  OwnedSchema schema;
  if (stream->get_schema == nullptr ||
      stream->get_schema(stream, &schema.s) != 0) {
    // The standard leaves `out` untouched on failure: nothing to release.
    schema.s.release = nullptr;
    throw stream_error("efron_stream: get_schema failed: " + stream_last_error(stream));
  }
  const std::vector<char> formats = schema_column_formats(&schema.s, p);

  const bool symmetric = is_symmetric(p, st.s2.data(), p) &&
                         is_symmetric(p, st.tie_wxx.data(), p) &&
                         is_symmetric(p, st.neg_hessian.data(), p);
  const double total =
      symmetric ? dispatch_covariates(p, PackedDrive{stream, schema, formats, st, block_rows})
                : drive_batches<FullSums>(stream, schema, formats, st, block_rows);
  schema.reset();
  release_stream(stream);
  return total;
}

}  // namespace mirrowfen

#endif
