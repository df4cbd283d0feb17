# cox_zph() of fits over streams, from the two score passes of each stratum
# (see stream_score_stratum()): the first records, per distinct time, the
# rows read, the events and the rows at risk, and per event time its share
# of the information matrix (p x p); the second gives every event's
# Schoenfeld residual. The test then needs only these sums weighted by the
# transformed event times, which are known once the first passes are done.
# Memory: O(events x p) for the residuals, which the result holds, and
# O(event times x p^2) for the information.

# Per stratum, what the passes give for the test: `record` (the first pass's
# score record), `abs_dev` (absolute deviations from the stratum's first
# row: zero for a column constant in the stratum), and the events in the
# order read (`time`, `weight`, Schoenfeld residuals `schoen`, events x p).
stream_zph_pieces <- function(fit) {
  source <- stream_fit_source(fit, "cox_zph()")
  beta <- ifelse(is.na(fit$coefficients), 0, fit$coefficients)
  p <- length(beta)
  model <- if (is.null(source$model)) stream_model() else source$model
  lapply(seq_along(source$strata), function(k) {
    kept <- list()
    state <- NULL
    sink <- function() kept[[length(kept) + 1L]] <<- cox_state_take_rows(state)
    # Centred at the stratum's first row, so that the deviations tell which
    # columns vary; residuals and information do not depend on the centre.
    passes <- stream_score_stratum(source$strata[[k]], source$reports[[k]], source$columns,
                                   model, double(0), beta,
                                   partial = isTRUE(source$partial_check),
                                   information = TRUE, prepare = function(s) {
                                     state <<- s
                                     cox_state_keep_rows(s, "schoenfeld", sink = sink)
                                   })
    sink()
    cox_state_keep_rows(state)
    list(record = passes$groups$score_record, abs_dev = passes$groups$abs_dev,
         time = unlist(lapply(kept, `[[`, "event_time")),
         weight = unlist(lapply(kept, `[[`, "event_weight")),
         schoen = do.call(rbind, c(list(matrix(0, 0, p)), lapply(kept, `[[`, "schoenfeld"))))
  })
}

# The transform of time at each distinct time of every stratum (a list of
# vectors in the order of the records), as cox_zph() takes it over all rows.
stream_zph_times <- function(fit, records, transform) {
  times <- lapply(records, `[[`, "time")
  rows <- lapply(records, `[[`, "group_rows")
  if (is.function(transform)) {
    # The function sees every row's time, as it does in memory.
    every <- unlist(Map(rep.int, times, rows), use.names = FALSE)
    value <- transform(every)
    if (!is.numeric(value) || length(value) != length(every)) {
      stop(sprintf("`transform` must return one number per time (got %d values, expected %d)",
                   length(value), length(every)), call. = FALSE)
    }
    first <- cumsum(c(1, utils::head(unlist(rows, use.names = FALSE), -1L)))
    return(split_like(value[first], times))
  }
  if (transform %in% c("identity", "log")) {
    return(lapply(times, if (transform == "log") log else identity))
  }
  all_times <- unlist(times, use.names = FALSE)
  unique_times <- sort(unique(all_times))
  at <- match(all_times, unique_times)
  count <- as.vector(rowsum(unlist(rows, use.names = FALSE), at, reorder = TRUE))
  if (transform == "rank") {
    # rank() of every row's time, ties averaged.
    below <- cumsum(c(0, utils::head(count, -1L)))
    return(split_like((below + (count + 1) / 2)[at], times))
  }
  # One minus the Kaplan-Meier estimate over all rows just before each time.
  deaths <- as.vector(rowsum(unlist(lapply(records, `[[`, "group_events"), use.names = FALSE),
                             at, reorder = TRUE))
  at_risk <- if (is.null(fit$start)) {
    rev(cumsum(rev(count)))
  } else {
    if (length(records) > 1L) {
      stop("`transform` = \"km\" is not available for stratified start-stop fits over streams: the rows at risk of each stratum are known at its own times only; use \"rank\", \"identity\", \"log\" or a function",
           call. = FALSE)
    }
    records[[1L]]$at_risk[order(records[[1L]]$time)]
  }
  surv <- cumprod(1 - deaths / at_risk)
  split_like((1 - c(1, surv))[at], times)
}

split_like <- function(values, like) {
  split(values, factor(rep.int(seq_along(like), lengths(like)), levels = seq_along(like)))
}

cox_zph_stream <- function(fit, transform, tname, terms, global, call) {
  if (!fit$nevent) stop("`fit` has no events to test", call. = FALSE)
  pieces <- stream_zph_pieces(fit)
  records <- lapply(pieces, `[[`, "record")
  transformed <- stream_zph_times(fit, records, transform)
  p <- length(fit$coefficients)
  estimated <- !is.na(fit$coefficients)
  fcoef <- fit$coefficients[estimated]
  kept <- which(estimated)
  nvar <- length(kept)
  # Each covariate is a term: a stream fit knows no others.
  asgn <- as.list(seq_len(nvar))
  names(asgn) <- names(fcoef)

  # Per stratum, the events in the order of the in-memory test: by time,
  # tied events in the order read; start-stop rows are swept as survival
  # sweeps them, which puts tied events in the reverse order.
  events <- lapply(seq_along(pieces), function(k) {
    piece <- pieces[[k]]
    record <- piece$record
    group <- match(piece$time, record$time)
    ord <- if (is.null(fit$start)) order(piece$time, method = "radix") else
      rev(seq_along(piece$time))
    list(time = piece$time[ord], tt = transformed[[k]][group][ord],
         weight = if (length(piece$weight)) piece$weight[ord] else rep(1, length(ord)),
         schoen = piece$schoen[ord, kept, drop = FALSE], stratum = rep.int(k, length(ord)))
  })
  column <- function(name) unlist(lapply(events, `[[`, name), use.names = FALSE)
  tt <- column("tt")
  if (anyNA(tt) || any(!is.finite(tt))) {
    stop("`transform` gave missing or infinite values at event times", call. = FALSE)
  }
  centre <- mean(tt)
  schoen <- do.call(rbind, lapply(events, `[[`, "schoen"))
  u <- c(double(nvar), colSums(schoen * (column("weight") * (tt - centre))))

  information <- array(0, c(nvar, nvar, 3L))
  for (k in seq_along(records)) {
    record <- records[[k]]
    with_events <- record$group_events > 0
    if (!any(with_events)) next
    shares <- array(record$information, c(p, p, sum(with_events)))[kept, kept, , drop = FALSE]
    g <- transformed[[k]][with_events] - centre
    flat <- matrix(shares, nvar * nvar)
    for (m in 0:2) {
      information[, , m + 1L] <- information[, , m + 1L] + matrix(flat %*% g^m, nvar)
    }
  }
  imat <- rbind(cbind(information[, , 1L], information[, , 2L]),
                cbind(information[, , 2L], information[, , 3L]))
  event_counts <- vapply(events, function(e) length(e$time), integer(1))
  used <- t(vapply(seq_along(pieces), function(k) {
    ifelse(pieces[[k]]$abs_dev[kept] > 0, event_counts[k], 0L)
  }, integer(nvar)))
  if (nvar == 1L) used <- matrix(used, ncol = 1L)
  out <- list(x = tt, time = column("time"))
  if (length(pieces) > 1L) {
    out$strata <- factor(names(fit$strata)[column("stratum")], levels = names(fit$strata))
  }
  zph_result(list(u = u, imat = imat, schoen = schoen, used = used), asgn, fcoef, terms,
             global, out, tname, call)
}
