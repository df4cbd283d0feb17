// R entry of the native Arrow IPC stream file reader (ipc_file_reader.h).
#include <Rcpp.h>

#include <string>

#include "ipc_file_reader.h"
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
