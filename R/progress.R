# Progress of the long passes over a source, through cli. A bar is made only
# when `progress` is on, and cli shows it only once its pass has run for a
# while (cli's show_after, two seconds by default), so short passes stay
# quiet. R advances it between streams and batches; the native readers never
# call back into R. Returns a function of the rows read so far, or NULL.
#
# With `total` NA (the census and the sort, before the rows are counted),
# the bar is a counter of the rows read.
rows_progress <- function(progress, name, total = NA_real_, envir = parent.frame()) {
  if (!progress) return(NULL)
  format <- if (is.na(total)) {
    "{cli::pb_spin} {cli::pb_name}{cli::pb_current} rows read"
  } else {
    "{cli::pb_name}{cli::pb_bar} {cli::pb_current}/{cli::pb_total} rows | ETA {cli::pb_eta}"
  }
  id <- cli::cli_progress_bar(name = name, total = total, format = format,
                              clear = TRUE, .envir = envir)
  function(rows) {
    cli::cli_progress_update(set = rows, id = id, .envir = envir)
  }
}

# The rows a native state has read so far.
cox_state_rows <- function(state) .Call(`_mirrowfen_cox_state_rows_cpp`, state)

# One line per Newton iteration, as a cli message.
iteration_line <- function(iter, loglik, step) {
  line <- if (iter == 0L) {
    sprintf("iteration 0: log-likelihood %.10g at the start", loglik)
  } else {
    sprintf("iteration %d: log-likelihood %.10g, step %g", iter, loglik, step)
  }
  cli::cli_alert_info("{line}")
}
