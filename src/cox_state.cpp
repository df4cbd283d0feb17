// R entries of the modelling API's streamed evaluation: an opaque state
// behind an external pointer (cox_state.h), fed one stream holder at a time.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <limits>
#include <cstdio>
#include <string>

#include "cox_state.h"
#include "ipc_file_reader.h"
#include "stream_holder.h"

using namespace Rcpp;

namespace {

// Tags every state pointer this file makes, so that state_of() can tell them from other external
// pointers; the symbol is looked up once and cached in the static.
SEXP state_tag() {
  static SEXP tag = Rf_install("mirrowfen_cox_state");
  return tag;
}

// Runs when R collects the pointer, and at the end of the session since it is registered with
// onexit TRUE. It deletes the state the pointer owns, then clears the address so that any later
// call through state_of() stops with an error.
void finalize_state(SEXP x) {
  delete static_cast<mirrowfen::CoxStreamState*>(R_ExternalPtrAddr(x));
  R_ClearExternalPtr(x);
}

// Every entry below reaches the state through here: an object of another type, with another tag,
// or whose address has been cleared by finalize_state() stops with an R error.
mirrowfen::CoxStreamState& state_of(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != state_tag() ||
      R_ExternalPtrAddr(x) == nullptr)
    stop("`state` must be a live evaluation state");
  return *static_cast<mirrowfen::CoxStreamState*>(R_ExternalPtrAddr(x));
}

// Copies an R double vector into a std::vector owned by the C++ side.
std::vector<double> doubles(NumericVector x) { return std::vector<double>(x.begin(), x.end()); }

}  // namespace

//' @noRd
// [[Rcpp::export]]
SEXP cox_state_new_cpp(int p, bool census, NumericVector beta, NumericVector center,
                   Nullable<List> columns, int record, LogicalVector model) {
  // The six flags are read by position in the order the message gives, so their order must match
  // the R caller's; a single NA among them refuses the whole vector.
  if (model.size() != 6 || is_true(any(is_na(model))))
    stop("`model` must be six flags: weights, offset, breslow, cluster, skip_offset, start");
  mirrowfen::StreamModel kind;
  kind.weights = model[0];
  kind.offset = model[1];
  kind.breslow = model[2];
  kind.cluster = model[3];
  kind.skip_offset = model[4];
  kind.start = model[5];
  mirrowfen::ColumnLayout layout;
  // With NULL the layout stays default-constructed; otherwise its `names` and `formats` elements
  // are copied one string at a time.
  if (columns.isNotNull()) {
    List given(columns);
    CharacterVector names = given["names"], formats = given["formats"];
    for (R_xlen_t c = 0; c < names.size(); ++c) layout.names.emplace_back(names[c]);
    for (R_xlen_t c = 0; c < formats.size(); ++c) layout.formats.emplace_back(formats[c]);
  }
  // The state is held by the unique_ptr until the external pointer owns it, so it is deleted if
  // construction succeeds but a later step fails in C++.
  std::unique_ptr<mirrowfen::CoxStreamState> state;
  try {
    state = mirrowfen::make_cox_stream_state(p, census, doubles(beta), doubles(center), layout,
                                             kind);
  } catch (const mirrowfen::stream_error& e) {
    // A stream_error becomes an R error carrying its message, the same conversion every entry
    // below uses.
    stop(std::string(e.what()));
  }
  // Lets the user interrupt a long pass between batches; cox_state_keep_rows_cpp() may later
  // replace this callback.
  state->between_batches = [] { checkUserInterrupt(); };
  state->set_record(record);
  // The pointer is protected while the finalizer is registered, since registering allocates. Only
  // after registration is the unique_ptr released, so from then on finalize_state() alone deletes
  // the state.
  SEXP out = PROTECT(R_MakeExternalPtr(state.get(), state_tag(), R_NilValue));
  R_RegisterCFinalizerEx(out, finalize_state, TRUE);
  state.release();
  UNPROTECT(1);
  return out;
}

// Starting sums given from R (those of the partitions of later times),
// checked against the state's number of covariates.
mirrowfen::RiskTotals starting_sums(const mirrowfen::CoxStreamState& st, double s0,
                                    NumericVector s1, NumericVector s2, double shift) {
  // For p = 3, s1 must hold 3 values and s2 must hold 9, the p x p matrix read column by column.
  const R_xlen_t p = st.p();
  if (s1.size() != p || s2.size() != p * p)
    stop("starting sums must have lengths 1, %d and %d", static_cast<int>(p),
         static_cast<int>(p * p));
  mirrowfen::RiskTotals start;
  start.s0 = s0;
  start.shift = shift;
  start.s1 = doubles(s1);
  start.s2 = doubles(s2);
  return start;
}

//' @noRd
// [[Rcpp::export]]
void cox_state_start_cpp(SEXP state, double s0, NumericVector s1, NumericVector s2,
                     double shift) {
  // Sets the state's starting risk-set sums before it reads any rows.
  mirrowfen::CoxStreamState& st = state_of(state);
  const mirrowfen::RiskTotals start = starting_sums(st, s0, s1, s2, shift);
  try {
    st.start(start);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_checks_cpp(SEXP state, int checks) {
  mirrowfen::CoxStreamState& st = state_of(state);
  // NA is refused here; any other out-of-range value is left for set_checks() to refuse with a
  // stream_error.
  if (checks == NA_INTEGER) stop("the checks of a pass must be a whole number");
  try {
    st.set_checks(checks);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_threads_cpp(SEXP state, int threads, double window_rows, int part_rows,
                           bool in_order) {
  mirrowfen::CoxStreamState& st = state_of(state);
  // `window_rows` comes as a double so that it can exceed an R integer. NaN fails `!(window_rows
  // >= 0)`, and any fraction fails the floor test, so only whole numbers from 0 to 1e9 reach the
  // cast.
  if (threads == NA_INTEGER || threads < 1) stop("`threads` must be a single whole number of at least 1");
  if (!(window_rows >= 0) || window_rows > 1e9 || window_rows != std::floor(window_rows))
    stop("the rows of a window must be a non-negative whole number");
  try {
    // This stop() throws an Rcpp exception, not a stream_error, so it passes through the catch
    // below unchanged.
    if (part_rows == NA_INTEGER) stop("the rows of a part must be a whole number");
    st.set_threads(threads, static_cast<int64_t>(window_rows), part_rows, in_order);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_window_work_cpp(SEXP state, int work) {
  mirrowfen::CoxStreamState& st = state_of(state);
  // NA is refused here; range checks on the work value are left to set_window_work().
  if (work == NA_INTEGER) stop("the work of a pass's windows must be a whole number");
  try {
    st.set_window_work(work);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_release_kept_cpp(SEXP state) {
  // Hands the kept rows back; no error is converted here, so any exception passes straight to
  // Rcpp.
  state_of(state).release_kept();
}

//' @noRd
// [[Rcpp::export]]
void cox_kept_pool_clear_cpp() {
  // Acts on the one pool shared by every state in the session, not on a single state.
  mirrowfen::KeptRowsPool::instance().clear();
}

//' @noRd
// [[Rcpp::export]]
void cox_kept_pool_allow_cpp(double doubles) {
  // NaN and negative values fail this test. Anything larger, including Inf, is clamped to half the
  // int64 maximum, so the cast cannot overflow.
  if (!(doubles >= 0)) stop("the memory of kept rows must be a non-negative number of doubles");
  const double most = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  mirrowfen::KeptRowsPool::instance().allow(static_cast<int64_t>(std::min(doubles, most)));
}

//' @noRd
// [[Rcpp::export]]
void cox_state_partition_cpp(SEXP state, double carried) {
  mirrowfen::CoxStreamState& st = state_of(state);
  // Before the cast to int64_t, the count must be non-negative and whole and must stay under the
  // fixed bound; NaN fails the first test.
  if (!(carried >= 0) || carried != std::floor(carried) || carried > 9007199254740992.0)
    stop("the number of carried rows must be a non-negative whole number");
  try {
    st.partition(static_cast<int64_t>(carried));
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_record_replay_cpp(SEXP state, double budget) {
  mirrowfen::CoxStreamState& st = state_of(state);
  if (!(budget >= 0)) stop("the recording budget must be a non-negative number of doubles");
  // The same clamp as in cox_kept_pool_allow_cpp(): an infinite budget becomes a very large but
  // representable one.
  const double most = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
  try {
    st.record_replay(static_cast<int64_t>(std::min(budget, most)));
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
List cox_state_replay_cpp(SEXP state, double s0, NumericVector s1, NumericVector s2,
                          double shift) {
  mirrowfen::CoxStreamState& st = state_of(state);
  const R_xlen_t p = st.p();
  const mirrowfen::RiskTotals start = starting_sums(st, s0, s1, s2, shift);
  mirrowfen::PassResult result;
  try {
    // The replay starts from the given sums, checked by starting_sums() just as
    // cox_state_start_cpp() checks them.
    result = st.replay(start);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
  // result.information is copied in the order it is stored, filling R's column-major matrix column
  // by column.
  NumericMatrix information(static_cast<int>(p), static_cast<int>(p));
  std::copy(result.information.begin(), result.information.end(), information.begin());
  return List::create(Named("loglik") = result.loglik, Named("score") = wrap(result.score),
                      Named("information") = information);
}

//' @noRd
// [[Rcpp::export]]
double cox_replay_doubles_cpp(int p, double event_times, double tied_times, bool breslow) {
  // Counts come as doubles so that they can exceed an R integer; the cast truncates any fraction.
  // The result is returned as a double for the same reason.
  if (p < 0 || !(event_times >= 0) || !(tied_times >= 0)) stop("counts must not be negative");
  return static_cast<double>(mirrowfen::replay_doubles(p, static_cast<int64_t>(event_times),
                                                       static_cast<int64_t>(tied_times),
                                                       breslow));
}

//' @noRd
// [[Rcpp::export]]
void cox_state_score_cpp(SEXP state, List groups) {
  mirrowfen::CoxStreamState& st = state_of(state);
  mirrowfen::ScoreRecord record;
  // The six columns are taken from the list by name and copied, so the record does not point into
  // R memory.
  record.time = doubles(groups["time"]);
  record.hazard = doubles(groups["hazard"]);
  record.share_hazard = doubles(groups["share_hazard"]);
  record.xhazard = doubles(groups["xhazard"]);
  record.xbar_mean = doubles(groups["xbar_mean"]);
  record.xbar_share = doubles(groups["xbar_share"]);
  try {
    st.score_from(record);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_consume_cpp(SEXP state, SEXP holder, std::string label) {
  mirrowfen::CoxStreamState& st = state_of(state);
  // The stream is taken from the holder before anything else, so that both catch blocks below can
  // release it.
  ArrowArrayStream* stream = holder_stream(holder, "");
  // Known before the state releases the stream.
  const bool file_reader = mirrowfen::is_ipc_file_stream(stream);
  // A refused stream is released at once rather than at garbage collection:
  // a database driver keeps its statement, and its connection, busy until then.
  try {
    st.consume(stream, label);
  } catch (const mirrowfen::stream_interrupted&) {
    // The producer turned an interrupt into an error; it stays an interrupt.
    mirrowfen::release_stream(stream);
    // Rcpp turns this exception into a user interrupt at the R level rather than an error message.
    throw internal::InterruptedException();
  } catch (const mirrowfen::stream_error& e) {
    mirrowfen::release_stream(stream);
    // For IPC file streams the message is rewritten by file_read_failure() to name `label`; other
    // errors keep their own text.
    stop(file_reader ? mirrowfen::file_read_failure(e.what(), label) : std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
void cox_state_leaving_cpp(SEXP state, SEXP holder, std::string label) {
  mirrowfen::CoxStreamState& st = state_of(state);
  ArrowArrayStream* stream = holder_stream(holder, "");
  try {
    // Hands the stream and its label to set_leaving(); a stream_error becomes an R error with the
    // same message.
    st.set_leaving(stream, label);
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
}

//' @noRd
// [[Rcpp::export]]
List cox_state_totals_cpp(SEXP state) {
  // `rows` is returned as a double because the count is 64-bit and may exceed an R integer.
  const mirrowfen::RiskTotals totals = state_of(state).totals();
  const int p = state_of(state).p();
  NumericMatrix s2(p, p);
  std::copy(totals.s2.begin(), totals.s2.end(), s2.begin());
  return List::create(Named("s0") = totals.s0, Named("s1") = wrap(totals.s1),
                      Named("s2") = s2, Named("shift") = totals.shift,
                      Named("rows") = static_cast<double>(totals.rows),
                      Named("emptied") = totals.emptied);
}

//' @noRd
// [[Rcpp::export]]
List cox_state_finish_cpp(SEXP state) {
  mirrowfen::CoxStreamState& st = state_of(state);
  mirrowfen::PassResult result;
  try {
    result = st.finish();
  } catch (const mirrowfen::stream_error& e) {
    stop(std::string(e.what()));
  }
  const int p = st.p();
  NumericMatrix information(p, p);
  std::copy(result.information.begin(), result.information.end(), information.begin());
  const mirrowfen::PassCheck& check = st.check();
  // Sixteen hex digits plus the terminating NUL. Zero padding gives every hash the same width, so
  // R can compare them as strings.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016" PRIx64, check.hash);
  const mirrowfen::ColumnLayout& columns = st.columns();
  const mirrowfen::PassRecord& rec = st.record();
  // One column of p means per recorded time, copied column-major from rec.xbar.
  NumericMatrix xbar(p, static_cast<int>(rec.time.size()));
  std::copy(rec.xbar.begin(), rec.xbar.end(), xbar.begin());
  List record = List::create(
      Named("time") = wrap(rec.time), Named("n_risk") = wrap(rec.n_risk),
      Named("n_event") = wrap(rec.n_event), Named("n_censor") = wrap(rec.n_censor),
      Named("hazard") = wrap(rec.hazard), Named("hazard_death") = wrap(rec.hazard_death),
      Named("hazard2") = wrap(rec.hazard2),
      Named("xbar") = xbar, Named("eta") = wrap(rec.eta), Named("status") = wrap(rec.status),
      Named("row_time") = wrap(rec.row_time), Named("row_weight") = wrap(rec.row_weight),
      Named("row_cluster") = wrap(rec.row_cluster), Named("row_start") = wrap(rec.row_start),
      Named("offset_sum") = rec.offset_sum, Named("weight_sum") = rec.weight_sum);
  List out = List::create(
      Named("loglik") = result.loglik, Named("score") = wrap(result.score),
      Named("information") = information,
      Named("rows") = static_cast<double>(check.rows),
      Named("events") = static_cast<double>(check.events), Named("hash") = std::string(hash),
      Named("sums") = wrap(check.sums), Named("first") = check.first,
      Named("last") = check.last, Named("names") = wrap(columns.names),
      Named("formats") = wrap(columns.formats), Named("ternary") = wrap(check.ternary),
      Named("abs_dev") = wrap(st.abs_dev()));
  // What the pass's checks left out is reported as not known, never as
  // the zeros it was not summed from.
  if (st.checks() != mirrowfen::CoxStreamState::kCheckAll) {
    out["sums"] = R_NilValue;
    out["ternary"] = R_NilValue;
    out["abs_dev"] = R_NilValue;
  }
  // kCheckSafe drops the hash too, reporting it as NA rather than a value that was never computed.
  if (st.checks() == mirrowfen::CoxStreamState::kCheckSafe)
    out["hash"] = CharacterVector::create(NA_STRING);
  out["record"] = record;
  out["weight_total"] = check.weight_total;
  out["weighted_sums"] = wrap(check.weighted_sums);
  out["fractional_weights"] = check.fractional_weights;
  out["event_times"] = static_cast<double>(check.event_times);
  out["tied_times"] = static_cast<double>(check.tied_times);
  // Example of the split below: the hash 2^32 + 5 becomes the pair (1, 5). Each half is below
  // 2^32, so it is exact as a double.
  if (st.model().start) {
    // The sums of row hashes as two 32-bit halves, exact as doubles, which R
    // adds over partitions modulo 2^64.
    const auto halves = [](uint64_t h) {
      return NumericVector::create(static_cast<double>(h >> 32),
                                   static_cast<double>(h & 0xffffffffULL));
    };
    out["row_set_hash"] = halves(check.row_set_hash);
    out["companion"] = List::create(
        Named("rows") = static_cast<double>(check.companion_rows),
        Named("hash") = halves(check.companion_hash),
        Named("first") = check.companion_first, Named("last") = check.companion_last);
  }
  // The replay entry appears only when something was recorded or the budget overflowed, so its
  // absence means no recording was asked for.
  if (st.replay_size() > 0 || st.replay_overflow())
    out["replay"] = List::create(Named("doubles") = static_cast<double>(st.replay_size()),
                                 Named("overflow") = st.replay_overflow());
  const mirrowfen::ScoreRecord& score = st.score_record();
  // The group columns are added only when the pass recorded them, which cox_state_keep_rows_cpp()
  // requests with `information`.
  if (!score.time.empty()) {
    List record = List::create(
        Named("time") = wrap(score.time), Named("hazard") = wrap(score.hazard),
        Named("share_hazard") = wrap(score.share_hazard), Named("xhazard") = wrap(score.xhazard),
        Named("xbar_mean") = wrap(score.xbar_mean), Named("xbar_share") = wrap(score.xbar_share));
    if (!score.group_rows.empty()) {
      record["group_rows"] = wrap(score.group_rows);
      record["group_events"] = wrap(score.group_events);
      record["at_risk"] = wrap(score.at_risk);
      record["information"] = wrap(score.information);
    }
    out["score_record"] = record;
  }
  if (st.score_mode()) {
    const mirrowfen::ScoreSums& sums = st.score_sums();
    // One column of p score sums per cluster id. `cross` is left as zeros when the state holds
    // none.
    NumericMatrix cluster_sums(p, static_cast<int>(sums.ids.size()));
    std::copy(sums.sums.begin(), sums.sums.end(), cluster_sums.begin());
    NumericMatrix cross(p, p);
    if (!sums.cross.empty()) std::copy(sums.cross.begin(), sums.cross.end(), cross.begin());
    out["score_sums"] = List::create(
        Named("total") = wrap(sums.total), Named("cross") = cross,
        Named("ids") = wrap(sums.ids), Named("sums") = cluster_sums);
  }
  return out;
}

// Rows the state has read so far, for a progress bar that R advances
// between streams and batches.
//' @noRd
// [[Rcpp::export]]
double cox_state_rows_cpp(SEXP state) {
  // Read from the check counts, so it rises as batches are consumed; it is a double because the
  // count is 64-bit.
  return static_cast<double>(state_of(state).check().rows);
}

// Makes a score pass keep each row's residuals (`keep`: 1 score, 2
// Schoenfeld, 3 both) and, with `information`, makes a score-recording pass
// record each group's counts and share of the information. `sink`, when given,
// is called between batches once `every` rows are kept, to take them (with
// cox_state_take_rows_cpp()) so that they need not all be held; NULL leaves
// only the interrupt check.
//' @noRd
// [[Rcpp::export]]
void cox_state_keep_rows_cpp(SEXP state, int keep, bool information, Nullable<Function> sink,
                             double every) {
  mirrowfen::CoxStreamState& st = state_of(state);
  // Only the codes 0 to 3 reach keep_rows(); passing 0 keeps nothing.
  if (keep < 0 || keep > 3) stop("`keep` must be 0 to 3");
  st.keep_rows(keep);
  if (information) st.add_record(mirrowfen::kRecordInformation);
  if (sink.isNull()) {
    // Replaces any sink set by an earlier call, leaving just the interrupt check.
    st.between_batches = [] { checkUserInterrupt(); };
    return;
  }
  Function take(sink.get());
  mirrowfen::CoxStreamState* held = &st;
  // `held` stays valid while the callback lives, because the callback is a member of the same
  // state. Since the sink fires whenever `every` or more rows are kept, it must empty them with
  // cox_state_take_rows_cpp(), or it will fire again after every batch.
  st.between_batches = [take, held, every] {
    checkUserInterrupt();
    if (static_cast<double>(held->kept_rows().rows) >= every) take();
  };
}

// The residuals a score pass has kept since the last call, emptied: the
// per-row columns, and the score (p x rows) and Schoenfeld (p x events)
// residuals.
//' @noRd
// [[Rcpp::export]]
List cox_state_take_rows_cpp(SEXP state) {
  mirrowfen::CoxStreamState& st = state_of(state);
  mirrowfen::RowResiduals& kept = st.kept_rows();
  const int p = st.p();
  const int rows = static_cast<int>(kept.time.size());
  const int events = static_cast<int>(kept.event_time.size());
  // Score residuals form one column per kept row, and Schoenfeld residuals one column per kept
  // event, each copied column-major.
  NumericMatrix score(p, rows);
  std::copy(kept.score.begin(), kept.score.end(), score.begin());
  NumericMatrix schoenfeld(p, events);
  std::copy(kept.schoenfeld.begin(), kept.schoenfeld.end(), schoenfeld.begin());
  List out = List::create(
      Named("time") = wrap(kept.time), Named("status") = wrap(kept.status),
      Named("start") = wrap(kept.start), Named("weight") = wrap(kept.weight),
      Named("score") = score, Named("event_time") = wrap(kept.event_time),
      Named("event_weight") = wrap(kept.event_weight), Named("schoenfeld") = schoenfeld);
  // Reset only after every copy has been made, so the returned list owns its data and the next
  // batch starts from empty residuals.
  kept = mirrowfen::RowResiduals();
  return out;
}
