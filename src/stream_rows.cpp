// The rows of a stream fit read again for the methods after the fit: each
// row's time, status and linear predictor (centred as the fit's) written
// straight into vectors sized by the fit's census, batch by batch on several
// threads, with the census's check of the rows (count, events, hash, raw
// column sums) made as the evaluation state makes it, so that the two agree to
// the bit. Only sources of time, status and covariates are read so; a stream
// this reader cannot take (a fault in a row, another layout, more or fewer
// rows than the census) makes it give up, and the caller reads the source
// through the evaluation state, which names what is wrong.
#include <Rcpp.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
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

// Rows per block of a batch handed to one thread, and the fewest rows of a
// batch worth starting threads for.
constexpr int64_t kRowsPerBlock = 8192;
constexpr int64_t kThreadedRows = 32768;

struct RowsReader {
  int p;
  std::vector<double> beta, center;
  std::vector<std::string> names, formats;
  double* time;
  double* status;
  double* eta;
  int64_t capacity;
  int threads;

  // The check's running totals, as the evaluation state keeps them.
  int64_t rows = 0, events = 0;
  uint64_t hash = 14695981039346656037ULL;
  double last = std::numeric_limits<double>::infinity();
  std::vector<double> sums;

  // Per batch: decoded covariates that are not float64, and the hash words.
  std::vector<std::vector<double>> decoded;
  std::vector<uint64_t> words;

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
      rows += length;
      checkUserInterrupt();
    }
  }

  void read_batch(const std::vector<ColumnView>& views, int64_t length) {
    const size_t n = static_cast<size_t>(length);
    if (decoded.size() != static_cast<size_t>(p)) decoded.resize(static_cast<size_t>(p));
    std::vector<const double*> column(static_cast<size_t>(p));
    for (int j = 0; j < p; ++j) {
      const ColumnView& view = views[static_cast<size_t>(2 + j)];
      if (view.format == 'g') {
        column[static_cast<size_t>(j)] = static_cast<const double*>(view.values) + view.base;
      } else {
        if (decoded[static_cast<size_t>(j)].size() < n) decoded[static_cast<size_t>(j)].resize(n);
        column[static_cast<size_t>(j)] = decoded[static_cast<size_t>(j)].data();
      }
    }
    if (words.size() < n) words.resize(n);
    double* const t_out = time + rows;
    double* const s_out = status + rows;
    double* const eta_out = eta + rows;
    const int blocks = static_cast<int>((length + kRowsPerBlock - 1) / kRowsPerBlock);
    const int block_threads = length < kThreadedRows ? 1 : std::min(threads, blocks);
    std::vector<char> finite(static_cast<size_t>(blocks), 1);
    constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    constexpr double kMax = std::numeric_limits<double>::max();
    // Each row on its own: decoded values, the linear predictor as the
    // evaluation state computes it, and the row's word of the hash.
    mirrowfen::run_indexed(blocks, block_threads, [&](int b, int) {
      const int64_t lo = static_cast<int64_t>(b) * kRowsPerBlock;
      const int64_t count = std::min(kRowsPerBlock, length - lo);
      mirrowfen::decode_column(views[0], lo, count, t_out + lo, 1);
      mirrowfen::decode_column(views[1], lo, count, s_out + lo, 1);
      for (int j = 0; j < p; ++j)
        if (views[static_cast<size_t>(2 + j)].format != 'g')
          mirrowfen::decode_column(views[static_cast<size_t>(2 + j)], lo, count,
                                   decoded[static_cast<size_t>(j)].data() + lo, 1);
      bool ok = true;
      for (int64_t i = lo; i < lo + count; ++i) {
        uint64_t fold = 0;
        double e = 0.0;
        for (int j = 0; j < p; ++j) {
          const double v = column[static_cast<size_t>(j)][i];
          ok = ok & (std::fabs(v) <= kMax);
          const uint64_t bits = mirrowfen::detail::double_bits(v);
          const int turn = 1 + (7 * j) % 63;
          fold ^= (bits << turn) | (bits >> (64 - turn));
          const double x = v - center[static_cast<size_t>(j)];
          e = e + x * beta[static_cast<size_t>(j)];
        }
        eta_out[i] = e;
        const double t = t_out[i];
        uint64_t word = fold * kMultiplier + mirrowfen::detail::double_bits(t == 0.0 ? 0.0 : t);
        words[static_cast<size_t>(i)] = word * kMultiplier + (s_out[i] == 1.0 ? 1ULL : 0ULL);
      }
      finite[static_cast<size_t>(b)] = ok;
    });
    for (char ok : finite)
      if (!ok) throw stream_error("a covariate is not finite");
    // In row order: each column's sum (one task per column), and the hash
    // with the checks of time and status (the last task).
    const int tasks = p + 1;
    const int task_threads = length < kThreadedRows ? 1 : std::min(threads, tasks);
    bool rows_ok = true;
    int64_t batch_events = 0;
    mirrowfen::run_indexed(tasks, task_threads, [&](int task, int) {
      if (task < p) {
        const double* v = column[static_cast<size_t>(task)];
        double sum = sums[static_cast<size_t>(task)];
        for (int64_t i = 0; i < length; ++i) sum = sum + v[i];
        sums[static_cast<size_t>(task)] = sum;
        return;
      }
      bool ok = true;
      double prev = last;
      uint64_t h = hash;
      int64_t e = 0;
      for (int64_t i = 0; i < length; ++i) {
        const double t = t_out[i];
        const double s = s_out[i];
        ok = ok & (std::fabs(t) <= kMax) & !(t > prev) & ((s == 0.0) | (s == 1.0));
        prev = t;
        e += s == 1.0 ? 1 : 0;
        h = mirrowfen::detail::mix_row(h, words[static_cast<size_t>(i)]);
      }
      rows_ok = ok;
      batch_events = e;
      hash = h;
      last = prev;
    });
    if (!rows_ok) throw stream_error("a time or status is refused");
    events += batch_events;
  }
};

}  // namespace

//' @noRd
// [[Rcpp::export]]
List stream_rows_cpp(List holders, CharacterVector names, CharacterVector formats,
                     NumericVector beta, NumericVector center, double expected_rows,
                     int threads) {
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
  const R_xlen_t n = static_cast<R_xlen_t>(expected_rows);
  NumericVector time(no_init(n)), status(no_init(n)), eta(no_init(n));
  for (double* v : {REAL(time), REAL(status), REAL(eta)})
    mirrowfen::advise_huge_pages(v, static_cast<size_t>(n) * sizeof(double));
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
  reader.threads = std::max(threads, 1);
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
  return List::create(Named("ok") = true, Named("rows") = static_cast<double>(reader.rows),
                      Named("events") = static_cast<double>(reader.events),
                      Named("hash") = std::string(hash), Named("sums") = wrap(reader.sums),
                      Named("time") = time, Named("status") = status, Named("eta") = eta);
}
