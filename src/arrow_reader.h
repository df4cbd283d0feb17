// Reading Cox rows out of Arrow record batches: the schema's column formats,
// the per-batch column views, and the conversion of the eleven supported
// primitive formats to double. Free of R; failures throw stream_error.
#ifndef MIRROWFEN_ARROW_READER_H
#define MIRROWFEN_ARROW_READER_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow_c_abi.h"

namespace mirrowfen {

class stream_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string format_text(const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return std::string(buf);
}

inline bool format_supported(char format) {
  switch (format) {
    case 'b': case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
    case 'l': case 'L': case 'f': case 'g':
      return true;
    default:
      return false;
  }
}

// The most elements a buffer of a supported format can hold, at INT64_MAX bytes.
inline int64_t max_elements(char format) {
  switch (format) {
    case 'b': return INT64_MAX;
    case 'c': case 'C': return INT64_MAX;
    case 's': case 'S': return INT64_MAX / 2;
    case 'i': case 'I': case 'f': return INT64_MAX / 4;
    default: return INT64_MAX / 8;
  }
}

// Describes column c (0-based) for messages: 1-based position and its role.
inline std::string column_label(int c) {
  if (c == 0) return "column 1 (time)";
  if (c == 1) return "column 2 (status)";
  return format_text("column %d (covariate %d)", c + 1, c - 1);
}

// The p + 2 format characters of the stream's columns, in column order.
inline std::vector<char> schema_column_formats(const ArrowSchema* schema, int p) {
  const int64_t expected = static_cast<int64_t>(p) + 2;
  if (schema->n_children != expected)
    throw stream_error(format_text("efron_stream: schema has %lld columns, expected %d",
                                   static_cast<long long>(schema->n_children), p + 2));
  std::vector<char> formats(static_cast<size_t>(expected));
  for (int64_t c = 0; c < expected; ++c) {
    const ArrowSchema* child = schema->children ? schema->children[c] : nullptr;
    if (child == nullptr || child->format == nullptr)
      throw stream_error(format_text("efron_stream: schema %s has no format",
                                     column_label(static_cast<int>(c)).c_str()));
    formats[c] = child->format[0];
  }
  return formats;
}

struct ColumnView {
  char format;
  const void* values;  // the child's buffers[1]
  int64_t base;        // child offset + batch offset
};

inline bool validity_bit(const uint8_t* bitmap, int64_t i) {
  return (bitmap[i >> 3] >> (i & 7)) & 1;
}

// True when bits [from, from + count) of the bitmap are all set.
inline bool all_bits_set(const uint8_t* bitmap, int64_t from, int64_t count) {
  int64_t i = from;
  const int64_t end = from + count;
  while (i < end && (i & 7) != 0) {
    if (!validity_bit(bitmap, i)) return false;
    ++i;
  }
  for (; i + 8 <= end; i += 8)
    if (bitmap[i >> 3] != 0xFF) return false;
  for (; i < end; ++i)
    if (!validity_bit(bitmap, i)) return false;
  return true;
}

// One view per column of a non-empty batch. Refuses, in column order, an
// unsupported format, a batch that breaks the schema (so that no read leaves
// the buffers the Arrow layout guarantees) and null entries among the batch's
// rows (a null slot holds no defined value). With `names`, messages name the
// columns and carry no routine prefix.
inline void batch_column_views(const ArrowArray* batch,
                               const std::vector<char>& formats,
                               std::vector<ColumnView>& views,
                               const std::vector<std::string>* names = nullptr) {
  const std::string prefix = names != nullptr ? "" : "efron_stream: ";
  auto label_of = [&](int c) {
    return names != nullptr ? "column `" + (*names)[static_cast<size_t>(c)] + "`"
                            : column_label(c);
  };
  const int ncol = static_cast<int>(formats.size());
  views.resize(formats.size());
  if (batch->offset < 0)
    throw stream_error(prefix + format_text("batch has a negative offset (%lld)",
                                            static_cast<long long>(batch->offset)));
  if (batch->n_children < ncol)
    throw stream_error(prefix + format_text("batch has %lld columns, expected %d",
                                            static_cast<long long>(batch->n_children), ncol));
  if (batch->children == nullptr)
    throw stream_error(prefix + format_text("batch has no columns, expected %d", ncol));
  for (int c = 0; c < ncol; ++c) {
    const char format = formats[c];
    if (!format_supported(format))
      throw stream_error(prefix + format_text("unsupported Arrow column format '%c'", format));
    const ArrowArray* child = batch->children[c];
    const std::string label = label_of(c);
    if (child == nullptr) throw stream_error(prefix + "batch " + label + " is missing");
    if (child->offset < 0 || child->length < 0)
      throw stream_error(prefix + "batch " + label + " has a negative offset or length");
    // A buffer's size in bytes fits in 64 bits: refusing sizes beyond that
    // keeps every position and address formed below from overflowing.
    if (child->offset > max_elements(format) - child->length)
      throw stream_error(prefix + "batch " + label +
                         " has an offset plus length beyond 64-bit buffer sizes");
    // Row i is child element batch offset + i; the child holds `length` of them.
    if (batch->offset > child->length || batch->length > child->length - batch->offset)
      throw stream_error(prefix + format_text(
          "batch %s has %lld values, fewer than the batch offset plus length (%llu)",
          label.c_str(), static_cast<long long>(child->length),
          static_cast<unsigned long long>(batch->offset) +
              static_cast<unsigned long long>(batch->length)));
    if (child->n_buffers < 2 || child->buffers == nullptr || child->buffers[1] == nullptr)
      throw stream_error(prefix + "batch " + label + " has no value buffer");
    const int64_t base = child->offset + batch->offset;
    if (child->null_count != 0) {
      const uint8_t* validity = static_cast<const uint8_t*>(child->buffers[0]);
      const bool has_nulls =
          validity == nullptr ? child->null_count > 0
                              : !all_bits_set(validity, base, batch->length);
      if (has_nulls)
        throw stream_error(prefix + label +
                           " holds null values; drop or impute missing values first");
    }
    views[c] = ColumnView{format, child->buffers[1], base};
  }
}

template <typename T>
inline void decode_as(const void* values, int64_t from, int64_t count, double* out,
                      int64_t stride) {
  const T* v = static_cast<const T*>(values) + from;
  for (int64_t i = 0; i < count; ++i) out[i * stride] = static_cast<double>(v[i]);
}

// Converts rows [from, from + count) of the batch in one column to doubles,
// writing row i to out[i * stride].
inline void decode_column(const ColumnView& view, int64_t from, int64_t count,
                          double* out, int64_t stride) {
  const int64_t start = view.base + from;
  switch (view.format) {
    case 'b': {
      const uint8_t* bits = static_cast<const uint8_t*>(view.values);
      for (int64_t i = 0; i < count; ++i)
        out[i * stride] = validity_bit(bits, start + i) ? 1.0 : 0.0;
      return;
    }
    case 'c': return decode_as<int8_t>(view.values, start, count, out, stride);
    case 'C': return decode_as<uint8_t>(view.values, start, count, out, stride);
    case 's': return decode_as<int16_t>(view.values, start, count, out, stride);
    case 'S': return decode_as<uint16_t>(view.values, start, count, out, stride);
    case 'i': return decode_as<int32_t>(view.values, start, count, out, stride);
    case 'I': return decode_as<uint32_t>(view.values, start, count, out, stride);
    case 'l': return decode_as<int64_t>(view.values, start, count, out, stride);
    case 'L': return decode_as<uint64_t>(view.values, start, count, out, stride);
    case 'f': return decode_as<float>(view.values, start, count, out, stride);
    case 'g': return decode_as<double>(view.values, start, count, out, stride);
    default:
      throw stream_error(format_text("efron_stream: unsupported Arrow column format '%c'",
                                     view.format));
  }
}

// The double value of row i of the batch in one column.
inline double read_column_value(const ColumnView& view, int64_t i) {
  double value;
  decode_column(view, i, 1, &value, 1);
  return value;
}

}  // namespace mirrowfen

#endif
