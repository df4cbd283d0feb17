# Internal building blocks over the four native routines. The user-facing
# functions (cox_eval(), cox_fit(), ...) are built on these.

# One in-memory evaluation over rows already sorted by non-increasing time.
efron_eval_sorted <- function(time, status, x, beta) {
  .Call(`_mirrowfen_efron_pass_cpp`, time, status, x, beta)
}

# The same with weights relative to a running shift, which keeps every risk
# set's weights finite and non-zero, and covariates centred at `center` as
# they are read: the modelling API's pass. It runs on up to `threads` threads
# over parts of about `part_rows` rows (0: the package's size), with the same
# bits whatever the number of threads; inputs of fewer than a few parts take
# the one-pass path.
cox_eval_sorted <- function(time, status, x, beta, center = double(length(beta)),
                            threads = 1L, part_rows = 0L) {
  .Call(`_mirrowfen_cox_memory_pass_cpp`, time, status, x, beta, center,
        as.integer(threads), as.integer(part_rows))
}

# The same with case weights, offsets (either NULL for none) and Breslow's
# ties, as survival defines them for weighted rows.
cox_weighted_eval_sorted <- function(time, status, x, beta, center = double(length(beta)),
                                     weights = NULL, offset = NULL, breslow = FALSE,
                                     threads = 1L, part_rows = 0L) {
  .Call(`_mirrowfen_cox_weighted_pass_cpp`, time, status, x, beta, center, weights,
        offset, breslow, as.integer(threads), as.integer(part_rows))
}

# One evaluation over a block of counting-process rows from
# cox_counting_blocks().
cox_counting_eval_sorted <- function(block, beta, breslow = FALSE) {
  .Call(`_mirrowfen_cox_counting_pass_cpp`, block$time, block$status, block$x,
        block$weights, block$offset, block$start, block$x_start,
        block$weights_start, block$offset_start, beta, breslow)
}

# A fresh fit state for one streaming evaluation at `beta`. Every vector is
# newly allocated (never a shared constant, nor the caller's own `s0`, `s1`,
# `s2`), since the native routines write into them in place. The risk-set sums
# start at zero, or at the sums of the rows of later times that another
# process read (a partition of a clustered fit).
efron_state_new <- function(beta, s0 = 0, s1 = NULL, s2 = NULL) {
  beta <- as.double(beta)
  p <- length(beta)
  if (is.null(s1)) s1 <- double(p)
  if (is.null(s2)) s2 <- double(p * p)
  if (length(s0) != 1L || length(s1) != p || length(s2) != p * p) {
    stop(sprintf("starting sums must have lengths 1, %d and %d", p, p * p),
         call. = FALSE)
  }
  list(beta = beta + 0, s0 = as.double(s0) + 0, s1 = as.double(s1) + 0,
       s2 = matrix(as.double(s2) + 0, p, p), score = double(p),
       neg_hessian = matrix(double(p * p), p, p), tie_time = double(1),
       tie_events = integer(1), tie_w = double(1), tie_wx = double(p),
       tie_wxx = matrix(double(p * p), p, p), tie_eta = double(1),
       tie_x = double(p))
}

# Consumes one stream (anything nanoarrow::as_nanoarrow_array_stream() takes)
# into `state`; returns the log-likelihood of the tie groups it completed.
efron_state_consume <- function(state, stream) {
  stream <- nanoarrow::as_nanoarrow_array_stream(stream)
  holder <- .Call(`_mirrowfen_cox_alloc_arrow_array_stream`)
  nanoarrow::nanoarrow_pointer_export(stream, holder)
  .Call(`_mirrowfen_efron_stream_chunk_inplace`, holder, length(state$beta),
        state$beta, state$s0, state$s1, state$s2, state$score,
        state$neg_hessian, state$tie_time, state$tie_events, state$tie_w,
        state$tie_wx, state$tie_wxx, state$tie_eta, state$tie_x)
}

# Folds the last pending tie group; returns its log-likelihood. Spends `state`.
efron_state_flush <- function(state) {
  .Call(`_mirrowfen_efron_flush_exact_inplace`, state$s0, state$s1, state$s2,
        state$score, state$neg_hessian, state$tie_events, state$tie_w,
        state$tie_wx, state$tie_wxx, state$tie_eta, state$tie_x)
}

# One streaming evaluation at `beta` over a list of streams, in order.
efron_eval_streams <- function(streams, beta) {
  state <- efron_state_new(beta)
  ll <- 0
  for (stream in streams) ll <- ll + efron_state_consume(state, stream)
  ll <- ll + efron_state_flush(state)
  list(ll = ll, score = state$score, neg_hessian = state$neg_hessian)
}

# The modelling API's evaluation state (native, opaque): a census state only
# checks and counts the rows of the streams fed to it; an evaluation state
# also evaluates at `beta`, with covariates centred at `center`. `columns`
# (names and Arrow formats of the p + 2 columns) is what every stream must
# have; NULL takes the first stream's. `record` keeps, for curves and
# concordance, a row per tie group and/or the linear predictor of every row
# (a pass that records only its groups skips the likelihood, which it gives
# as NaN);
# `breslow_hazard` records Breslow's hazard in the groups whatever the ties.
# A plain evaluation runs on `threads` threads over windows of `window_rows`
# rows cut into parts of `part_rows` (0: rules of p alone), with the same
# bits for any `threads`; `in_order` keeps it on the row-by-row pass.
# `checks` says what the checks of an evaluation's rows compute beyond the
# refusals every pass makes: everything ("all": the covariates' sums,
# deviations and hash), the hash alone ("same": a later pass compared with
# the census by check_same_rows()), or nothing more ("safe": a pass compared
# with none); what a pass did not compute it reports as NULL (NA for the
# hash).
cox_state_new <- function(p, beta, center, columns = NULL, census = FALSE,
                          record = c("nothing", "groups", "rows", "both", "score"),
                          model = stream_model(), breslow_hazard = FALSE,
                          threads = 1L, window_rows = 0L, part_rows = 0L,
                          in_order = FALSE, checks = c("all", "same", "safe")) {
  record <- match(match.arg(record), c("nothing", "groups", "rows", "both", "score")) - 1L
  checks <- match(match.arg(checks), c("all", "same", "safe")) - 1L
  if (breslow_hazard) record <- record + 8L
  state <- .Call(`_mirrowfen_cox_state_new_cpp`, as.integer(p), census, as.double(beta),
                 as.double(center), columns, record,
                 c(model$weights, model$offset, model$ties == "breslow", isTRUE(model$cluster),
                   isTRUE(model$skip_offset), isTRUE(model$start)))
  .Call(`_mirrowfen_cox_state_threads_cpp`, state, as.integer(threads), as.double(window_rows),
        as.integer(part_rows), in_order)
  if (checks > 0L) .Call(`_mirrowfen_cox_state_checks_cpp`, state, checks)
  state
}

# What a stream source's rows carry besides time, status and covariates (a
# case weight column, an offset column, a cluster id column, then a start
# time column, after the covariates), and the tie method.
stream_model <- function(weights = FALSE, offset = FALSE, ties = "efron", cluster = FALSE,
                         start = FALSE) {
  list(weights = weights, offset = offset, ties = ties, cluster = cluster, start = start)
}

# Makes `state` (a fresh evaluation state) a score pass over the rows whose
# tie groups `groups` recorded (the "score_record" of a pass with record =
# "score" at the same coefficients).
cox_state_score <- function(state, groups) {
  .Call(`_mirrowfen_cox_state_score_cpp`, state, groups)
  invisible(state)
}

# Starting sums, from the partitions of later times of a clustered fit.
cox_state_start <- function(state, start) {
  .Call(`_mirrowfen_cox_state_start_cpp`, state, as.double(start$s0),
        as.double(start$s1), as.double(start$s2), as.double(start$shift))
  invisible(state)
}

# Makes a state of counting-process rows read one partition of a stratum,
# whose companion holds the rows whose start lies in the partition's range
# of times, with `carried` rows at risk from the partitions of later times.
cox_state_partition <- function(state, carried) {
  .Call(`_mirrowfen_cox_state_partition_cpp`, state, as.double(carried))
  invisible(state)
}

# Makes a fresh evaluation state keep the sums at each tie group with
# events instead of folding them, up to `budget` doubles (then it keeps
# nothing and its report says `replay$overflow`).
cox_state_record_replay <- function(state, budget) {
  .Call(`_mirrowfen_cox_state_record_replay_cpp`, state, as.double(budget))
  invisible(state)
}

# The evaluation (loglik, score, information) of the groups a finished
# recording state kept, from starting sums as cox_state_start() takes them:
# the same numbers, to the bit, as a pass over the rows with those sums.
cox_state_replay <- function(state, start) {
  .Call(`_mirrowfen_cox_state_replay_cpp`, state, as.double(start$s0),
        as.double(start$s1), as.double(start$s2), as.double(start$shift))
}

# Reads one stream (a nanoarrow_array_stream) into the state; `label` names
# it in errors. The stream is moved into a holder and released by the state.
cox_state_feed <- function(state, stream, label) {
  holder <- .Call(`_mirrowfen_cox_alloc_arrow_array_stream`)
  nanoarrow::nanoarrow_pointer_export(stream, holder)
  .Call(`_mirrowfen_cox_state_consume_cpp`, state, holder, label)
  invisible(state)
}

# Gives the state of a stream of counting-process rows its companion: the
# same rows sorted by start time (a nanoarrow_array_stream), which the state
# reads in step and releases.
cox_state_leave <- function(state, stream, label) {
  holder <- .Call(`_mirrowfen_cox_alloc_arrow_array_stream`)
  nanoarrow::nanoarrow_pointer_export(stream, holder)
  .Call(`_mirrowfen_cox_state_leaving_cpp`, state, holder, label)
  invisible(state)
}

# The risk-set sums so far: s0, s1, s2 relative to exp(shift).
cox_state_totals <- function(state) .Call(`_mirrowfen_cox_state_totals_cpp`, state)

# Folds the last tie group; returns loglik, score, information and what the
# pass saw (rows, events, hash, sums, first, last, names, formats). Spends
# the state.
cox_state_finish <- function(state) .Call(`_mirrowfen_cox_state_finish_cpp`, state)

# Sums of two sets of risk-set totals, each relative to its own shift.
risk_totals_add <- function(a, b) {
  if (is.null(a) || !(a$s0 > 0)) return(b)
  if (is.null(b) || !(b$s0 > 0)) return(a)
  shift <- max(a$shift, b$shift)
  fa <- exp(a$shift - shift)
  fb <- exp(b$shift - shift)
  list(s0 = a$s0 * fa + b$s0 * fb, s1 = a$s1 * fa + b$s1 * fb,
       s2 = a$s2 * fa + b$s2 * fb, shift = shift)
}

# The risk-set totals of counting-process rows carried past one more
# partition: its totals (rows that joined there minus rows that left there,
# whose sums may be negative) added to those of the partitions of later
# times, or its totals alone when the risk set emptied inside it. `running`
# is NULL before the first partition.
risk_totals_carry <- function(running, totals) {
  if (is.null(running) || isTRUE(totals$emptied)) {
    return(totals[c("s0", "s1", "s2", "shift", "rows")])
  }
  rows <- running$rows + totals$rows
  if (!is.finite(totals$shift)) {
    running$rows <- rows
    return(running)
  }
  if (!is.finite(running$shift)) {
    out <- totals[c("s0", "s1", "s2", "shift")]
    out$rows <- rows
    return(out)
  }
  shift <- max(running$shift, totals$shift)
  fa <- exp(running$shift - shift)
  fb <- exp(totals$shift - shift)
  list(s0 = running$s0 * fa + totals$s0 * fb, s1 = running$s1 * fa + totals$s1 * fb,
       s2 = running$s2 * fa + totals$s2 * fb, shift = shift, rows = rows)
}

# Stops when a pass saw other rows than the census did. `seen` and `census`
# are what cox_state_finish() reports.
check_same_rows <- function(seen, census, label) {
  # A pass that checked its rows by their hash alone has no sums to compare.
  same <- identical(seen$rows, census$rows) && identical(seen$events, census$events) &&
    identical(seen$hash, census$hash) &&
    (is.null(seen$sums) || identical(seen$sums, census$sums))
  if (!same) {
    stop(sprintf("%s gave other rows than in the first pass (%s rows and %s events then, %s and %s now%s): a source must give the same rows in the same order on every pass",
                 label, format(census$rows), format(census$events),
                 format(seen$rows), format(seen$events),
                 if (identical(seen$rows, census$rows) &&
                     identical(seen$events, census$events))
                   ", but other times, statuses or covariates" else ""),
         call. = FALSE)
  }
}
