// libFuzzer harness for the Arrow reader, the chunk driver and the modelling
// API's evaluation state.
//
// The input bytes describe an Arrow C stream: p, the column formats, the
// batches with their offsets, lengths, children, buffers and validity bitmaps,
// failing callbacks, and the fit state the stream starts from. The harness
// builds a real ArrowArrayStream over heap buffers sized exactly as the
// structures declare them, so that AddressSanitizer sees any read outside
// them, and runs consume_stream() on it. It then checks that
//   - the call ended in a result or a stream_error, with the expected message
//     where the error is fixed by the input alone;
//   - every schema, child schema, batch and child array was released exactly
//     once, and the stream exactly once (by the driver where it must, by the
//     harness otherwise);
//   - a well-formed stream gives the bits of a plain re-computation of the
//     row steps from the values the harness wrote, and, for a fresh state with
//     0/1 statuses and tame values, agrees with the in-memory pass.
// The same rows, cut into two streams, are then read by CoxStreamState: by one
// state in a row, or by two partition states, the second started from the
// first's totals; and by a census state. It checks that
//   - every structure of those streams was released exactly once, each stream
//     by the state exactly when it read it to the end or get_next failed;
//   - the states ended as a walk of the description predicts: a result, a
//     stream_error naming the stream (and the row, for a bad row), an
//     interrupt, or the harness's own exception from between_batches;
//   - the check values (rows, events, hash, sums, first, last) of evaluation
//     and census states are those of the rows the harness wrote;
//   - on well-formed, tame rows the evaluation agrees with efron_pass over the
//     same rows, uncentred and centred, within a bound on the rounding.
//
// An input is read front to back; a missing byte reads as 0, and 0 always
// picks the ordinary choice, so short inputs describe well-formed streams.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../src/cox_state.h"
#include "../src/efron_pass.h"
#include "../src/efron_stream.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "fuzz_stream: %s %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

#define CHECK(cond, ...) \
  do {                   \
    if (!(cond)) fail("check failed: " #cond, ##__VA_ARGS__); \
  } while (0)

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint64_t bytes(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Release bookkeeping for every structure the producer hands out.
struct Ledger {
  int order = 0;  // increments on each release, to check the release order
  std::vector<int> schema_releases, child_schema_releases;
  std::vector<int> array_releases, child_array_releases;
  int stream_releases = 0;
  int schema_release_order = -1, stream_release_order = -1;
  // Releases per stream, for runs that hand out several streams.
  std::vector<std::pair<const ArrowArrayStream*, int>> per_stream;
  int releases_of(const ArrowArrayStream* s) const {
    for (const auto& e : per_stream)
      if (e.first == s) return e.second;
    return 0;
  }
};
Ledger* ledger = nullptr;

const char* const kSupported[] = {"g", "i", "l", "f", "c", "C", "s", "S", "I", "L", "b"};
const char* const kUnsupported[] = {"e", "tsu:", "u", "+s", "d:10,2", "n", "z", "tdD", ""};
constexpr int kNumSupported = 11;
constexpr int kNumUnsupported = 9;

bool is_supported(char f) {
  for (const char* s : kSupported)
    if (s[0] == f) return true;
  return false;
}

int value_width(char f) {
  switch (f) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'l': case 'L': case 'g': return 8;
    default: return 0;  // 'b' is bit-packed
  }
}

// The double a reader must see for a value stored with `width` bytes `raw`.
double to_double(char f, uint64_t raw) {
  switch (f) {
    case 'b': return raw & 1 ? 1.0 : 0.0;
    case 'c': return static_cast<double>(static_cast<int8_t>(raw));
    case 'C': return static_cast<double>(static_cast<uint8_t>(raw));
    case 's': return static_cast<double>(static_cast<int16_t>(raw));
    case 'S': return static_cast<double>(static_cast<uint16_t>(raw));
    case 'i': return static_cast<double>(static_cast<int32_t>(raw));
    case 'I': return static_cast<double>(static_cast<uint32_t>(raw));
    case 'l': return static_cast<double>(static_cast<int64_t>(raw));
    case 'L': return static_cast<double>(raw);
    case 'f': {
      float v;
      uint32_t b = static_cast<uint32_t>(raw);
      std::memcpy(&v, &b, 4);
      return static_cast<double>(v);
    }
    case 'g': {
      double v;
      std::memcpy(&v, &raw, 8);
      return v;
    }
    default: return 0.0;
  }
}

// A small value in the column's type, so that times tie and weights stay tame.
uint64_t small_raw(char f, uint8_t b) {
  const int k = static_cast<int>(b % 8);
  switch (f) {
    case 'f': {
      float v = static_cast<float>(k) / 2.0f - 1.0f;
      uint32_t r;
      std::memcpy(&r, &v, 4);
      return r;
    }
    case 'g': {
      double v = static_cast<double>(k) / 2.0 - 1.0;
      uint64_t r;
      std::memcpy(&r, &v, 8);
      return r;
    }
    case 'c': case 's': case 'i': case 'l':
      return static_cast<uint64_t>(static_cast<int64_t>(k - 2));
    default:
      return static_cast<uint64_t>(k);
  }
}

struct SchemaPrivate {
  int id;
  std::vector<ArrowSchema*> children;
  std::vector<std::unique_ptr<char[]>> formats;  // and the column names
};

// Also serves the dictionary of a child, which the child releases.
void release_child_schema(ArrowSchema* s) {
  int id = static_cast<int>(reinterpret_cast<intptr_t>(s->private_data));
  CHECK(ledger->child_schema_releases[id] == 0, "child schema released twice");
  ledger->child_schema_releases[id]++;
  if (s->dictionary != nullptr) {
    if (s->dictionary->release != nullptr) s->dictionary->release(s->dictionary);
    delete s->dictionary;
    s->dictionary = nullptr;
  }
  s->release = nullptr;
}

void release_schema(ArrowSchema* s) {
  SchemaPrivate* priv = static_cast<SchemaPrivate*>(s->private_data);
  CHECK(ledger->schema_releases[priv->id] == 0, "schema released twice");
  ledger->schema_releases[priv->id]++;
  ledger->schema_release_order = ledger->order++;
  for (ArrowSchema* child : priv->children) {
    if (child == nullptr) continue;
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete[] s->children;
  delete priv;  // frees the format strings: a later read of one is a use after free
  s->release = nullptr;
}

struct ChildSpec {
  bool present = true;
  int64_t offset = 0;
  int64_t length = 0;   // declared; the buffers hold offset + length elements
  int64_t null_count = 0;
  int64_t n_buffers = 2;
  bool buffers_null = false;
  bool values_null = false;
  bool validity = false;            // a validity bitmap is allocated
  std::vector<uint8_t> valid_bits;  // one per element, when validity
  std::vector<uint64_t> raw;        // one per element
  std::vector<double> value;        // what the reader must see, per element
};

struct BatchSpec {
  int fail = 0;  // 0: delivered; 1..3: get_next fails here (text / null text / no callback)
  std::string error_text;
  int64_t length = 0;
  int64_t offset = 0;
  int64_t n_children = 0;
  bool children_null = false;
  std::vector<ChildSpec> children;  // n_children of them when >= 0
};

struct ArrayPrivate {
  int id;
  std::vector<ArrowArray*> children;
};

struct ChildArrayPrivate {
  int id;
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  const void** buffers;
};

void release_child_array(ArrowArray* a) {
  ChildArrayPrivate* priv = static_cast<ChildArrayPrivate*>(a->private_data);
  CHECK(ledger->child_array_releases[priv->id] == 0, "child array released twice");
  ledger->child_array_releases[priv->id]++;
  delete[] priv->buffers;
  delete priv;
  a->release = nullptr;
}

void release_array(ArrowArray* a) {
  ArrayPrivate* priv = static_cast<ArrayPrivate*>(a->private_data);
  CHECK(ledger->array_releases[priv->id] == 0, "batch released twice");
  ledger->array_releases[priv->id]++;
  for (ArrowArray* child : priv->children) {
    if (child == nullptr) continue;
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete[] a->children;
  delete priv;
  a->release = nullptr;
}

// Exactly the declared bytes, so that one byte more is an overflow.
uint8_t* exact_bytes(ChildArrayPrivate* priv, size_t n) {
  priv->storage.emplace_back(new uint8_t[n]);
  return priv->storage.back().get();
}

ArrowArray* make_child_array(const ChildSpec& c, char format, int id) {
  ArrowArray* a = new ArrowArray();
  ChildArrayPrivate* priv = new ChildArrayPrivate{id, {}, nullptr};
  // A child whose declared sizes describe no real buffer gets empty ones.
  const bool honest = c.offset >= 0 && c.length >= 0 && c.offset <= (1 << 20);
  const int64_t elements = honest ? c.offset + c.length : 0;
  a->length = c.length;
  a->offset = c.offset;
  a->null_count = c.null_count;
  a->n_buffers = c.n_buffers;
  a->n_children = 0;
  a->children = nullptr;
  a->dictionary = nullptr;
  if (!c.buffers_null) {
    const int64_t nb = c.n_buffers > 0 ? c.n_buffers : 0;
    priv->buffers = new const void*[nb];
    for (int64_t k = 0; k < nb; ++k) priv->buffers[k] = nullptr;
    if (nb > 0 && c.validity) {
      const size_t bytes = static_cast<size_t>((elements + 7) / 8);
      uint8_t* bits = exact_bytes(priv, bytes);
      std::memset(bits, 0, bytes);
      for (int64_t e = 0; e < elements; ++e)
        if (c.valid_bits[e]) bits[e >> 3] |= static_cast<uint8_t>(1u << (e & 7));
      priv->buffers[0] = bits;
    }
    if (nb > 1 && !c.values_null) {
      const int width = value_width(format);
      if (format == 'b' || width == 0) {
        // Unsupported formats get a bitmap-sized buffer: the reader must not
        // read it at all.
        const size_t bytes = static_cast<size_t>((elements + 7) / 8);
        uint8_t* bits = exact_bytes(priv, bytes);
        std::memset(bits, 0, bytes);
        for (int64_t e = 0; e < elements; ++e)
          if (c.raw[e] & 1) bits[e >> 3] |= static_cast<uint8_t>(1u << (e & 7));
        priv->buffers[1] = bits;
      } else {
        const size_t bytes = static_cast<size_t>(elements) * width;
        uint8_t* values = exact_bytes(priv, bytes);
        for (int64_t e = 0; e < elements; ++e)
          std::memcpy(values + e * width, &c.raw[e], width);  // little endian
        priv->buffers[1] = values;
      }
    }
  }
  a->buffers = priv->buffers;
  a->private_data = priv;
  a->release = release_child_array;
  return a;
}

struct StreamPrivate {
  int p = 0;
  int schema_fail = 0;  // 0: fine; 1..3 get_schema fails (text / null text / no callback)
  std::string schema_error_text;
  int64_t schema_n_children = 0;
  bool schema_children_null = false;
  std::vector<int> format_choice;  // per schema child: index, or -1 null child, -2 null format
  std::vector<std::string> formats;
  std::vector<std::string> names;  // per schema child; empty: every name is ""
  int dictionary_column = -1;      // a child given a dictionary
  std::vector<BatchSpec> batches;
  size_t next = 0;
  std::string last_error;
  bool null_error_text = false;
};

const char* stream_get_last_error(ArrowArrayStream* s) {
  StreamPrivate* priv = static_cast<StreamPrivate*>(s->private_data);
  return priv->null_error_text ? nullptr : priv->last_error.c_str();
}

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  StreamPrivate* priv = static_cast<StreamPrivate*>(s->private_data);
  if (priv->schema_fail != 0) {
    priv->last_error = priv->schema_error_text;
    priv->null_error_text = priv->schema_fail == 2;
    // What a failing producer leaves in `out` is no structure to release.
    std::memset(out, 0xA5, sizeof *out);
    return 5;  // EIO
  }
  const int id = static_cast<int>(ledger->schema_releases.size());
  ledger->schema_releases.push_back(0);
  SchemaPrivate* sp = new SchemaPrivate{id, {}, {}};
  std::memset(out, 0, sizeof *out);
  out->format = "+s";
  out->name = nullptr;
  out->metadata = nullptr;
  out->flags = 0;
  out->n_children = priv->schema_n_children;
  out->dictionary = nullptr;
  out->children = nullptr;
  const int64_t n = priv->schema_n_children > 0 ? priv->schema_n_children : 0;
  if (!priv->schema_children_null) {
    out->children = new ArrowSchema*[n];
    for (int64_t c = 0; c < n; ++c) {
      const int choice = priv->format_choice[c];
      if (choice == -1) {
        out->children[c] = nullptr;
        sp->children.push_back(nullptr);
        continue;
      }
      ArrowSchema* child = new ArrowSchema();
      const std::string& f = priv->formats[c];
      std::unique_ptr<char[]> text(new char[f.size() + 1]);
      std::memcpy(text.get(), f.c_str(), f.size() + 1);
      child->format = choice == -2 ? nullptr : text.get();
      child->name = "";
      if (c < static_cast<int64_t>(priv->names.size())) {
        const std::string& name = priv->names[c];
        std::unique_ptr<char[]> copy(new char[name.size() + 1]);
        std::memcpy(copy.get(), name.c_str(), name.size() + 1);
        child->name = copy.get();
        sp->formats.push_back(std::move(copy));
      }
      child->flags = 2;
      child->private_data = reinterpret_cast<void*>(
          static_cast<intptr_t>(ledger->child_schema_releases.size()));
      ledger->child_schema_releases.push_back(0);
      child->release = release_child_schema;
      if (c == priv->dictionary_column) {
        ArrowSchema* dict = new ArrowSchema();
        dict->format = "u";
        dict->name = "";
        dict->private_data = reinterpret_cast<void*>(
            static_cast<intptr_t>(ledger->child_schema_releases.size()));
        ledger->child_schema_releases.push_back(0);
        dict->release = release_child_schema;
        child->dictionary = dict;
      }
      sp->formats.push_back(std::move(text));
      sp->children.push_back(child);
      out->children[c] = child;
    }
  }
  out->private_data = sp;
  out->release = release_schema;
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  StreamPrivate* priv = static_cast<StreamPrivate*>(s->private_data);
  if (priv->next >= priv->batches.size()) {
    // The end of the stream: only `release` is defined.
    std::memset(out, 0xA5, sizeof *out);
    out->release = nullptr;
    return 0;
  }
  const BatchSpec& b = priv->batches[priv->next++];
  if (b.fail != 0) {
    priv->last_error = b.error_text;
    priv->null_error_text = b.fail == 2;
    std::memset(out, 0xA5, sizeof *out);
    return 22;  // EINVAL
  }
  const int id = static_cast<int>(ledger->array_releases.size());
  ledger->array_releases.push_back(0);
  ArrayPrivate* ap = new ArrayPrivate{id, {}};
  std::memset(out, 0, sizeof *out);
  out->length = b.length;
  out->offset = b.offset;
  out->null_count = 0;
  out->n_buffers = 1;
  static const void* no_validity[1] = {nullptr};
  out->buffers = no_validity;
  out->n_children = b.n_children;
  out->children = nullptr;
  if (!b.children_null) {
    const int64_t n = b.n_children > 0 ? b.n_children : 0;
    out->children = new ArrowArray*[n];
    for (int64_t c = 0; c < n; ++c) {
      const ChildSpec& cs = b.children[c];
      if (!cs.present) {
        out->children[c] = nullptr;
        ap->children.push_back(nullptr);
        continue;
      }
      const char f = c < static_cast<int64_t>(priv->formats.size()) &&
                             !priv->formats[c].empty()
                         ? priv->formats[c][0]
                         : 'g';
      const int cid = static_cast<int>(ledger->child_array_releases.size());
      ledger->child_array_releases.push_back(0);
      ArrowArray* child = make_child_array(cs, f, cid);
      ap->children.push_back(child);
      out->children[c] = child;
    }
  }
  out->private_data = ap;
  out->release = release_array;
  return 0;
}

void stream_release(ArrowArrayStream* s) {
  ledger->stream_releases++;
  for (auto& e : ledger->per_stream)
    if (e.first == s) e.second++;
  ledger->stream_release_order = ledger->order++;
  delete static_cast<StreamPrivate*>(s->private_data);
  s->private_data = nullptr;
  s->release = nullptr;
}

// The row steps exactly as documented: full matrices, element (j, k) at
// j + k p, products and sums in the documented order.
struct Reference {
  mirrowfen::FitState st;
  double total = 0.0;
  explicit Reference(const mirrowfen::FitState& s) : st(s) {}

  void flush() {
    const int p = st.p;
    for (int j = 0; j < p; ++j) st.score[j] += st.tie_x[j];
    double g = st.tie_eta;
    const int d = st.tie_events;
    std::vector<double> a(p);
    for (int k = 0; d > 0 && k < d; ++k) {
      const double f = static_cast<double>(k) / static_cast<double>(d);
      const double D = st.s0 - f * st.tie_w;
      double L, r;
      if (D <= 0.0) {
        L = std::log(1e-300);
        r = 9.999999999999999e299;
      } else {
        L = std::log(D);
        r = 1.0 / D;
      }
      g = g - L;
      for (int j = 0; j < p; ++j) a[j] = st.s1[j] - f * st.tie_wx[j];
      for (int j = 0; j < p; ++j) st.score[j] = st.score[j] - a[j] * r;
      for (int j = 0; j < p; ++j)
        for (int m = 0; m < p; ++m) {
          const size_t e = j + static_cast<size_t>(m) * p;
          st.neg_hessian[e] =
              ((st.s2[e] - f * st.tie_wxx[e]) * r - ((a[m] * a[j]) * r) * r) +
              st.neg_hessian[e];
        }
    }
    total = total + g;
  }

  void row(double t, double s, const double* x) {
    const int p = st.p;
    if (!(t == st.tie_time)) {
      if (st.tie_events != 0) flush();
      std::fill(st.tie_wx.begin(), st.tie_wx.end(), 0.0);
      std::fill(st.tie_wxx.begin(), st.tie_wxx.end(), 0.0);
      std::fill(st.tie_x.begin(), st.tie_x.end(), 0.0);
      st.tie_eta = 0.0;
      st.tie_w = 0.0;
      st.tie_events = 0;
      st.tie_time = t;
    }
    double eta = 0.0, w = 1.0;
    if (p > 0) {
      for (int j = 0; j < p; ++j) eta = eta + x[j] * st.beta[j];
      w = std::exp(eta);
    }
    st.s0 = st.s0 + w;
    for (int j = 0; j < p; ++j) {
      st.s1[j] = st.s1[j] + w * x[j];
      for (int k = 0; k < p; ++k) st.s2[j + static_cast<size_t>(k) * p] += (x[k] * x[j]) * w;
    }
    if (s != 0.0) {
      st.tie_events = st.tie_events + 1;
      st.tie_w = st.tie_w + w;
      st.tie_eta = st.tie_eta + eta;
      for (int j = 0; j < p; ++j) {
        st.tie_wx[j] = st.tie_wx[j] + w * x[j];
        st.tie_x[j] = st.tie_x[j] + x[j];
        for (int k = 0; k < p; ++k)
          st.tie_wxx[j + static_cast<size_t>(k) * p] += (x[k] * x[j]) * w;
      }
    }
  }
};

// True when [from, from + count) lies inside [0, size), without overflow.
bool inside(int64_t from, int64_t count, int64_t size) {
  return from >= 0 && count >= 0 && from <= size && count <= size - from;
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expect_same(double a, double b, const char* what) {
  if (!same(a, b)) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.17g vs %.17g", a, b);
    fail(what, buf);
  }
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b,
                 const char* what) {
  CHECK(a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) expect_same(a[i], b[i], what);
}

void expect_near(double a, double b, double scale, const char* what) {
  if (!(std::fabs(a - b) <= 1e-9 * scale)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.17g vs %.17g (scale %g)", a, b, scale);
    fail(what, buf);
  }
}

enum Anomaly {
  kNone,
  kNegativeLength,
  kNegativeOffset,
  kFewerChildren,
  kChildrenNull,
  kChildNull,
  kChildNegativeOffset,
  kChildNegativeLength,
  kChildShort,
  kFewBuffers,
  kBuffersNull,
  kValuesNull,
  kNullsWithoutBitmap,
  kNullInRange,
  kNullOutsideRange,
  kNullCountWithAllValid,
  kNullCountZeroBitCleared,
  kExtraChildren,
  kHugeChildOffset,
  kHugeBatchLength,
  kHugeBatchOffset,
  kByteSizeOverflow,
  kNumAnomalies
};

std::string error_text(Input& in) {
  const int n = in.u8() % 24;
  std::string text;
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(in.u8());
    text.push_back(c == 0 ? '%' : c);
  }
  return text;
}

// FUZZ_STREAM_TRACE=1 prints one line per input: what it described and how
// the driver ended, to check what a seed exercises.
bool tracing() {
  static const bool on = std::getenv("FUZZ_STREAM_TRACE") != nullptr;
  return on;
}

// A non-empty batch that breaks the Arrow layout or holds nulls among its rows.
bool batch_broken(const BatchSpec& b, int ncol) {
  if (b.offset < 0 || b.n_children < ncol || b.children_null) return true;
  for (int c = 0; c < ncol; ++c) {
    const ChildSpec& cs = b.children[c];
    if (!cs.present || cs.offset < 0 || cs.length < 0 || cs.offset > (1 << 20) ||
        !inside(b.offset, b.length, cs.length) || cs.n_buffers < 2 || cs.buffers_null ||
        cs.values_null)
      return true;
    if (cs.null_count != 0) {
      if (!cs.validity) {
        if (cs.null_count > 0) return true;
      } else {
        const int64_t base = cs.offset + b.offset;
        for (int64_t i = 0; i < b.length; ++i)
          if (!cs.valid_bits[base + i]) return true;
      }
    }
  }
  return false;
}

struct Expectation {
  bool error = false;
  std::string message;  // exact, when fixed by the input; else the prefix only
  bool exact = false;
  int stream_released = -1;  // 1 must, 0 must not, -1 either
};

void expect_near_abs(double a, double b, double tol, const char* what) {
  if (!(std::fabs(a - b) <= tol)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.17g vs %.17g (tolerance %g)", a, b, tol);
    fail(what, buf);
  }
}

// The same rows fed to the modelling API's evaluation state (cox_state.h).
// Each input's batches are cut into two streams A and B, built afresh from the
// same description, and read by one state in a row (a tie group may span the
// cut) or, as the partitions of a clustered fit, by two states, the second
// started from the first's risk-set totals.

// Thrown by the state's between_batches hook at a chosen call, as a host's
// interrupt check would unwind through consume().
struct HarnessInterrupt {};

// Read from the bytes after the stream's description, so that the seeds of the
// driver keep their meaning; all zeros is one state reading A then B.
struct StatePlan {
  size_t split = 0;         // A holds batches [0, split), B the rest
  bool partition = false;   // two states, the second started from the first's totals
  bool start_late = false;  // start() between A and B: refused once rows were read
  bool far = false;         // covariates moved far from zero
  int center_mode = 0;      // 0: none given (the first row's), 1: a row's, 2: given values
  size_t center_row = 0;
  std::vector<double> center_given;
  int layout_mode = 0;        // 0: none, 1: the columns A has, 2: with one name changed
  int layout_column = 0;
  int interrupt_at = 0;     // the between_batches call that throws; 0: none
  int anomaly = 0;          // 1: B renames a column, 2: B retypes one, 3 / 4: a dictionary
                            // in A / B, 5: failing batches report "user interrupt"
  int anomaly_column = 0;
};

StatePlan read_plan(Input& in, int p, size_t nbatches) {
  StatePlan plan;
  const uint8_t mode = in.u8();
  plan.partition = mode & 1;
  plan.start_late = (mode >> 1) & 1;
  plan.far = (mode >> 2) & 1;
  plan.center_mode = ((mode >> 4) & 3) % 3;
  plan.layout_mode = (mode >> 6) % 3;
  plan.split = in.u8() % (nbatches + 1);
  const uint8_t ib = in.u8();
  plan.interrupt_at = ib % 32 < 8 ? ib % 8 : 0;
  const uint8_t ab = in.u8();
  plan.anomaly = ab % 16 < 6 ? ab % 16 : 0;
  plan.anomaly_column = (ab >> 4) % (p + 2);
  const uint8_t cb = in.u8();
  plan.center_row = cb;
  plan.layout_column = cb % (p + 2);
  for (int j = 0; j < p; ++j) plan.center_given.push_back(static_cast<int8_t>(in.u8()) / 4.0);
  return plan;
}

// Adds a large constant to the double and 32/64-bit integer covariates,
// everywhere in their buffers.
void move_far(StreamPrivate& sp, int ncol) {
  for (BatchSpec& b : sp.batches)
    for (size_t c = 2; c < b.children.size() && c < static_cast<size_t>(ncol); ++c) {
      if (c >= sp.formats.size() || sp.formats[c].size() != 1) continue;
      const char f = sp.formats[c][0];
      ChildSpec& cs = b.children[c];
      for (size_t e = 0; e < cs.raw.size(); ++e) {
        uint64_t& r = cs.raw[e];
        if (f == 'g') {
          double v;
          std::memcpy(&v, &r, 8);
          v = v + 1e6;
          std::memcpy(&r, &v, 8);
        } else if (f == 'l') {
          r = r + 1000000ULL;
        } else if (f == 'i') {
          r = static_cast<uint32_t>(static_cast<uint32_t>(r) + 100000u);
        } else {
          continue;
        }
        cs.value[e] = to_double(f, r);
      }
    }
}

// What a state's PassCheck must hold, and the rows it read.
struct RowModel {
  int64_t rows = 0, events = 0;
  uint64_t hash = 14695981039346656037ULL;
  double first = std::numeric_limits<double>::quiet_NaN();
  double last = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sums;
  std::vector<double> time, status, x;  // x row-major, p per row

  void add(double t, double s, const double* xi, int p) {
    for (int j = 0; j < p; ++j) sums[j] += xi[j];
    if (rows == 0) first = t;
    last = t;
    rows += 1;
    if (s == 1.0) events += 1;
    // The covariates first, folded into one word: each value's bits rotated
    // left by 1 + (7 j mod 63).
    uint64_t fold = 0;
    for (int j = 0; j < p; ++j) {
      uint64_t v;
      std::memcpy(&v, &xi[j], sizeof v);
      const int turn = 1 + (7 * j) % 63;
      fold ^= (v << turn) | (v >> (64 - turn));
    }
    // Then one word per row (the fold, the time and the status combined by
    // odd multiplies) and one mixing step.
    constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    uint64_t bits;
    const double t0 = t == 0.0 ? 0.0 : t;
    std::memcpy(&bits, &t0, sizeof bits);
    uint64_t word = fold * kMultiplier + bits;
    word = word * kMultiplier + (s == 1.0 ? 1ULL : 0ULL);
    hash = (hash ^ word) * kMultiplier;
    hash = hash ^ (hash >> 32);
    time.push_back(t);
    status.push_back(s);
    x.insert(x.end(), xi, xi + p);
  }
};

enum StateEnd { kResult, kStreamError, kInterrupted, kHarnessInterrupt };

const char* const kStateEnds[] = {"a result", "a stream_error", "stream_interrupted",
                                  "the harness's interrupt"};

// What the states must do, derived from the description alone, walking the
// streams as the state reads them.
struct StateModel {
  int p = 0;
  int interrupt_at = 0;
  int calls = 0;  // between_batches calls so far
  StateEnd end = kResult;
  std::string message;  // exact, or the beginning when !exact
  bool exact = false;
  int released[2] = {0, 0};  // -1: either

  bool end_with(StateEnd e, const std::string& text, bool is_exact) {
    end = e;
    message = text;
    exact = is_exact;
    return false;
  }

  // A refused row: a pass over windows checks a window's rows once it is
  // full, so it may have read its stream to the end (and released it, as
  // at any end) before it names the row; a pass in order has not.
  bool row_fault(int index, StateEnd e, const std::string& text, bool is_exact) {
    released[index] = -1;
    return end_with(e, text, is_exact);
  }

  // `names` / `formats`: the columns the state expects (empty: the first
  // stream's, which they then become).
  bool stream(const StreamPrivate& s, const std::string& L, int index,
              std::vector<std::string>& names, std::vector<std::string>& formats,
              RowModel& model) {
    const int ncol = p + 2;
    if (s.schema_fail != 0)
      return end_with(kStreamError,
                  L + ": cannot read its schema: " +
                      (s.schema_fail == 1 ? s.schema_error_text : std::string("?")),
                  true);
    if (s.schema_n_children != ncol)
      return end_with(kStreamError,
                  mirrowfen::format_text(
                      "%s has %lld columns, expected %lld (time, status and %d covariate%s)",
                      L.c_str(), static_cast<long long>(s.schema_n_children),
                      static_cast<long long>(ncol), p, p == 1 ? "" : "s"),
                  true);
    std::vector<std::string> got_names, got_formats;
    for (int c = 0; c < ncol; ++c) {
      if (s.schema_children_null || s.format_choice[c] < 0)
        return end_with(kStreamError,
                    mirrowfen::format_text("%s: column %d has no type", L.c_str(), c + 1), true);
      got_names.push_back(c < static_cast<int>(s.names.size()) ? s.names[c] : "");
      got_formats.push_back(s.formats[c]);
      const std::string col = "column `" + got_names[c] + "` (" +
                              (c == 0 ? "time" : c == 1 ? "status" : "covariate") + ")";
      if (c == s.dictionary_column)
        return end_with(kStreamError, L + ": " + col + " is dictionary-encoded", false);
      if (s.formats[c].size() != 1 || !mirrowfen::format_supported(s.formats[c][0]))
        return end_with(kStreamError, L + ": " + col + " has type ", false);
    }
    if (names.empty()) {
      names = got_names;
      formats = got_formats;
    } else {
      for (int c = 0; c < ncol; ++c) {
        if (got_names[c] != names[c])
          return end_with(kStreamError,
                      mirrowfen::format_text("%s: column %d is named `%s`, but `%s`", L.c_str(),
                                             c + 1, got_names[c].c_str(), names[c].c_str()),
                      false);
        if (got_formats[c] != formats[c])
          return end_with(kStreamError, L + ": column `" + got_names[c] + "` has type ", false);
      }
    }
    std::vector<double> xi(static_cast<size_t>(p));
    int64_t row = 0;
    for (const BatchSpec& b : s.batches) {
      if (++calls == interrupt_at) return end_with(kHarnessInterrupt, "", false);
      if (b.fail != 0) {
        released[index] = 1;
        const std::string text = b.fail == 1 ? b.error_text : std::string("?");
        if (text.find("user interrupt") != std::string::npos)
          return end_with(kInterrupted, L + ": interrupted", true);
        return end_with(kStreamError, L + ": cannot read a batch: " + text, true);
      }
      if (b.length <= 0) continue;
      if (batch_broken(b, ncol)) return end_with(kStreamError, L + ": ", false);
      // A batch is one block of the state's (at most 1024 rows): its 64-bit
      // integer columns are checked before any of its rows.
      CHECK(b.length <= 1024);
      for (int c = 0; c < ncol; ++c) {
        const char f = got_formats[c][0];
        if (f != 'l' && f != 'L') continue;
        const ChildSpec& cs = b.children[c];
        for (int64_t i = 0; i < b.length; ++i) {
          const uint64_t raw = cs.raw[cs.offset + b.offset + i];
          const uint64_t magnitude =
              f == 'l' && static_cast<int64_t>(raw) < 0 ? 0ULL - raw : raw;
          if (magnitude > 9007199254740992ULL)
            return end_with(kStreamError,
                        L + ": column `" + got_names[c] + "` (" +
                            (c == 0 ? "time" : c == 1 ? "status" : "covariate") + ") holds ",
                        false);
        }
      }
      for (int64_t i = 0; i < b.length; ++i) {
        auto value = [&](int c) {
          const ChildSpec& cs = b.children[c];
          return cs.value[cs.offset + b.offset + i];
        };
        const std::string at_row = mirrowfen::format_text(
            "%s, row %lld: ", L.c_str(), static_cast<long long>(row + i + 1));
        const double t = value(0), st = value(1);
        if (std::isnan(t)) return row_fault(index, kStreamError, at_row + "the time is NaN", false);
        if (std::isinf(t)) return row_fault(index, kStreamError, at_row + "the time is infinite", false);
        if (!(st == 0.0 || st == 1.0)) return row_fault(index, kStreamError, at_row + "status ", false);
        if (model.rows > 0 && t > model.last)
          return row_fault(index, kStreamError, at_row + "time ", false);
        for (int j = 0; j < p; ++j) {
          xi[j] = value(2 + j);
          if (!std::isfinite(xi[j]))
            return row_fault(index, kStreamError,
                             at_row + "covariate `" + got_names[2 + j] + "` is ", false);
        }
        model.add(t, st, xi.data(), p);
      }
      row += b.length;
    }
    if (++calls == interrupt_at) return end_with(kHarnessInterrupt, "", false);
    released[index] = 1;
    return true;
  }
};

struct StateInputs {
  int p;
  StatePlan plan;
  StreamPrivate a, b;  // the two streams' descriptions
  std::vector<double> beta;
  mirrowfen::ColumnLayout layout;  // given to every state (empty: none)
};

// The model of a run: one state over A then B, or two partition states.
struct RunModel {
  StateModel walk;
  std::vector<RowModel> states;
};

RunModel model_run(const StateInputs& si, bool partition) {
  RunModel out;
  out.walk.p = si.p;
  out.walk.interrupt_at = si.plan.interrupt_at;
  const int nstates = partition ? 2 : 1;
  out.states.resize(nstates);
  for (RowModel& m : out.states) m.sums.assign(static_cast<size_t>(si.p), 0.0);
  std::vector<std::string> names = si.layout.names, formats = si.layout.formats;
  if (!out.walk.stream(si.a, "A", 0, names, formats, out.states[0])) return out;
  if (partition) {
    names = si.layout.names;
    formats = si.layout.formats;
    out.walk.stream(si.b, "B", 1, names, formats, out.states[1]);
    return out;
  }
  if (si.plan.start_late && out.states[0].rows > 0) {
    out.walk.end_with(kStreamError, "starting sums must come before any row", true);
    return out;
  }
  out.walk.stream(si.b, "B", 1, names, formats, out.states[0]);
  return out;
}

ArrowArrayStream* new_stream(const StreamPrivate& proto) {
  StreamPrivate* sp = new StreamPrivate(proto);
  sp->next = 0;
  ArrowArrayStream* s = new ArrowArrayStream();
  s->get_schema = stream_get_schema;
  s->get_next = stream_get_next;
  s->get_last_error = stream_get_last_error;
  s->release = stream_release;
  s->private_data = sp;
  bool no_error_callback = sp->schema_fail == 3;
  for (const BatchSpec& b : sp->batches)
    if (sp->schema_fail == 0 && b.fail != 0) {
      no_error_callback = b.fail == 3;
      break;
    }
  if (no_error_callback) s->get_last_error = nullptr;
  ledger->per_stream.emplace_back(s, 0);
  return s;
}

struct StateRun {
  StateEnd end = kResult;
  std::string message;
  mirrowfen::PassResult result;  // summed over the states
  std::vector<mirrowfen::PassCheck> checks;
  int released[2] = {0, 0};
};

void add_result(mirrowfen::PassResult& to, const mirrowfen::PassResult& r) {
  to.loglik += r.loglik;
  for (size_t j = 0; j < to.score.size(); ++j) to.score[j] += r.score[j];
  for (size_t e = 0; e < to.information.size(); ++e) to.information[e] += r.information[e];
}

void expect_spent(mirrowfen::CoxStreamState& state, const StreamPrivate& any) {
  bool threw = false;
  try {
    state.finish();
  } catch (const mirrowfen::stream_error& e) {
    threw = true;
    CHECK(std::string(e.what()) == "the evaluation state is spent", e.what());
  }
  CHECK(threw, "a second finish() returned");
  // A spent state refuses a stream without touching it.
  ArrowArrayStream* s = new_stream(any);
  threw = false;
  try {
    state.consume(s, "C");
  } catch (const mirrowfen::stream_error& e) {
    threw = true;
    CHECK(std::string(e.what()) == "the evaluation state is spent", e.what());
  }
  CHECK(threw, "a spent state read a stream");
  CHECK(ledger->releases_of(s) == 0, "a spent state released the stream");
  s->release(s);
  delete s;
}

StateRun run_states(const StateInputs& si, bool census, bool partition,
                    const std::vector<double>& center) {
  StateRun out;
  ArrowArrayStream* sa = new_stream(si.a);
  ArrowArrayStream* sb = new_stream(si.b);
  int calls = 0;
  const int interrupt_at = si.plan.interrupt_at;
  auto make = [&] {
    std::unique_ptr<mirrowfen::CoxStreamState> s =
        mirrowfen::make_cox_stream_state(si.p, census, si.beta, center, si.layout);
    s->between_batches = [&calls, interrupt_at] {
      if (++calls == interrupt_at) throw HarnessInterrupt();
    };
    return s;
  };
  std::vector<std::unique_ptr<mirrowfen::CoxStreamState>> states;
  try {
    states.push_back(make());
    states[0]->consume(sa, "A");
    if (!partition) {
      // Starting sums after rows are refused before they are read; a pass
      // over windows has no totals before it finishes, so none are asked.
      if (si.plan.start_late)
        states[0]->start(states[0]->check().rows > 0 ? mirrowfen::RiskTotals()
                                                     : states[0]->totals());
      states[0]->consume(sb, "B");
      out.result = states[0]->finish();
    } else {
      out.result = states[0]->finish();
      const mirrowfen::RiskTotals totals = states[0]->totals();
      states.push_back(make());
      states[1]->start(totals);
      states[1]->consume(sb, "B");
      add_result(out.result, states[1]->finish());
    }
  } catch (const HarnessInterrupt&) {
    out.end = kHarnessInterrupt;
  } catch (const mirrowfen::stream_interrupted& e) {
    out.end = kInterrupted;
    out.message = e.what();
  } catch (const mirrowfen::stream_error& e) {
    out.end = kStreamError;
    out.message = e.what();
  }
  for (const auto& s : states) out.checks.push_back(s->check());
  out.released[0] = ledger->releases_of(sa);
  out.released[1] = ledger->releases_of(sb);
  if (out.end == kResult)
    for (const auto& s : states) expect_spent(*s, si.a);
  for (ArrowArrayStream* s : {sa, sb}) {
    if (s->release != nullptr) s->release(s);
    CHECK(ledger->releases_of(s) == 1, "a state's stream not released exactly once");
    delete s;
  }
  return out;
}

void expect_outcome(const StateRun& run, const RunModel& model, const char* what) {
  const StateModel& m = model.walk;
  CHECK(run.end == m.end, std::string(what) + ": ended in " + kStateEnds[run.end] +
                              " (" + run.message + "), expected " + kStateEnds[m.end] +
                              " (" + m.message + ")");
  if (m.exact)
    CHECK(run.message == m.message,
          std::string(what) + ": message '" + run.message + "' expected '" + m.message + "'");
  else
    CHECK(run.message.rfind(m.message, 0) == 0,
          std::string(what) + ": message '" + run.message + "' expected to begin with '" +
              m.message + "'");
  for (int k = 0; k < 2; ++k)
    CHECK(m.released[k] < 0 || run.released[k] == m.released[k],
          std::string(what) + ": stream " + (k == 0 ? "A" : "B") + " released " +
              std::to_string(run.released[k]) + " times by the state, expected " +
              std::to_string(m.released[k]));
  if (run.end != kResult) return;
  CHECK(run.checks.size() == model.states.size());
  for (size_t k = 0; k < run.checks.size(); ++k) {
    const mirrowfen::PassCheck& c = run.checks[k];
    const RowModel& r = model.states[k];
    CHECK(c.rows == r.rows && c.events == r.events, std::string(what) + ": rows or events");
    CHECK(c.hash == r.hash, std::string(what) + mirrowfen::format_text(
                                ": hash of state %d over %lld rows", static_cast<int>(k),
                                static_cast<long long>(r.rows)));
    expect_same(c.first, r.first, "check first");
    expect_same(c.last, r.last, "check last");
    expect_same(c.sums, r.sums, "check sums");
  }
}

// The pass over rows by efron_pass, with the covariates less `center` (none: as read).
mirrowfen::PassResult memory_pass(const RowModel& rows, int p, const std::vector<double>& beta,
                                  const std::vector<double>* center) {
  const int n = static_cast<int>(rows.rows);
  std::vector<int> status(n);
  std::vector<double> xcol(static_cast<size_t>(n) * p);
  for (int i = 0; i < n; ++i) {
    status[i] = rows.status[i] == 1.0 ? 1 : 0;
    for (int j = 0; j < p; ++j) {
      const double v = rows.x[static_cast<size_t>(i) * p + j];
      xcol[i + static_cast<size_t>(j) * n] = center ? v - (*center)[j] : v;
    }
  }
  mirrowfen::PassResult out;
  out.score.assign(p, 0.0);
  out.information.assign(static_cast<size_t>(p) * p, 0.0);
  mirrowfen::PassInput in{n, p, rows.time.data(), status.data(), xcol.data(), n, beta.data()};
  out.loglik = mirrowfen::efron_pass(in, out.score.data(), out.information.data());
  return out;
}

// The state against efron_pass over the same rows. Each running sum of n
// terms of size T is off by at most about n eps T; an Efron denominator is at
// least s0 / d for a group of d events, so its relative error is n d eps; the
// weights carry the rounding of linear predictors of size up to E; each of the
// events adds one step. Score terms have the covariates' size M, information
// terms M^2.
void expect_agree(const mirrowfen::PassResult& got, const mirrowfen::PassResult& want,
                  double n, double events, double dmax, double E, double M, const char* what) {
  const double eps = std::numeric_limits<double>::epsilon();
  const double K = 16.0 * eps * (events + 1.0) * ((n + 1.0) * (dmax + 1.0) + E);
  std::string w(what);
  expect_near_abs(got.loglik, want.loglik, K, (w + " loglik").c_str());
  for (size_t j = 0; j < got.score.size(); ++j)
    expect_near_abs(got.score[j], want.score[j], K * M, (w + " score").c_str());
  for (size_t e = 0; e < got.information.size(); ++e)
    expect_near_abs(got.information[e], want.information[e], K * M * M,
                    (w + " information").c_str());
}

void check_state(Input& in, const StreamPrivate& proto, int p, const std::vector<double>& beta) {
  const int ncol = p + 2;
  StateInputs si{p, read_plan(in, p, proto.batches.size()), proto, proto, beta, {}};
  const StatePlan& plan = si.plan;
  StreamPrivate base = proto;
  base.names.clear();
  for (int c = 0; c < ncol; ++c)
    base.names.push_back(c == 0 ? "time" : c == 1 ? "status" : "x" + std::to_string(c - 1));
  if (plan.far) move_far(base, ncol);
  if (plan.anomaly == 5)
    for (BatchSpec& b : base.batches) b.error_text = "user interrupt";
  si.a = base;
  si.b = base;
  si.a.batches.assign(base.batches.begin(), base.batches.begin() + plan.split);
  si.b.batches.assign(base.batches.begin() + plan.split, base.batches.end());
  const int col = plan.anomaly_column;
  if (plan.anomaly == 1) si.b.names[col] += "_b";
  if (plan.anomaly == 2 && col < static_cast<int>(si.b.formats.size())) {
    int idx = 0;
    for (int k = 0; k < kNumSupported; ++k)
      if (si.b.formats[col] == kSupported[k]) idx = k;
    si.b.formats[col] = kSupported[(idx + 1) % kNumSupported];
    // A partition state takes B's own columns and reads B's buffers, which
    // now hold the same raw bytes in the new type.
    for (BatchSpec& b : si.b.batches)
      if (col < static_cast<int>(b.children.size())) {
        ChildSpec& cs = b.children[col];
        for (size_t e = 0; e < cs.raw.size(); ++e)
          cs.value[e] = to_double(si.b.formats[col][0], cs.raw[e]);
        // A child placed beyond 64-bit buffer sizes stays so in the narrower
        // type too: else its buffers would be claimed but missing, a lying
        // producer that no reader can catch.
        if (cs.offset > (1 << 20) && cs.length >= 0) {
          const int width = std::max(1, value_width(si.b.formats[col][0]));
          const int64_t room = std::numeric_limits<int64_t>::max() / width - cs.offset;
          if (cs.length <= room) cs.length = room + 1;
        }
      }
  }
  if (plan.anomaly == 3) si.a.dictionary_column = col;
  if (plan.anomaly == 4) si.b.dictionary_column = col;
  if (plan.layout_mode != 0) {
    si.layout.names = base.names;
    for (int c = 0; c < ncol; ++c)
      si.layout.formats.push_back(c < static_cast<int>(base.formats.size()) ? base.formats[c]
                                                                          : "g");
    if (plan.layout_mode == 2) si.layout.names[plan.layout_column] = "other";
  }

  Ledger state_book;
  Ledger* const outer = ledger;
  ledger = &state_book;

  const RunModel model = model_run(si, plan.partition);
  // Partition states share given centres: their sums must be in the same
  // coordinates.
  std::vector<double> center;
  if (plan.center_mode == 1 && !model.states[0].x.empty()) {
    const RowModel& r = model.states[0];
    const size_t row = plan.center_row % static_cast<size_t>(r.rows);
    center.assign(r.x.begin() + row * p, r.x.begin() + (row + 1) * p);
  } else if (plan.center_mode != 0 || plan.partition) {
    center = plan.center_given;
  }
  const StateRun run = run_states(si, false, plan.partition, center);
  expect_outcome(run, model, plan.partition ? "partition states" : "evaluation state");

  // A census state reads A then B and must see what an evaluation state sees.
  const RunModel census_model = plan.partition ? model_run(si, false) : model;
  const StateRun census = run_states(si, true, false, center);
  expect_outcome(census, census_model, "census state");
  if (!plan.partition) CHECK(census.message == run.message, "census and evaluation differ");
  if (census.end == kResult) CHECK(census.result.loglik == 0.0, "a census state evaluated");
  if (!plan.partition && census.end == kResult) {
    const mirrowfen::PassCheck &e = run.checks[0], &k = census.checks[0];
    CHECK(e.rows == k.rows && e.events == k.events && e.hash == k.hash,
          "census and evaluation checks differ");
    expect_same(e.first, k.first, "census first");
    expect_same(e.last, k.last, "census last");
    expect_same(e.sums, k.sums, "census sums");
  }

  for (int r : state_book.schema_releases) CHECK(r == 1, "state: schema not released once");
  for (int r : state_book.child_schema_releases)
    CHECK(r == 1, "state: child schema not released once");
  for (int r : state_book.array_releases) CHECK(r == 1, "state: batch not released once");
  for (int r : state_book.child_array_releases)
    CHECK(r == 1, "state: child array not released once");
  ledger = outer;

  if (tracing())
    std::fprintf(stderr, "  state (%s, split %zu): %s %s\n",
                 plan.partition ? "partition" : "one state", plan.split, kStateEnds[run.end],
                 run.message.c_str());
  if (run.end != kResult) return;

  // Well-formed rows: the state's evaluation is the in-memory pass's.
  RowModel all = model.states[0];
  if (plan.partition) {
    const RowModel& second = model.states[1];
    // Partitions split at a change of time, in non-increasing order overall.
    if (all.rows > 0 && second.rows > 0 && !(all.last > second.first)) return;
    for (int64_t i = 0; i < second.rows; ++i)
      all.add(second.time[i], second.status[i], second.x.data() + i * p, p);
  }
  const int64_t n = all.rows;
  if (n == 0) return;
  const std::vector<double> c =
      center.empty() ? std::vector<double>(all.x.begin(), all.x.begin() + p) : center;
  double mu = 0.0, mc = 0.0, eu = 0.0, ec = 0.0;
  double eta_lo[2] = {0, 0}, eta_hi[2] = {0, 0};
  for (int64_t i = 0; i < n; ++i) {
    double eta_u = 0.0, eta_c = 0.0, size_u = 0.0, size_c = 0.0;
    for (int j = 0; j < p; ++j) {
      const double v = all.x[static_cast<size_t>(i) * p + j];
      const double vc = v - c[j];
      mu = std::fmax(mu, std::fabs(v));
      mc = std::fmax(mc, std::fabs(vc));
      eta_u += v * beta[j];
      eta_c += vc * beta[j];
      size_u += std::fabs(v * beta[j]);
      size_c += std::fabs(vc * beta[j]);
    }
    eu = std::fmax(eu, size_u);
    ec = std::fmax(ec, size_c);
    const double eta[2] = {eta_u, eta_c};
    for (int k = 0; k < 2; ++k) {
      if (i == 0 || eta[k] < eta_lo[k]) eta_lo[k] = eta[k];
      if (i == 0 || eta[k] > eta_hi[k]) eta_hi[k] = eta[k];
    }
  }
  // Tame: weights within exp(-200) of the largest, and covariate products
  // well inside double range.
  const double limit = 67108864.0;  // 2^26
  if (!(mu <= limit && mc <= limit && eta_hi[0] - eta_lo[0] <= 200.0 &&
        eta_hi[1] - eta_lo[1] <= 200.0))
    return;
  int dmax = 0;
  for (int64_t i = 0; i < n;) {
    int64_t j = i;
    int d = 0;
    while (j < n && all.time[j] == all.time[i]) d += all.status[j++] == 1.0;
    dmax = std::max(dmax, d);
    i = j;
  }
  const double events = static_cast<double>(all.events), rows = static_cast<double>(n);
  if (tracing())
    std::fprintf(stderr, "  state vs efron_pass: %lld rows, %lld events, largest tie %d\n",
                 static_cast<long long>(n), static_cast<long long>(all.events), dmax);
  expect_agree(run.result, memory_pass(all, p, beta, nullptr), rows, events, dmax,
               eu + ec + 1.0, std::fmax(mu, mc) + 1.0, "state vs efron_pass");
  // Centred as the state centres them, the in-memory pass is free of the
  // covariates' location: the bound then scales with the centred sizes only.
  expect_agree(run.result, memory_pass(all, p, beta, &c), rows, events, dmax, ec + 1.0,
               mc + 1.0, "state vs centred efron_pass");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Ledger book;
  ledger = &book;

  // Mostly 0 to 6 covariates; now and then 7 to 16, past every size the
  // kernels compile in.
  const uint8_t p_byte = in.u8();
  const int p = p_byte < 0xE0 ? p_byte % 7 : 7 + (p_byte - 0xE0) % 10;
  const int ncol = p + 2;
  const uint8_t block_byte = in.u8();
  const int64_t block_rows = block_byte == 0 ? 1024 : 1 + block_byte % 16;

  StreamPrivate* sp = new StreamPrivate();
  sp->p = p;

  // get_schema: 0 fine, 1 fails with text, 2 fails with a null text,
  // 3 fails with no get_last_error callback; 7: the stream arrives released.
  const uint8_t schema_byte = in.u8();
  sp->schema_fail = schema_byte % 8 < 4 ? schema_byte % 8 : 0;
  const bool arrives_released = schema_byte % 8 == 7;
  if (sp->schema_fail != 0) sp->schema_error_text = error_text(in);
  const uint8_t count_byte = in.u8();
  sp->schema_n_children = count_byte % 16 == 1 ? ncol - 1 - (count_byte >> 6)
                          : count_byte % 16 == 2 ? ncol + 1 + (count_byte >> 6)
                                                 : ncol;
  sp->schema_children_null = count_byte % 16 == 3;
  const int64_t schema_n = sp->schema_n_children > 0 ? sp->schema_n_children : 0;
  sp->format_choice.resize(schema_n);
  sp->formats.resize(schema_n);
  for (int64_t c = 0; c < schema_n; ++c) {
    const uint8_t b = in.u8();
    int choice;
    if (b < 0xF0) {
      choice = b % kNumSupported;
      sp->formats[c] = kSupported[choice];
    } else if (b < 0xFE) {
      choice = kNumSupported + (b - 0xF0) % kNumUnsupported;
      sp->formats[c] = kUnsupported[choice - kNumSupported];
    } else {
      choice = b == 0xFE ? -1 : -2;
      sp->formats[c] = "g";
    }
    sp->format_choice[c] = choice;
  }

  // The fit state the stream continues.
  mirrowfen::FitState start(p);
  for (int j = 0; j < p; ++j) start.beta[j] = static_cast<int8_t>(in.u8()) / 16.0;
  const uint8_t state_byte = in.u8();
  if (state_byte != 0) {
    auto small = [&in]() { return static_cast<int8_t>(in.u8()) / 4.0; };
    start.s0 = std::fabs(small()) + p;
    const uint8_t tb = in.u8();
    start.tie_time = tb == 0xFF ? std::nan("") : static_cast<double>(tb % 8) / 2.0 - 1.0;
    start.tie_events = static_cast<int>(static_cast<int8_t>(in.u8()) % 4);
    start.tie_w = std::fabs(small());
    start.tie_eta = small();
    const bool symmetric = state_byte & 1;
    for (int j = 0; j < p; ++j) {
      start.s1[j] = small();
      start.score[j] = small();
      start.tie_wx[j] = small();
      start.tie_x[j] = small();
      for (int k = 0; k <= j; ++k) {
        for (std::vector<double>* m : {&start.s2, &start.neg_hessian, &start.tie_wxx}) {
          const double v = small();
          (*m)[j + static_cast<size_t>(k) * p] = v;
          (*m)[k + static_cast<size_t>(j) * p] = symmetric || j == k ? v : small();
        }
      }
    }
  }

  // Batches. Every buffer is filled from the input, also where no row lies,
  // so that a read at a wrong position shows as a wrong value.
  const int nbatches = in.u8() % 8;
  for (int bi = 0; bi < nbatches; ++bi) {
    BatchSpec b;
    const uint8_t ctl = in.u8();
    b.fail = ctl % 16 < 4 ? ctl % 16 : 0;
    if (b.fail != 0) {
      b.error_text = error_text(in);
      sp->batches.push_back(std::move(b));
      continue;
    }
    b.length = in.u8() % 48;
    b.offset = in.u8() % 8;
    b.n_children = ncol;
    b.children.resize(ncol);
    for (int c = 0; c < ncol; ++c) {
      ChildSpec& cs = b.children[c];
      cs.offset = in.u8() % 8;
      cs.length = b.offset + b.length + in.u8() % 4;
    }
    // Anomalies, each on one column.
    const int nanom = in.u8() % 4;
    std::vector<std::pair<int, int>> anomalies;
    for (int a = 0; a < nanom; ++a) {
      const int kind = 1 + in.u8() % (kNumAnomalies - 1);
      const int col = in.u8() % ncol;
      anomalies.emplace_back(kind, col);
    }
    for (const auto& a : anomalies) {
      ChildSpec& cs = b.children[a.second];
      switch (a.first) {
        case kNegativeLength: b.length = -1 - b.length % 3; break;
        case kNegativeOffset: b.offset = -1 - b.offset; break;
        case kFewerChildren: b.n_children = a.second < ncol - 1 ? a.second : ncol - 1; break;
        case kChildrenNull: b.children_null = true; break;
        case kChildNull: cs.present = false; break;
        case kChildNegativeOffset: cs.offset = -1 - cs.offset; break;
        case kChildNegativeLength: cs.length = -1; break;
        case kChildShort:
          if (b.offset >= 0 && b.offset <= 64 && b.length >= 0 && b.length <= 64)
            cs.length = b.offset + b.length - 1;
          break;
        case kFewBuffers: cs.n_buffers = a.second % 2; break;
        case kBuffersNull: cs.buffers_null = true; break;
        case kValuesNull: cs.values_null = true; break;
        case kNullsWithoutBitmap: cs.null_count = 1 + a.second; break;
        case kNullInRange: cs.validity = true; cs.null_count = a.second % 2 ? -1 : 1; break;
        case kNullOutsideRange: cs.validity = true; cs.null_count = 2; break;
        case kNullCountWithAllValid: cs.validity = true; cs.null_count = 3; break;
        case kNullCountZeroBitCleared: cs.validity = true; cs.null_count = 0; break;
        case kExtraChildren: b.n_children = ncol + 1 + a.second % 2; break;
        case kHugeChildOffset:
          // Sizes whose sum overflows 64 bits: declared so, not merely unmet
          // (also after an earlier anomaly made the length negative).
          cs.offset = std::numeric_limits<int64_t>::max() - a.second % 3;
          cs.length = (cs.length > 0 ? cs.length : 0) + 3;
          break;
        case kHugeBatchLength:
          b.length = std::numeric_limits<int64_t>::max() - a.second;
          break;
        case kHugeBatchOffset:
          b.offset = std::numeric_limits<int64_t>::max() - a.second;
          break;
        case kByteSizeOverflow: {
          // Fewer than INT64_MAX elements, but more bytes than that.
          const char f = a.second < static_cast<int>(sp->formats.size()) &&
                                 !sp->formats[a.second].empty()
                             ? sp->formats[a.second][0]
                             : 'g';
          const int width = value_width(f) > 1 ? value_width(f) : 1;
          cs.offset = std::numeric_limits<int64_t>::max() / width - 1;
          cs.length = (cs.length > 0 ? cs.length : 0) + 2;
          break;
        }
      }
    }
    // A child placed beyond 64-bit buffer sizes must stay declared so after
    // the other anomalies (a shortened length, say): anything else would be a
    // producer that lies about its buffers, which no reader can catch.
    for (int c = 0; c < ncol; ++c) {
      ChildSpec& cs = b.children[c];
      if (cs.offset <= (1 << 20) || cs.length < 0) continue;
      const char f = c < static_cast<int>(sp->formats.size()) && !sp->formats[c].empty()
                         ? sp->formats[c][0]
                         : 'g';
      const int width = value_width(f) > 1 ? value_width(f) : 1;
      const int64_t room = std::numeric_limits<int64_t>::max() / width - cs.offset;
      if (cs.length <= room) cs.length = room + 1;
    }
    b.children.resize(b.n_children > ncol ? b.n_children : ncol);
    for (size_t c = ncol; c < b.children.size(); ++c) b.children[c].length = 0;
    // Fill the element values and bitmaps, offset + length of each child.
    for (size_t c = 0; c < b.children.size(); ++c) {
      ChildSpec& cs = b.children[c];
      if (cs.offset < 0 || cs.length < 0 || cs.offset > (1 << 20)) {
        // Declared sizes that describe no buffer: nothing is allocated, and
        // the reader must refuse the batch before it reads anything.
        cs.n_buffers = cs.n_buffers < 2 ? cs.n_buffers : 2;
        cs.values_null = cs.offset > (1 << 20) ? cs.values_null : true;
        cs.validity = false;
        cs.null_count = cs.null_count > 0 ? cs.null_count : 0;
        continue;
      }
      const int64_t elements = cs.offset + cs.length;
      const char f = c < sp->formats.size() && !sp->formats[c].empty() ? sp->formats[c][0] : 'g';
      const bool raw_mode = in.u8() & 1;
      cs.raw.resize(elements);
      cs.value.resize(elements);
      for (int64_t e = 0; e < elements; ++e) {
        const int width = value_width(f) > 0 ? value_width(f) : 1;
        cs.raw[e] = raw_mode ? in.bytes(width) : small_raw(f, in.u8());
        cs.value[e] = to_double(f, cs.raw[e]);
      }
      if (cs.validity) {
        cs.valid_bits.assign(elements, 1);
        const int64_t base = b.offset >= 0 && b.offset <= 64 ? cs.offset + b.offset : -1;
        // The batch's rows of this child are [base, base + length).
        for (const auto& a : anomalies) {
          if (&b.children[a.second] != &cs) continue;
          const bool rows_inside = b.length > 0 && b.offset >= 0 &&
                                   inside(base, b.length, elements);
          if (a.first == kNullInRange && rows_inside)
            cs.valid_bits[base + in.u8() % b.length] = 0;
          if (a.first == kNullOutsideRange || a.first == kNullCountZeroBitCleared) {
            for (int64_t e = 0; e < elements; ++e)
              if (!rows_inside || e < base || e - base >= b.length)
                cs.valid_bits[e] = in.u8() & 1;
            if (a.first == kNullCountZeroBitCleared && rows_inside)
              cs.valid_bits[base + in.u8() % b.length] = 0;
          }
        }
      }
    }
    sp->batches.push_back(std::move(b));
  }

  // The stream's private data dies with the stream: keep what the checks need.
  const std::vector<BatchSpec> specs = sp->batches;

  // What the driver must do with this input, walking it as the driver would.
  Expectation expect;
  std::vector<const BatchSpec*> read_batches;  // well-formed, non-empty, read in full
  std::string formats_seen;
  if (arrives_released) {
    expect.error = true;
    expect.exact = true;
    expect.message = "efron_stream: null or already-released Arrow stream";
    expect.stream_released = 0;
  } else if (sp->schema_fail != 0) {
    expect.error = true;
    expect.exact = true;
    expect.message = "efron_stream: get_schema failed: " +
                     (sp->schema_fail == 1 ? sp->schema_error_text : std::string("?"));
    expect.stream_released = 0;
  } else if (sp->schema_n_children != ncol) {
    expect.error = true;
    expect.exact = true;
    char buf[96];
    std::snprintf(buf, sizeof buf, "efron_stream: schema has %lld columns, expected %d",
                  static_cast<long long>(sp->schema_n_children), ncol);
    expect.message = buf;
    expect.stream_released = 0;
  } else {
    bool schema_ok = !sp->schema_children_null;
    for (int c = 0; c < ncol; ++c) {
      if (sp->format_choice[c] < 0) schema_ok = false;
      formats_seen.push_back(sp->formats[c].empty() ? '\0' : sp->formats[c][0]);
    }
    if (!schema_ok) {
      expect.error = true;
      expect.message = "efron_stream: ";
      expect.stream_released = 0;
    } else {
      for (const BatchSpec& b : specs) {
        if (b.fail != 0) {
          expect.error = true;
          expect.exact = true;
          expect.message = "efron_stream: get_next failed: " +
                           (b.fail == 1 ? b.error_text : std::string("?"));
          expect.stream_released = 1;
          break;
        }
        if (b.length <= 0) continue;
        // A non-empty batch: any unsupported format, broken structure or null
        // among its rows must be refused; otherwise every row is read.
        int first_unsupported = -1;
        for (int c = 0; c < ncol; ++c)
          if (!is_supported(formats_seen[c])) {
            first_unsupported = c;
            break;
          }
        const bool broken = batch_broken(b, ncol);
        if (first_unsupported >= 0 || broken) {
          expect.error = true;
          if (!broken) {
            // An empty format string has no character to name.
            const char f = formats_seen[first_unsupported];
            expect.exact = f != '\0';
            expect.message = std::string("efron_stream: unsupported Arrow column format '") +
                             (expect.exact ? std::string(1, f) + "'" : std::string());
            expect.stream_released = 0;
          } else {
            expect.message = "efron_stream: ";
          }
          break;
        }
        read_batches.push_back(&b);
      }
      if (!expect.error) expect.stream_released = 1;
    }
  }

  // The state part reads its own copy: the driver's stream takes `sp`.
  const StreamPrivate proto = *sp;

  // Run the driver.
  ArrowArrayStream* stream = new ArrowArrayStream();
  stream->get_schema = stream_get_schema;
  stream->get_next = stream_get_next;
  stream->get_last_error = stream_get_last_error;
  stream->release = stream_release;
  stream->private_data = sp;
  {
    bool no_error_callback = sp->schema_fail == 3;
    for (const BatchSpec& b : sp->batches)
      if (sp->schema_fail == 0 && b.fail != 0) {
        no_error_callback = b.fail == 3;
        break;
      }
    if (no_error_callback) stream->get_last_error = nullptr;
  }
  if (arrives_released) {
    // As a producer leaves it after its release: every callback is off limits.
    stream_release(stream);
    book.stream_releases = 0;
  }
  mirrowfen::FitState st = start;
  bool threw = false;
  std::string message;
  double total = 0.0;
  try {
    total = mirrowfen::consume_stream(stream, st, block_rows);
  } catch (const mirrowfen::stream_error& e) {
    threw = true;
    message = e.what();
  }
  const int released_by_driver = book.stream_releases;
  const int schema_order = book.schema_release_order;
  const int stream_order = book.stream_release_order;
  if (stream->release != nullptr) stream->release(stream);
  if (arrives_released) book.stream_releases = 1;
  delete stream;

  // Releases.
  CHECK(released_by_driver <= 1, "stream released more than once");
  CHECK(book.stream_releases == 1, "stream not released exactly once");
  if (expect.stream_released >= 0)
    CHECK(released_by_driver == expect.stream_released,
          "driver's stream release: " + std::to_string(released_by_driver) + " expected " +
              std::to_string(expect.stream_released) + " (" + message + ")");
  for (int r : book.schema_releases) CHECK(r == 1, "schema not released exactly once");
  for (int r : book.child_schema_releases) CHECK(r == 1, "child schema not released once");
  for (int r : book.array_releases) CHECK(r == 1, "batch not released exactly once");
  for (int r : book.child_array_releases) CHECK(r == 1, "child array not released once");
  if (!book.schema_releases.empty() && released_by_driver == 1)
    CHECK(schema_order < stream_order, "stream released before the schema");

  check_state(in, proto, p, start.beta);

  if (tracing())
    std::fprintf(stderr, "p=%d batches=%zu rows read=%zu: %s\n", p, specs.size(),
                 [&] {
                   size_t rows = 0;
                   for (const BatchSpec* b : read_batches) rows += b->length;
                   return rows;
                 }(),
                 threw ? message.c_str() : "result");

  // Outcome.
  if (expect.error) {
    CHECK(threw, "expected an error: " + expect.message);
    if (expect.exact)
      CHECK(message == expect.message, "message '" + message + "' expected '" +
                                           expect.message + "'");
    else
      CHECK(message.rfind(expect.message, 0) == 0,
            "message '" + message + "' expected to begin with '" + expect.message + "'");
    ledger = nullptr;
    return 0;
  }
  CHECK(!threw, "unexpected error: " + message);

  // A well-formed stream: the plain row steps over the harness's own values.
  Reference ref(start);
  std::vector<double> tv, sv, xv;  // every row read, for the in-memory check
  std::vector<double> x(p);
  for (const BatchSpec* b : read_batches) {
    for (int64_t i = 0; i < b->length; ++i) {
      auto value = [&](int c) {
        const ChildSpec& cs = b->children[c];
        return cs.value[cs.offset + b->offset + i];
      };
      for (int j = 0; j < p; ++j) x[j] = value(2 + j);
      ref.row(value(0), value(1), x.data());
      tv.push_back(value(0));
      sv.push_back(value(1));
      for (int j = 0; j < p; ++j) xv.push_back(x[j]);
    }
  }
  expect_same(total, ref.total, "total");
  expect_same(st.s0, ref.st.s0, "s0");
  expect_same(st.tie_w, ref.st.tie_w, "tie_w");
  expect_same(st.tie_eta, ref.st.tie_eta, "tie_eta");
  expect_same(st.tie_time, ref.st.tie_time, "tie_time");
  CHECK(st.tie_events == ref.st.tie_events, "tie_events");
  expect_same(st.beta, start.beta, "beta");
  expect_same(st.s1, ref.st.s1, "s1");
  expect_same(st.s2, ref.st.s2, "s2");
  expect_same(st.score, ref.st.score, "score");
  expect_same(st.neg_hessian, ref.st.neg_hessian, "neg_hessian");
  expect_same(st.tie_wx, ref.st.tie_wx, "tie_wx");
  expect_same(st.tie_wxx, ref.st.tie_wxx, "tie_wxx");
  expect_same(st.tie_x, ref.st.tie_x, "tie_x");

  // From a fresh state with 0/1 statuses and tame values, the stream plus the
  // final flush is the in-memory pass over the same rows.
  const int n = static_cast<int>(tv.size());
  bool tame = state_byte == 0 && n > 0;
  double xmax = 1.0;
  for (int i = 0; tame && i < n; ++i) {
    if (!(sv[i] == 0.0 || sv[i] == 1.0) || !std::isfinite(tv[i])) tame = false;
    double eta = 0.0;
    for (int j = 0; j < p; ++j) {
      const double v = xv[static_cast<size_t>(i) * p + j];
      if (!(std::fabs(v) <= 64.0)) tame = false;
      xmax = std::fmax(xmax, std::fabs(v));
      eta += v * start.beta[j];
    }
    if (!(std::fabs(eta) <= 30.0)) tame = false;
  }
  if (tame) {
    ref.flush();
    std::vector<int> status(n);
    std::vector<double> xcol(static_cast<size_t>(n) * p);
    for (int i = 0; i < n; ++i) {
      status[i] = sv[i] == 1.0 ? 1 : 0;
      for (int j = 0; j < p; ++j)
        xcol[i + static_cast<size_t>(j) * n] = xv[static_cast<size_t>(i) * p + j];
    }
    std::vector<double> score(p), nh(static_cast<size_t>(p) * p);
    mirrowfen::PassInput pin{n, p, tv.data(), status.data(), xcol.data(), n,
                             start.beta.data()};
    const double ll = mirrowfen::efron_pass(pin, score.data(), nh.data());
    // Sums of n terms of size up to xmax^2 each, formed in another order and
    // with the weights scaled differently.
    const double scale = (n + 1.0) * (xmax * xmax + 1.0);
    expect_near(ll, ref.total, (n + 1.0) * 100.0, "efron_pass ll");
    for (int j = 0; j < p; ++j) expect_near(score[j], ref.st.score[j], scale, "efron_pass score");
    for (size_t e = 0; e < nh.size(); ++e)
      expect_near(nh[e], ref.st.neg_hessian[e], scale, "efron_pass neg_hessian");
  }
  ledger = nullptr;
  return 0;
}
