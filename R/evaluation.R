# Internal building blocks over the four native routines. The user-facing
# functions (cox_eval(), cox_fit(), ...) are built on these.

# One in-memory evaluation over rows already sorted by non-increasing time.
efron_eval_sorted <- function(time, status, x, beta) {
  .Call(`_mirrowfen_efron_pass_cpp`, time, status, x, beta)
}

# A fresh fit state for one streaming evaluation at `beta`. Every vector is
# newly allocated (never a shared constant), since the native routines write
# into them in place.
efron_state_new <- function(beta) {
  beta <- as.double(beta)
  p <- length(beta)
  list(beta = beta + 0, s0 = double(1), s1 = double(p),
       s2 = matrix(double(p * p), p, p), score = double(p),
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
