// The stream holders of efron_stream.cpp, for the other R entries that read
// streams.
#ifndef MIRROWFEN_STREAM_HOLDER_H
#define MIRROWFEN_STREAM_HOLDER_H

#include <Rinternals.h>

#include "arrow_c_abi.h"

// The stream inside a live holder made by cox_alloc_arrow_array_stream();
// stops, with `prefix` before the message, for any other object or a
// finalized holder. The stream itself may be released.
ArrowArrayStream* holder_stream(SEXP holder, const char* prefix);

// A new, registered holder whose stream is still empty (released).
SEXP new_stream_holder();

#endif
