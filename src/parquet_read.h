// A native reader of the column chunks of one Parquet row group, for the
// plain layouts most writers use for numbers: DOUBLE and INT32 columns,
// uncompressed or Snappy-compressed, PLAIN or dictionary-encoded, in data
// pages of version 1, without nulls. Anything else (another codec or
// encoding, a null, a page that does not parse) makes it give up, and the
// caller reads the row group with nanoparquet instead, which then also
// words any error. Decoding here costs about a memory copy, several times
// less than a general reader.
#ifndef MIRROWFEN_PARQUET_READ_H
#define MIRROWFEN_PARQUET_READ_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace mirrowfen {
namespace parquet {


struct give_up {};

inline void need(bool ok) {
  if (!ok) throw give_up();
}

// Thrift compact protocol, as far as page headers need it.
class compact_reader {
 public:
  compact_reader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}
  const uint8_t* position() const { return at_; }

  uint8_t byte() {
    need(at_ < end_);
    return *at_++;
  }
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return value;
    }
    throw give_up();
  }
  int64_t zigzag() {
    uint64_t z = varint();
    return static_cast<int64_t>(z >> 1) ^ -static_cast<int64_t>(z & 1);
  }
  // The next field of a struct: false at its end; `bool_value` holds a
  // boolean field's value, which its header carries.
  bool field(int& id, int& type, int& last) {
    uint8_t h = byte();
    if (h == 0) return false;
    type = h & 0x0F;
    int delta = h >> 4;
    if (delta) {
      need(last <= 32767 - delta);  // field ids are i16
      id = last + delta;
    } else {
      int64_t value = zigzag();
      need(value >= -32768 && value <= 32767);
      id = static_cast<int>(value);
    }
    last = id;
    return true;
  }
  void skip(int type, int depth = 0) {
    need(depth < 32);
    switch (type) {
      case 1: case 2: return;                  // booleans, in the header
      case 3: byte(); return;                  // byte
      case 4: case 5: case 6: varint(); return;  // i16, i32, i64
      case 7: need(end_ - at_ >= 8); at_ += 8; return;  // double
      case 8: {                                // binary
        uint64_t n = varint();
        need(static_cast<uint64_t>(end_ - at_) >= n);
        at_ += n;
        return;
      }
      case 9: case 10: {                       // list, set
        uint8_t h = byte();
        uint64_t n = h >> 4;
        if (n == 15) n = varint();
        int element = h & 0x0F;
        for (uint64_t k = 0; k < n; ++k) {
          if (element == 1 || element == 2) byte(); else skip(element, depth + 1);
        }
        return;
      }
      case 11: {                               // map
        uint64_t n = varint();
        if (n == 0) return;
        uint8_t kinds = byte();
        for (uint64_t k = 0; k < n; ++k) {
          skip_element(kinds >> 4, depth);
          skip_element(kinds & 0x0F, depth);
        }
        return;
      }
      case 12: {                               // struct
        int id, t, last = 0;
        while (field(id, t, last)) skip(t, depth + 1);
        return;
      }
      default: throw give_up();
    }
  }

 private:
  void skip_element(int type, int depth) {
    if (type == 1 || type == 2) byte(); else skip(type, depth + 1);
  }
  const uint8_t* at_;
  const uint8_t* end_;
};

struct page_header {
  int type = -1;
  int64_t uncompressed = -1, compressed = -1;
  int64_t values = -1;
  int encoding = -1, def_encoding = -1;
};

inline page_header read_page_header(compact_reader& in) {
  page_header h;
  int id, type, last = 0;
  while (in.field(id, type, last)) {
    if (id == 1 && type == 5) {
      h.type = static_cast<int>(in.zigzag());
    } else if (id == 2 && type == 5) {
      h.uncompressed = in.zigzag();
    } else if (id == 3 && type == 5) {
      h.compressed = in.zigzag();
    } else if ((id == 5 || id == 7) && type == 12) {
      // DataPageHeader (5) or DictionaryPageHeader (7).
      int sid, stype, slast = 0;
      while (in.field(sid, stype, slast)) {
        if (sid == 1 && stype == 5) {
          h.values = in.zigzag();
        } else if (sid == 2 && stype == 5) {
          h.encoding = static_cast<int>(in.zigzag());
        } else if (sid == 3 && stype == 5 && id == 5) {
          h.def_encoding = static_cast<int>(in.zigzag());
        } else {
          in.skip(stype);
        }
      }
    } else {
      in.skip(type);
    }
  }
  need(h.type >= 0 && h.uncompressed >= 0 && h.compressed >= 0 && h.values >= 0 &&
       h.encoding >= 0);
  return h;
}

// Snappy's raw format: the uncompressed length, then literals and copies.
inline void snappy_decompress(const uint8_t* in, size_t size, std::vector<uint8_t>& out,
                       size_t expected) {
  const uint8_t* end = in + size;
  compact_reader lead(in, end);
  uint64_t length = lead.varint();
  // No Snappy stream expands more than 64 bytes per 3 of input: a larger
  // claim is a broken page, not an allocation to make.
  need(length == expected && length / 22 <= size);
  in = lead.position();
  out.resize(length);
  uint8_t* dst = out.data();
  size_t pos = 0;
  while (in < end) {
    uint8_t tag = *in++;
    size_t len, offset;
    switch (tag & 3) {
      case 0: {
        len = tag >> 2;
        if (len >= 60) {
          size_t bytes = len - 59;
          need(static_cast<size_t>(end - in) >= bytes);
          len = 0;
          for (size_t k = 0; k < bytes; ++k) len |= static_cast<size_t>(in[k]) << (8 * k);
          in += bytes;
        }
        len += 1;
        need(static_cast<size_t>(end - in) >= len && length - pos >= len);
        std::memcpy(dst + pos, in, len);
        in += len;
        pos += len;
        continue;
      }
      case 1:
        need(end - in >= 1);
        len = 4 + ((tag >> 2) & 7);
        offset = (static_cast<size_t>(tag >> 5) << 8) | in[0];
        in += 1;
        break;
      case 2:
        need(end - in >= 2);
        len = 1 + (tag >> 2);
        offset = in[0] | (static_cast<size_t>(in[1]) << 8);
        in += 2;
        break;
      default:
        need(end - in >= 4);
        len = 1 + (tag >> 2);
        offset = in[0] | (static_cast<size_t>(in[1]) << 8) |
                 (static_cast<size_t>(in[2]) << 16) | (static_cast<size_t>(in[3]) << 24);
        in += 4;
        break;
    }
    need(offset > 0 && offset <= pos && length - pos >= len);
    if (offset >= len) {
      std::memcpy(dst + pos, dst + pos - offset, len);
    } else {
      for (size_t k = 0; k < len; ++k) dst[pos + k] = dst[pos + k - offset];
    }
    pos += len;
  }
  need(pos == length);
}

// The RLE / bit-packed hybrid encoding of `count` values of `width` bits.
inline void read_hybrid(const uint8_t* at, const uint8_t* end, int width, int64_t count,
                 std::vector<uint32_t>& out) {
  need(width >= 0 && width <= 32);
  out.resize(static_cast<size_t>(count));
  compact_reader in(at, end);
  int64_t got = 0;
  const size_t value_bytes = (width + 7) / 8;
  while (got < count) {
    uint64_t header = in.varint();
    const uint8_t* p = in.position();
    if (header & 1) {
      uint64_t groups = header >> 1;
      // Compared by division: a product could wrap around.
      need(width == 0 || groups <= static_cast<uint64_t>(end - p) / width);
      need(groups <= static_cast<uint64_t>(count - got) / 8 + 1);
      size_t bytes = static_cast<size_t>(groups) * width;
      uint64_t n = groups * 8;
      uint64_t buffer = 0;
      int held = 0;
      const uint8_t* q = p;
      const uint32_t mask = width == 32 ? 0xFFFFFFFFu : ((1u << width) - 1u);
      for (uint64_t k = 0; k < n; ++k) {
        while (held < width) {
          buffer |= static_cast<uint64_t>(*q++) << held;
          held += 8;
        }
        uint32_t value = static_cast<uint32_t>(buffer) & mask;
        buffer >>= width;
        held -= width;
        if (got < count) out[got++] = value;
      }
      in = compact_reader(p + bytes, end);
    } else {
      uint64_t run = header >> 1;
      need(static_cast<size_t>(end - p) >= value_bytes);
      uint32_t value = 0;
      for (size_t k = 0; k < value_bytes; ++k) value |= static_cast<uint32_t>(p[k]) << (8 * k);
      need(run > 0);
      for (uint64_t k = 0; k < run && got < count; ++k) out[got++] = value;
      in = compact_reader(p + value_bytes, end);
    }
  }
}

// Buffers of the reader, kept from chunk to chunk: fresh ones would fault in
// new pages for every chunk.
struct scratch {
  std::vector<uint8_t> chunk, page, dictionary;
  std::vector<uint32_t> levels, indices;
};

// One column chunk into `out` (rows values of `size` bytes each).
inline void read_chunk(const uint8_t* chunk, size_t chunk_size, int codec, int value_size,
                       bool optional, int64_t rows, uint8_t* out, scratch& buffers) {
  std::vector<uint8_t>& page = buffers.page;
  std::vector<uint8_t>& dictionary = buffers.dictionary;
  std::vector<uint32_t>& levels = buffers.levels;
  std::vector<uint32_t>& indices = buffers.indices;
  int64_t dictionary_values = -1;
  int64_t done = 0;
  const uint8_t* at = chunk;
  const uint8_t* end = chunk + chunk_size;
  while (done < rows) {
    compact_reader in(at, end);
    page_header h = read_page_header(in);
    const uint8_t* body = in.position();
    need(static_cast<int64_t>(end - body) >= h.compressed);
    const uint8_t* data;
    size_t size;
    if (codec == 0) {
      need(h.compressed == h.uncompressed);
      data = body;
      size = static_cast<size_t>(h.compressed);
    } else {
      snappy_decompress(body, static_cast<size_t>(h.compressed), page,
                        static_cast<size_t>(h.uncompressed));
      data = page.data();
      size = page.size();
    }
    at = body + h.compressed;
    if (h.type == 2) {
      // A dictionary page: PLAIN values.
      need(h.encoding == 0 || h.encoding == 2);
      need(static_cast<uint64_t>(h.values) <= size / value_size);
      dictionary.assign(data, data + static_cast<size_t>(h.values) * value_size);
      dictionary_values = h.values;
      continue;
    }
    need(h.type == 0 && h.values <= rows - done);
    const uint8_t* p = data;
    const uint8_t* page_end = data + size;
    if (optional) {
      // Definition levels (1 bit): all must be 1, or there are nulls.
      need(h.def_encoding == 3 && page_end - p >= 4);
      uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
      p += 4;
      need(static_cast<size_t>(page_end - p) >= length);
      read_hybrid(p, p + length, 1, h.values, levels);
      for (uint32_t level : levels) need(level == 1);
      p += length;
    }
    uint8_t* dst = out + static_cast<size_t>(done) * value_size;
    if (h.encoding == 0) {
      size_t bytes = static_cast<size_t>(h.values) * value_size;
      need(static_cast<size_t>(page_end - p) >= bytes);
      std::memcpy(dst, p, bytes);
    } else {
      need((h.encoding == 2 || h.encoding == 8) && dictionary_values >= 0 && p < page_end);
      int width = *p++;
      read_hybrid(p, page_end, width, h.values, indices);
      const uint8_t* dict = dictionary.data();
      for (int64_t k = 0; k < h.values; ++k) {
        need(indices[k] < dictionary_values);
        std::memcpy(dst + k * value_size, dict + static_cast<size_t>(indices[k]) * value_size,
                    value_size);
      }
    }
    done += h.values;
  }
}


// Reads the column chunk of `length` bytes at `start` of `input` into `out`;
// false when the chunk is beyond this reader.
inline bool read_column_chunk(std::ifstream& input, double start, double length, int type,
                              int codec, bool optional, int64_t rows, uint8_t* out,
                              scratch& buffers) {
  std::vector<uint8_t>& chunk = buffers.chunk;
  // The chunk must lie inside the file: its metadata are outside input.
  if ((type != 1 && type != 5) || (codec != 0 && codec != 1) || rows < 0 ||
      !(length > 0) || !(start >= 0))
    return false;
  input.clear();
  input.seekg(0, std::ios::end);
  const double file_size = static_cast<double>(input.tellg());
  if (!(file_size >= 0) || !(start + length <= file_size)) return false;
  chunk.resize(static_cast<size_t>(length));
  input.clear();
  input.seekg(static_cast<std::streamoff>(start));
  input.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  if (input.gcount() != static_cast<std::streamsize>(chunk.size())) return false;
  try {
    read_chunk(chunk.data(), chunk.size(), codec, type == 1 ? 4 : 8, optional, rows, out,
               buffers);
  } catch (const give_up&) {
    return false;
  }
  return true;
}

// Whether the chunk arguments of a row group agree with each other and with
// `layout`'s columns (int32 for INT32, float64 for DOUBLE): a batch whose
// buffers were sized for another type would be read past its end.
template <class Schema>
bool chunks_match(int64_t n, int64_t lengths, int64_t types, int64_t codecs, int64_t optional,
                  const int* type, const Schema* layout) {
  if (lengths != n || types != n || codecs != n || optional != n) return false;
  if (layout == nullptr) return true;
  if (layout->n_children != n) return false;
  for (int64_t k = 0; k < n; ++k) {
    const char* format = layout->children[k]->format;
    const char* want = type[k] == 1 ? "i" : type[k] == 5 ? "g" : nullptr;
    if (want == nullptr || format == nullptr || std::strcmp(format, want) != 0) return false;
  }
  return true;
}

}  // namespace parquet
}  // namespace mirrowfen

#endif
