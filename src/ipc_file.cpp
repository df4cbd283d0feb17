// R entry of the native Arrow IPC stream file reader (ipc_file_reader.h).
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ipc_file_reader.h"
#include "nanoarrow_ipc.h"
#include "nanoarrow.h"
#include "stream_holder.h"

using namespace Rcpp;

//' @noRd
// [[Rcpp::export]]
SEXP cox_open_ipc_file_cpp(std::string path, std::string name) {
  SEXP holder = PROTECT(new_stream_holder());
  ArrowArrayStream* stream = holder_stream(holder, "");
  std::string failure;
  try {
    mirrowfen::open_ipc_file_stream(path, name, stream);
  } catch (const mirrowfen::stream_error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = name + " cannot be read: out of memory";
  }
  UNPROTECT(1);
  if (!failure.empty()) stop(failure);
  return holder;
}

// The column names ("" for an unnamed one) and the schema metadata (values
// named by their keys) of a file opened by cox_open_ipc_file_cpp(), for the R
// side to resolve a selection by name against.
//' @noRd
// [[Rcpp::export]]
List cox_ipc_file_columns_cpp(SEXP holder) {
  ArrowArrayStream* stream = holder_stream(holder, "");
  const ArrowSchema* schema = nullptr;
  try {
    schema = mirrowfen::ipc_file_schema(stream);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
  CharacterVector names(static_cast<R_xlen_t>(schema->n_children));
  for (int64_t c = 0; c < schema->n_children; ++c) {
    const char* name = schema->children[c]->name;
    names[static_cast<R_xlen_t>(c)] = name != nullptr ? name : "";
  }
  std::vector<std::string> keys, values;
  ArrowMetadataReader reader;
  ArrowStringView key, value;
  if (ArrowMetadataReaderInit(&reader, schema->metadata) == NANOARROW_OK) {
    while (reader.remaining_keys > 0 &&
           ArrowMetadataReaderRead(&reader, &key, &value) == NANOARROW_OK) {
      keys.emplace_back(key.data, static_cast<size_t>(key.size_bytes));
      values.emplace_back(value.data, static_cast<size_t>(value.size_bytes));
    }
  }
  CharacterVector metadata = wrap(values);
  metadata.names() = wrap(keys);
  return List::create(Named("names") = names, Named("metadata") = metadata);
}

// Makes the file's stream give only the columns at `columns` (1-based, as R
// resolved them), in that order, with the metadata pair `key`: `value` when
// `key` is not empty (the roles of the selected columns).
//' @noRd
// [[Rcpp::export]]
void cox_ipc_file_select_cpp(SEXP holder, IntegerVector columns, std::string key,
                             std::string value) {
  ArrowArrayStream* stream = holder_stream(holder, "");
  std::vector<int64_t> positions;
  positions.reserve(static_cast<size_t>(columns.size()));
  for (int c : columns) {
    if (c == NA_INTEGER) stop("internal error: a missing column position");
    positions.push_back(static_cast<int64_t>(c) - 1);
  }
  try {
    mirrowfen::select_ipc_file_columns(stream, positions, key, value);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  } catch (const std::bad_alloc&) {
    stop("out of memory selecting the columns of a file");
  }
}

// One stream of the streams in `holders` read one after the other (see
// chain_streams()); the holders are emptied.
//' @noRd
// [[Rcpp::export]]
SEXP cox_chain_streams_cpp(List holders, std::vector<std::string> names) {
  std::vector<ArrowArrayStream> parts;
  parts.reserve(static_cast<size_t>(holders.size()));
  for (R_xlen_t k = 0; k < holders.size(); ++k) {
    ArrowArrayStream* stream = holder_stream(holders[k], "");
    parts.push_back(*stream);
    stream->release = nullptr;  // moved into `parts`
  }
  SEXP holder = PROTECT(new_stream_holder());
  ArrowArrayStream* out = holder_stream(holder, "");
  std::string failure;
  try {
    mirrowfen::chain_streams(parts, names, out);
  } catch (const mirrowfen::stream_error& e) {
    failure = e.what();
  } catch (const std::bad_alloc&) {
    failure = "out of memory chaining streams";
  }
  UNPROTECT(1);
  if (!failure.empty()) stop(failure);
  return holder;
}

// Writes the file that hands one Parquet row group to a reader of whole files:
// the "PAR1" marker, the byte ranges of the group's column chunks copied from
// `from` at their own offsets (the holes between them are never read), then
// `footer`, its length and the end marker. Copying here rather than through R
// connections keeps the copy a small part of decoding the group.
//' @noRd
// [[Rcpp::export]]
void cox_write_parquet_group_cpp(std::string from, std::string to, NumericVector starts,
                                 NumericVector lengths, RawVector footer) {
  std::ifstream input(from, std::ios::binary);
  if (!input) stop("cannot open " + from);
  std::ofstream output(to, std::ios::binary | std::ios::trunc);
  if (!output) stop("cannot open " + to + " for writing");
  output.write("PAR1", 4);
  std::vector<char> buffer(1 << 20);
  double end = 4;
  for (R_xlen_t k = 0; k < starts.size(); ++k) {
    std::streamoff at = static_cast<std::streamoff>(starts[k]);
    std::streamoff left = static_cast<std::streamoff>(lengths[k]);
    input.seekg(at);
    output.seekp(at);
    while (left > 0) {
      std::streamsize take = static_cast<std::streamsize>(
          std::min<std::streamoff>(left, static_cast<std::streamoff>(buffer.size())));
      input.read(buffer.data(), take);
      if (input.gcount() != take) stop(from + " ends inside a column chunk");
      output.write(buffer.data(), take);
      left -= take;
    }
    end = std::max(end, starts[k] + lengths[k]);
  }
  output.seekp(static_cast<std::streamoff>(end));
  output.write(reinterpret_cast<const char*>(RAW(footer)), footer.size());
  const uint32_t size = static_cast<uint32_t>(footer.size());
  const unsigned char little[4] = {static_cast<unsigned char>(size & 0xFF),
                                   static_cast<unsigned char>((size >> 8) & 0xFF),
                                   static_cast<unsigned char>((size >> 16) & 0xFF),
                                   static_cast<unsigned char>((size >> 24) & 0xFF)};
  output.write(reinterpret_cast<const char*>(little), 4);
  output.write("PAR1", 4);
  output.close();
  if (!output) stop("cannot write " + to);
}
