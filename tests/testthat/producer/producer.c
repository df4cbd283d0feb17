/* A test-only Arrow C stream producer that misbehaves on request: failing
 * get_schema or get_next (with or without an error text), batches that break
 * their schema, and counters of every release, kept after the stream is gone
 * so that the tests can see what the consumer released and how often.
 * Compiled by the test suite; never part of the package. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#define MAX_STREAMS 4096
#define MAX_BATCHES 32
#define ERROR_SIZE 128

/* Counters outlive their stream: a slot is never reused within a session. */
struct Counts {
  /* Each callback bumps its own counter on entry, before any failure check, so a failing call
     still counts. */
  int stream_release, schema_release, get_schema, get_next, get_last_error;
  /* Indexed by the batch's position in the stream, so MAX_BATCHES bounds both this array and how
     many batches a spec may hold. */
  int batch_release[MAX_BATCHES];
  /* The stream's error text; overwritten when the stream is released, so a
   * consumer that reads it too late sees "stale". */
  char error[ERROR_SIZE];
};

/* Zero-initialised as a static array and cleared again when a stream takes a slot, so every stream
   starts with all counters at zero. */
static struct Counts counts[MAX_STREAMS];
/* Only ever grows: it is both the next id to hand out and the bound that producer_counts checks
   ids against. */
static int n_streams = 0;

/* FAIL_INTERRUPT reports what nanoarrow's readers report for a user interrupt. */
enum { FAIL_NONE = 0, FAIL_TEXT = 1, FAIL_NULL_TEXT = 2, FAIL_NO_CALLBACK = 3, FAIL_INTERRUPT = 4 };

struct ChildSpec {
  /* Zero leaves the batch's child pointer NULL instead of building an array. */
  int present;
  int64_t offset, length, null_count, n_buffers;
  unsigned char* validity; /* NULL: no validity buffer */
  unsigned char* values;   /* NULL: a null value buffer */
  size_t validity_size, values_size;
};

struct BatchSpec {
  int64_t length, offset, n_children;
  /* Non-zero makes the batch report n_children but hand out a NULL children pointer, while
     BatchData still owns and frees the children. */
  int children_null;
  struct ChildSpec* children;
};

struct StreamData {
  int id;
  int n_formats;
  char** formats; /* NULL entry: a null child schema */
  /* schema_fail and next_fail hold FAIL_ modes; next_fail_at is the batch index at which get_next
     starts failing. */
  int schema_fail, next_fail, next_fail_at;
  int n_batches, next_batch;
  struct BatchSpec* batches;
};

struct BatchData {
  /* id reaches this stream's counters after the stream itself may be gone; index picks the
     batch_release slot. */
  int id, index;
  int64_t n_children;
  struct ArrowArray** children;
};

/* Schema */

static void release_schema_child(struct ArrowSchema* schema) {
  /* Only the format is heap-owned: copy_text made it, while name points at a string literal. */
  free((void*)schema->format);
  schema->release = NULL;
}

static void release_schema(struct ArrowSchema* schema) {
  /* private_data carries the stream id as an integer, not a pointer, so there is nothing to free
     for it. */
  struct Counts* c = &counts[(intptr_t)schema->private_data];
  c->schema_release++;
  for (int64_t i = 0; i < schema->n_children; i++) {
    struct ArrowSchema* child = schema->children[i];
    if (child == NULL) continue;
    /* A child the consumer already released has release set to NULL and is only freed, not
       released twice. */
    if (child->release != NULL) child->release(child);
    free(child);
  }
  free(schema->children);
  schema->release = NULL;
}

static char* copy_text(const char* text) {
  char* out = malloc(strlen(text) + 1);
  strcpy(out, text);
  return out;
}

/* FAIL_NULL_TEXT and FAIL_NO_CALLBACK write nothing, leaving the error buffer as it was. */
static void set_error(struct StreamData* data, int mode, const char* what) {
  if (mode == FAIL_TEXT)
    snprintf(counts[data->id].error, ERROR_SIZE, "producer says %s broke", what);
  else if (mode == FAIL_INTERRUPT)
    snprintf(counts[data->id].error, ERROR_SIZE, "user interrupt");
}

static int get_schema(struct ArrowArrayStream* stream, struct ArrowSchema* out) {
  struct StreamData* data = stream->private_data;
  counts[data->id].get_schema++;
  /* The check comes before out is touched, so on failure the consumer's struct keeps whatever it
     held. */
  if (data->schema_fail != FAIL_NONE) {
    set_error(data, data->schema_fail, "schema");
    return 5; /* EIO */
  }
  memset(out, 0, sizeof *out);
  out->format = "+s";
  out->name = "";
  out->n_children = data->n_formats;
  /* calloc of at least one entry avoids a zero-size request; slots for NA formats stay NULL. */
  out->children = calloc(data->n_formats > 0 ? data->n_formats : 1, sizeof(struct ArrowSchema*));
  for (int i = 0; i < data->n_formats; i++) {
    if (data->formats[i] == NULL) continue;
    struct ArrowSchema* child = calloc(1, sizeof *child);
    child->format = copy_text(data->formats[i]);
    child->name = "";
    /* Sets the nullable flag of the Arrow C data interface. */
    child->flags = 2;
    child->release = release_schema_child;
    out->children[i] = child;
  }
  out->private_data = (void*)(intptr_t)data->id;
  out->release = release_schema;
  return 0;
}

/* Batches: each batch owns copies of its buffers, as the interface asks. */

static void release_child_array(struct ArrowArray* array) {
  /* Entries past the two filled ones, or buffers copied from an absent raw, are NULL and freeing
     them does nothing. */
  for (int64_t i = 0; i < array->n_buffers; i++) free((void*)array->buffers[i]);
  free(array->buffers);
  array->release = NULL;
}

/* Children are reached through BatchData rather than array->children, so they are freed even when
   the batch handed out a NULL children pointer. */
static void release_batch(struct ArrowArray* array) {
  struct BatchData* data = array->private_data;
  counts[data->id].batch_release[data->index]++;
  for (int64_t i = 0; i < data->n_children; i++) {
    struct ArrowArray* child = data->children[i];
    if (child == NULL) continue;
    if (child->release != NULL) child->release(child);
    free(child);
  }
  free(data->children);
  free((void*)array->buffers);
  free(data);
  array->release = NULL;
}

static void* copy_bytes(const unsigned char* from, size_t size) {
  if (from == NULL) return NULL;
  /* An empty but present raw still gets a one-byte block, so a zero-length buffer stays distinct
     from an absent one. */
  void* out = malloc(size > 0 ? size : 1);
  if (size > 0) memcpy(out, from, size);
  return out;
}

static int get_next(struct ArrowArrayStream* stream, struct ArrowArray* out) {
  struct StreamData* data = stream->private_data;
  counts[data->id].get_next++;
  /* next_batch is not advanced on failure, so every later call fails again: with next_fail_at = 1
     the first call yields batch 0 and each call after that returns 5. */
  if (data->next_fail != FAIL_NONE && data->next_batch == data->next_fail_at) {
    set_error(data, data->next_fail, "batch");
    return 5;
  }
  memset(out, 0, sizeof *out);
  /* Zeroing first means the end-of-stream array has release NULL, the interface's end marker. */
  if (data->next_batch >= data->n_batches) return 0; /* end: release stays NULL */

  /* The batch index is claimed before its arrays are built, so each spec is handed out at most
     once. */
  const int index = data->next_batch++;
  const struct BatchSpec* spec = &data->batches[index];
  struct BatchData* bd = calloc(1, sizeof *bd);
  bd->id = data->id;
  bd->index = index;
  bd->n_children = spec->n_children;
  bd->children = calloc(spec->n_children > 0 ? spec->n_children : 1, sizeof(struct ArrowArray*));
  for (int64_t i = 0; i < spec->n_children; i++) {
    const struct ChildSpec* cs = &spec->children[i];
    if (!cs->present) continue;
    struct ArrowArray* child = calloc(1, sizeof *child);
    child->length = cs->length;
    child->offset = cs->offset;
    child->null_count = cs->null_count;
    child->n_buffers = cs->n_buffers;
    /* At least one slot is allocated; buffers beyond the second stay NULL from calloc, e.g.
       n_buffers = 3 gives validity, values and a NULL third buffer. */
    child->buffers = calloc(cs->n_buffers > 0 ? cs->n_buffers : 1, sizeof(void*));
    if (cs->n_buffers > 0) child->buffers[0] = copy_bytes(cs->validity, cs->validity_size);
    if (cs->n_buffers > 1) child->buffers[1] = copy_bytes(cs->values, cs->values_size);
    child->release = release_child_array;
    bd->children[i] = child;
  }
  out->length = spec->length;
  out->offset = spec->offset;
  out->null_count = 0;
  out->n_buffers = 1;
  /* The top-level struct array has one buffer slot left NULL, so it has no validity buffer. */
  out->buffers = calloc(1, sizeof(void*));
  out->n_children = spec->n_children;
  out->children = spec->children_null ? NULL : bd->children;
  out->private_data = bd;
  out->release = release_batch;
  return 0;
}

static const char* get_last_error(struct ArrowArrayStream* stream) {
  struct StreamData* data = stream->private_data;
  counts[data->id].get_last_error++;
  /* A schema failure mode takes precedence; with schema_fail = FAIL_NONE and next_fail =
     FAIL_NULL_TEXT the call returns NULL. */
  const int mode = data->schema_fail != FAIL_NONE ? data->schema_fail : data->next_fail;
  return mode == FAIL_NULL_TEXT ? NULL : counts[data->id].error;
}

static void release_stream(struct ArrowArrayStream* stream) {
  struct StreamData* data = stream->private_data;
  counts[data->id].stream_release++;
  strcpy(counts[data->id].error, "stale");
  /* Entries for NA formats are NULL, which free accepts. */
  for (int i = 0; i < data->n_formats; i++) free(data->formats[i]);
  free(data->formats);
  /* Batches already handed out own their own copies of the buffers, so freeing the specs here does
     not affect them. */
  for (int b = 0; b < data->n_batches; b++) {
    struct BatchSpec* spec = &data->batches[b];
    for (int64_t i = 0; i < spec->n_children; i++) {
      free(spec->children[i].validity);
      free(spec->children[i].values);
    }
    free(spec->children);
  }
  free(data->batches);
  free(data);
  stream->release = NULL;
}

/* R entry points */

static SEXP list_get(SEXP list, const char* name) {
  /* Linear search by name; a missing name yields R_NilValue, which callers treat as "use the
     fallback". */
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); i++)
    if (strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

static int64_t list_num(SEXP list, const char* name, int64_t fallback) {
  SEXP x = list_get(list, name);
  /* Goes through a double and truncates, so 2.9 becomes 2. */
  return x == R_NilValue ? fallback : (int64_t)Rf_asReal(x);
}

static unsigned char* list_raw(SEXP list, const char* name, size_t* size) {
  SEXP x = list_get(list, name);
  *size = 0;
  if (x == R_NilValue) return NULL;
  *size = (size_t)XLENGTH(x);
  return copy_bytes(RAW(x), *size);
}

/* Writes a stream described by `spec` into the holder's block and returns
 * its counter id. spec: list(formats = character (NA: null child schema),
 * schema_fail, next_fail, next_fail_at, batches = list of list(length,
 * offset, n_children, children_null, children = list of NULL or
 * list(offset, length, null_count, n_buffers, validity = raw, values = raw))). */
SEXP producer_export(SEXP holder, SEXP spec) {
  /* Both limits are checked before any allocation or id is taken, so a rejected spec consumes no
     slot. */
  if (n_streams >= MAX_STREAMS) Rf_error("producer: too many streams");
  struct ArrowArrayStream* stream = R_ExternalPtrAddr(holder);
  if (stream == NULL) Rf_error("producer: holder has no address");

  SEXP formats = list_get(spec, "formats");
  SEXP batches = list_get(spec, "batches");
  if (Rf_xlength(batches) > MAX_BATCHES) Rf_error("producer: too many batches");

  struct StreamData* data = calloc(1, sizeof *data);
  data->id = n_streams++;
  /* Clears counters from any earlier use of this slot so the new stream starts from zero. */
  memset(&counts[data->id], 0, sizeof counts[data->id]);
  data->n_formats = (int)Rf_xlength(formats);
  data->formats = calloc(data->n_formats > 0 ? data->n_formats : 1, sizeof(char*));
  for (int i = 0; i < data->n_formats; i++)
    if (STRING_ELT(formats, i) != NA_STRING)
      data->formats[i] = copy_text(CHAR(STRING_ELT(formats, i)));
  data->schema_fail = (int)list_num(spec, "schema_fail", FAIL_NONE);
  data->next_fail = (int)list_num(spec, "next_fail", FAIL_NONE);
  data->next_fail_at = (int)list_num(spec, "next_fail_at", 0);
  data->n_batches = (int)Rf_xlength(batches);
  data->batches = calloc(data->n_batches > 0 ? data->n_batches : 1, sizeof(struct BatchSpec));
  for (int b = 0; b < data->n_batches; b++) {
    SEXP bspec = VECTOR_ELT(batches, b);
    SEXP children = list_get(bspec, "children");
    struct BatchSpec* bs = &data->batches[b];
    bs->length = list_num(bspec, "length", 0);
    bs->offset = list_num(bspec, "offset", 0);
    /* Defaults to the length of the children list; when n_children is larger, the extra children
       stay absent (present 0 from calloc), e.g. n_children = 3 with one listed child leaves
       children 1 and 2 NULL. */
    bs->n_children = list_num(bspec, "n_children", Rf_xlength(children));
    bs->children_null = (int)list_num(bspec, "children_null", 0);
    bs->children = calloc(bs->n_children > 0 ? bs->n_children : 1, sizeof(struct ChildSpec));
    /* Bounded by both counts so a short children list is never indexed past its end. */
    for (int64_t i = 0; i < bs->n_children && i < Rf_xlength(children); i++) {
      SEXP cspec = VECTOR_ELT(children, i);
      if (cspec == R_NilValue) continue;
      struct ChildSpec* cs = &bs->children[i];
      cs->present = 1;
      cs->offset = list_num(cspec, "offset", 0);
      cs->length = list_num(cspec, "length", 0);
      cs->null_count = list_num(cspec, "null_count", 0);
      /* Defaults to two buffers, validity then values. */
      cs->n_buffers = list_num(cspec, "n_buffers", 2);
      cs->validity = list_raw(cspec, "validity", &cs->validity_size);
      cs->values = list_raw(cspec, "values", &cs->values_size);
    }
  }

  stream->get_schema = get_schema;
  stream->get_next = get_next;
  /* With FAIL_NO_CALLBACK for either failure the callback is left NULL, so the consumer has no way
     to ask for an error text. */
  stream->get_last_error =
      (data->schema_fail == FAIL_NO_CALLBACK || data->next_fail == FAIL_NO_CALLBACK)
          ? NULL
          : get_last_error;
  /* Ownership of data passes to the stream; only release_stream frees it. */
  stream->private_data = data;
  stream->release = release_stream;
  /* The returned id is what producer_counts takes, and stays valid after the stream is released. */
  return Rf_ScalarInteger(data->id);
}

SEXP producer_counts(SEXP id_sexp) {
  const int id = Rf_asInteger(id_sexp);
  /* Accepts only ids already handed out by producer_export. */
  if (id < 0 || id >= n_streams) Rf_error("producer: unknown stream");
  const struct Counts* c = &counts[id];
  const char* names[] = {"stream_release", "schema_release", "get_schema", "get_next",
                         "get_last_error", "batch_release"};
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 6));
  const int scalars[] = {c->stream_release, c->schema_release, c->get_schema, c->get_next,
                         c->get_last_error};
  for (int i = 0; i < 5; i++) SET_VECTOR_ELT(out, i, Rf_ScalarInteger(scalars[i]));
  /* Left unprotected only until the next line stores it in the protected list; it always has
     MAX_BATCHES entries, so batch i of the stream sits at R element i + 1. */
  SEXP batches = Rf_allocVector(INTSXP, MAX_BATCHES);
  SET_VECTOR_ELT(out, 5, batches);
  for (int i = 0; i < MAX_BATCHES; i++) INTEGER(batches)[i] = c->batch_release[i];
  for (int i = 0; i < 6; i++) SET_STRING_ELT(nms, i, Rf_mkChar(names[i]));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  UNPROTECT(2);
  return out;
}

/* What a holder looks like from C: its block's bytes, tag and protected value. */
SEXP producer_holder_info(SEXP holder) {
  const void* addr = R_ExternalPtrAddr(holder);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  /* A NULL address gives an empty raw vector; otherwise the raw copy of the stream struct lets a
     test check, for example, whether release has been cleared. */
  SEXP bytes = Rf_allocVector(RAWSXP, addr ? sizeof(struct ArrowArrayStream) : 0);
  SET_VECTOR_ELT(out, 0, bytes);
  if (addr) memcpy(RAW(bytes), addr, sizeof(struct ArrowArrayStream));
  SET_VECTOR_ELT(out, 1, R_ExternalPtrTag(holder));
  SET_VECTOR_ELT(out, 2, R_ExternalPtrProtected(holder));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(nms, 0, Rf_mkChar("bytes"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("tag"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("protected"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  UNPROTECT(2);
  return out;
}
