# Rows with large tie groups (a few hundred rows over 15 times, so groups
# straddle batches of 1 to 3 rows and outgrow windows of 7 rows), covariates
# far from zero, case weights, offsets and two strata.
stream_thread_rows <- function(n = 400, seed = 23) {
  set.seed(seed)
  data.frame(time = sample.int(15, n, TRUE) + 0, status = rbinom(n, 1, 0.6),
             a = rnorm(n, 1e6, 2), b = rbinom(n, 1, 0.4), c = runif(n, -5, 5),
             w = runif(n, 0.2, 3), off = rnorm(n, 0, 0.5),
             s = sample(c("u", "v"), n, TRUE))
}

test_that("stream evaluations over windows give the same bits for 1, 2, 3 and 8 threads, and cox_fit()'s values", {
  rows <- stream_thread_rows()
  cases <- list(
    list(name = "efron", batch_rows = 1, window = 7, part = 2),
    list(name = "weights and offsets", batch_rows = 2, window = 50, part = 3,
         weights = "w", offset = "off"),
    list(name = "breslow, weights", batch_rows = 3, window = 7, part = 2, weights = "w",
         ties = "breslow"),
    list(name = "strata, offsets", batch_rows = 2, window = 40, part = 5, offset = "off",
         strata = "s"),
    list(name = "strata, weights, breslow", batch_rows = 1, window = 9, part = 1,
         weights = "w", strata = "s", ties = "breslow")
  )
  beta <- c(0.3, -0.5, 0.1)
  for (case in cases) {
    ties <- if (is.null(case$ties)) "efron" else case$ties
    evaluate <- function(threads, window = case$window, part = case$part, at = beta) {
      mirrowfen:::eval_stream_pass(rows, at, batch_rows = case$batch_rows, ties = ties,
                                   time = "time", status = "status",
                                   covariates = c("a", "b", "c"), strata = case$strata,
                                   weights = case$weights, offset = case$offset,
                                   threads = threads, window_rows = window,
                                   part_rows = part)
    }
    by_threads <- lapply(c(1, 2, 3, 8), evaluate)
    for (other in by_threads[-1]) expect_identical(other, by_threads[[1]], info = case$name)
    expect_identical(evaluate(8), by_threads[[1]], info = case$name)
    # The rows in one window and one part: the pass as in memory.
    whole <- evaluate(1, window = 0, part = 0)
    expect_equal(by_threads[[1]], whole, tolerance = 1e-12, info = case$name)

    formula <- stats::reformulate(c("a", "b", "c",
                                    if (!is.null(case$offset)) sprintf("offset(%s)", case$offset),
                                    if (!is.null(case$strata)) sprintf("strata(%s)", case$strata)),
                                  response = quote(survival::Surv(time, status)))
    environment(formula) <- list2env(list(strata = survival::strata), parent = environment())
    weights <- if (!is.null(case$weights)) rows[[case$weights]]
    ref <- survival::coxph(formula, data = rows, weights = weights, init = beta, ties = ties,
                           robust = FALSE,
                           control = survival::coxph.control(iter.max = 0, timefix = FALSE))
    score_weights <- if (is.null(weights)) 1 else weights
    expect_equal(by_threads[[1]]$loglik, ref$loglik[1], tolerance = 1e-10, info = case$name)
    expect_equal(unname(by_threads[[1]]$score),
                 unname(colSums(score_weights * as.matrix(residuals(ref, type = "score")))),
                 tolerance = 1e-8, info = case$name)
    expect_equal(unname(by_threads[[1]]$information), unname(solve(ref$var)),
                 tolerance = 1e-8, info = case$name)
  }
})

test_that("the first refused row in row order is named, whichever window the threads check first", {
  n <- 3000
  base <- data.frame(time = as.double(rev(seq_len(n))) %/% 3, status = rep(0:1, length.out = n),
                     x = cos(seq_len(n)), k = rep(1:3, length.out = n), w = 1 + (seq_len(n) %% 4))
  # Several faults in later windows: the earliest row is named.
  faults <- list(
    list(function(d) { d$x[2900] <- NaN; d$x[2100] <- Inf; d }, "row 2100: covariate `x` is infinite"),
    list(function(d) { d$status[2999] <- 3L; d$status[1500] <- 2L; d }, "row 1500: status 2 in column `status`"),
    list(function(d) { d$x[2000] <- NaN; d$time[1026] <- d$time[1025] + 0.5; d },
         "row 1026: time 658.5 follows time 658"),
    list(function(d) { d$w[2500] <- -1; d$k[2950] <- NA; d }, "row 2500: case weight -1 in column `w`"),
    list(function(d) { d$time[3000] <- -Inf; d }, "row 3000: the time is infinite"))
  for (census in c(FALSE, TRUE)) {
    for (threads in c(1L, 8L)) {
      for (fault in faults) {
        d <- fault[[1]](base)
        state <- mirrowfen:::cox_state_new(2L, c(0.1, 0.2), double(0), census = census,
                                           model = mirrowfen:::stream_model(weights = TRUE),
                                           threads = threads, window_rows = 97L, part_rows = 7L)
        # Batches of 250 rows, so that faults lie past the first batch and window.
        stream <- nanoarrow::basic_array_stream(lapply(split(d, (seq_len(n) - 1L) %/% 250L),
                                                       nanoarrow::as_nanoarrow_array))
        expect_error(mirrowfen:::cox_state_feed(state, stream, "`source`"),
                     paste0("`source`, ", fault[[2]]), fixed = TRUE,
                     info = sprintf("threads %d, census %s", threads, census))
      }
    }
  }
})

test_that("rows read as several streams give the bits of one stream, tie groups straddling streams and windows", {
  set.seed(31)
  many_times <- data.frame(time = sort(sample.int(40, 600, TRUE) + 0, decreasing = TRUE),
                           status = rbinom(600, 1, 0.5), a = rnorm(600), b = rnorm(600))
  # A tie group of 70,000 rows over two streams, which fills a window.
  n <- 70010
  one_time <- data.frame(time = c(rep(9, 5), rep(5, 70000), rep(3, 5)),
                         status = rbinom(n, 1, 0.5), a = rnorm(n), b = rnorm(n))
  cases <- list(
    # Streams cut inside tie groups, shorter than a window.
    list(rows = many_times, cuts = c(0, 5, 17, 18, 70, 71, 300, 600), window = 23L),
    list(rows = one_time, cuts = c(0, 40005, n), window = 60000L))
  for (case in cases) {
    cuts <- case$cuts
    streams <- lapply(seq_len(length(cuts) - 1L),
                      function(k) case$rows[(cuts[k] + 1):cuts[k + 1], ])
    feed <- function(pieces, threads, census = FALSE) {
      state <- mirrowfen:::cox_state_new(2L, c(0.2, -0.1), double(0), census = census,
                                         threads = threads, window_rows = case$window,
                                         part_rows = 5L)
      for (piece in pieces) {
        mirrowfen:::cox_state_feed(state, nanoarrow::as_nanoarrow_array_stream(piece),
                                   "`source`")
      }
      mirrowfen:::cox_state_finish(state)[c("loglik", "score", "information", "rows", "hash",
                                            "sums")]
    }
    whole <- feed(list(case$rows), 1L)
    for (threads in c(1L, 3L, 8L)) {
      expect_identical(feed(streams, threads), whole, info = threads)
      expect_identical(feed(streams, threads, census = TRUE)[c("rows", "hash", "sums")],
                       whole[c("rows", "hash", "sums")], info = threads)
    }
  }
})

test_that("a value changed in a late window is seen on the next pass, and passes agree with the census, on 1 and 8 threads", {
  n <- 4000
  set.seed(12)
  rows <- data.frame(time = sort(sample.int(300, n, TRUE) + 0, decreasing = TRUE),
                     status = rbinom(n, 1, 0.5), a = rnorm(n), b = rnorm(n))
  changes <- list(function(d) { d$a[3990] <- d$a[3990] + 1e-9; d },
                  function(d) { d$b[c(3000, 3001)] <- d$b[c(3001, 3000)]; d },
                  function(d) d[-3995, ])
  pass <- function(data, threads, census) {
    state <- mirrowfen:::cox_state_new(2L, c(0.2, -0.1), double(0), census = census,
                                       threads = threads, window_rows = 211L, part_rows = 13L)
    stream <- nanoarrow::basic_array_stream(lapply(split(data, (seq_len(nrow(data)) - 1L) %/% 333L),
                                                   nanoarrow::as_nanoarrow_array))
    mirrowfen:::cox_state_feed(state, stream, "`source`")
    mirrowfen:::cox_state_finish(state)[c("rows", "events", "hash", "sums")]
  }
  census <- pass(rows, 1L, TRUE)
  for (threads in c(1L, 8L)) {
    expect_identical(pass(rows, threads, FALSE), census, info = threads)
    expect_identical(pass(rows, threads, TRUE), census, info = threads)
    for (change in changes) {
      expect_false(identical(pass(change(rows), threads, FALSE)$hash, census$hash),
                   info = threads)
    }
  }
})

test_that("windows of many check blocks, read in batches that straddle them, give the same bits after passes of other sizes", {
  set.seed(5)
  n <- 90000
  rows <- data.frame(time = sort(sample.int(2000, n, TRUE) + 0, decreasing = TRUE),
                     status = rbinom(n, 1, 0.5), a = rnorm(n, 50, 3), b = rnorm(n),
                     c = runif(n))
  # Batches of 7,000 rows: one thread checks each as it is read, a piece
  # that starts inside a block of the check and ends in another.
  pass <- function(data, covariates, threads, window, census = FALSE) {
    p <- length(covariates)
    state <- mirrowfen:::cox_state_new(p, seq(0.1, by = -0.05, length.out = p), double(0),
                                       census = census, threads = threads,
                                       window_rows = window)
    d <- data[c("time", "status", covariates)]
    stream <- nanoarrow::basic_array_stream(lapply(split(d, (seq_len(nrow(d)) - 1L) %/% 7000L),
                                                   nanoarrow::as_nanoarrow_array))
    mirrowfen:::cox_state_feed(state, stream, "`source`")
    mirrowfen:::cox_state_finish(state)[c("loglik", "score", "information", "rows", "hash",
                                          "sums")]
  }
  abc <- c("a", "b", "c")
  first <- pass(rows, abc, 1L, 40000)
  expect_equal(first, pass(rows, abc, 1L, n + 1), tolerance = 1e-12)
  census <- pass(rows, abc, 1L, 40000, census = TRUE)
  expect_identical(census[c("rows", "hash", "sums")], first[c("rows", "hash", "sums")])
  # Passes of other sizes in between leave the memory of their windows to
  # the next ones.
  for (threads in c(8L, 1L, 3L)) {
    invisible(pass(rows, "a", threads, 3000))
    expect_identical(pass(rows, abc, threads, 40000), first, info = threads)
  }
  faulty <- rows
  faulty$b[c(61000, 45000)] <- c(NaN, Inf)
  for (threads in c(1L, 8L)) {
    expect_error(pass(faulty, abc, threads, 40000), "row 45000: covariate `b` is infinite",
                 fixed = TRUE, info = threads)
  }
})

test_that("cox_fit_stream() gives the same fit for every number of threads, and cox_fit()'s", {
  set.seed(8)
  n <- 60000
  rows <- data.frame(time = sample.int(400, n, TRUE) + 0, status = rbinom(n, 1, 0.5),
                     a = rnorm(n, 1e6, 2), b = rbinom(n, 1, 0.3), w = runif(n, 0.5, 2))
  path <- cox_write_arrow(rows, tempfile(fileext = ".arrows"), "time", "status",
                          c("a", "b"), weights = "w", batch_rows = 997)
  on.exit(unlink(path))
  fits <- lapply(c(1, 2, 3, 8), function(threads) {
    cox_fit_stream(path, robust = FALSE, progress = FALSE,
                   control = cox_control(threads = threads))
  })
  for (fit in fits[-1]) {
    expect_identical(fit$coefficients, fits[[1]]$coefficients)
    expect_identical(fit$var, fits[[1]]$var)
    expect_identical(fit$loglik, fits[[1]]$loglik)
  }
  ref <- cox_fit(survival::Surv(time, status) ~ a + b, rows, weights = w, robust = FALSE)
  expect_equal(fits[[1]]$coefficients, ref$coefficients, tolerance = 1e-12)
  expect_equal(fits[[1]]$loglik, ref$loglik, tolerance = 1e-12)
  expect_equal(fits[[1]]$var, ref$var, tolerance = 1e-12)
})

test_that("a process forked after a threaded fit fits on threads of its own, with the same bits", {
  skip_on_os("windows")
  set.seed(9)
  n <- 40000
  rows <- data.frame(time = sample.int(300, n, TRUE) + 0, status = rbinom(n, 1, 0.5),
                     a = rnorm(n, 1e6, 2), b = rnorm(n))
  path <- cox_write_arrow(rows, tempfile(fileext = ".arrows"), "time", "status",
                          c("a", "b"), batch_rows = 997)
  on.exit(unlink(path))
  fit_here <- function() {
    cox_fit_stream(path, robust = FALSE, progress = FALSE,
                   control = cox_control(threads = 4))$coefficients
  }
  parent <- fit_here()  # the pool now holds threads that a child will not have
  job <- parallel::mcparallel(fit_here())
  child <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(child)) {
    tools::pskill(job$pid)
    parallel::mccollect(job, wait = FALSE)
    fail("the forked fit did not finish within 60 s")
  } else {
    expect_identical(child[[1]], parent)
  }
})

test_that("a clustered fit is the same whatever the threads, and the fit read in a row", {
  rows <- stream_thread_rows(3000, seed = 4)
  # Many distinct times (and some ties), so that the workers run their
  # partitions over windows on their threads.
  rows$time <- sample.int(2000, nrow(rows), TRUE) + 0
  parts <- cox_write_arrow(rows, tempfile(fileext = ".arrows"), "time", "status",
                           c("a", "b", "c"), partitions = 3, batch_rows = 100)
  on.exit(unlink(unlist(parts)))
  cl <- tryCatch(parallel::makeCluster(2L), error = function(e) NULL)
  skip_if(is.null(cl), "no local cluster")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Threads of the session, threads per worker, and partitions kept between
  # the rounds or read twice.
  settings <- list(list(threads = 1), list(threads = 8),
                   list(threads_per_worker = 2, worker_memory = 0),
                   list(threads_per_worker = 8), list(threads_per_worker = 3, worker_memory = 0))
  fits <- lapply(settings, function(setting) {
    cox_fit_stream(parts, cluster = cl, progress = FALSE,
                   control = do.call(cox_control, setting))
  })
  for (fit in fits[-1]) {
    expect_identical(fit$coefficients, fits[[1]]$coefficients)
    expect_identical(fit$var, fits[[1]]$var)
    expect_identical(fit$loglik, fits[[1]]$loglik)
  }
  in_row <- cox_fit_stream(unlist(parts), progress = FALSE,
                           control = cox_control(threads = 3))
  expect_equal(fits[[1]]$coefficients, in_row$coefficients, tolerance = 1e-12)
  expect_equal(fits[[1]]$loglik, in_row$loglik, tolerance = 1e-12)
  in_memory <- cox_fit(survival::Surv(time, status) ~ a + b + c, rows)
  expect_equal(fits[[1]]$coefficients, in_memory$coefficients, tolerance = 1e-12)
  expect_equal(fits[[1]]$var, in_memory$var, tolerance = 1e-12)
})

test_that("the workers of a machine share its threads, unless threads_per_worker says", {
  ns <- asNamespace("mirrowfen")
  here <- Sys.info()[["nodename"]]
  cases <- list(
    list(hosts = rep(here, 2), cores = c(8L, 8L), threads = 8L, each = NULL, want = c(4L, 4L)),
    list(hosts = rep(here, 3), cores = rep(8L, 3), threads = 8L, each = NULL, want = rep(2L, 3)),
    list(hosts = rep(here, 8), cores = rep(8L, 8), threads = 4L, each = NULL, want = rep(1L, 8)),
    list(hosts = c(here, "far-a", "far-a", "far-b"), cores = c(2L, 16L, 16L, 6L),
         threads = 3L, each = NULL, want = c(3L, 8L, 8L, 6L)),
    list(hosts = c(here, "far-a"), cores = c(8L, 16L), threads = 8L, each = 5L,
         want = c(5L, 5L))
  )
  for (case in cases) {
    expect_identical(ns$worker_threads(case$hosts, case$cores, case$threads, case$each),
                     case$want, info = paste(case$hosts, collapse = " "))
  }
  for (bad in list(0, 1.5, NA, "2", c(1, 2))) {
    expect_error(cox_control(threads_per_worker = bad),
                 "`threads_per_worker` must be NULL or a single whole number of at least 1",
                 fixed = TRUE, info = format(bad))
  }
})

test_that("bad `threads` are refused", {
  rows <- stream_thread_rows(50)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2))) {
    expect_error(cox_eval_stream(rows, c(0, 0), time = "time", status = "status",
                                 covariates = c("a", "b"), threads = bad),
                 "`threads` must be a single whole number", info = format(bad))
    expect_error(cox_fit_stream(rows, time = "time", status = "status",
                                covariates = c("a", "b"), progress = FALSE,
                                control = cox_control(threads = bad)),
                 "`threads` must be a single whole number", info = format(bad))
  }
})

test_that("columns whose sums overflow are still read, and their non-finite values refused; -1/0/1 columns are told apart in any window", {
  set.seed(8)
  n <- 20000
  # `big` is finite throughout but its sum overflows after two rows; `late`
  # holds 0 and 1 until a 2 deep in a later window; `tern` holds -1, 0, 1.
  rows <- data.frame(time = sort(sample.int(500, n, TRUE) + 0, decreasing = TRUE),
                     status = rbinom(n, 1, 0.5), big = 1e308 * (1 + runif(n) / 4),
                     late = c(rbinom(15000, 1, 0.5), 2, rbinom(n - 15001, 1, 0.5)),
                     tern = sample(c(-1, 0, 1), n, TRUE), plain = rnorm(n))
  pass <- function(data, threads, census = FALSE) {
    state <- mirrowfen:::cox_state_new(4L, c(0, 0.1, 0.2, 0.3), double(0), census = census,
                                       threads = threads, window_rows = 6000L)
    # Batches of 9,000 rows: windows and the one-thread pieces end inside them.
    stream <- nanoarrow::basic_array_stream(lapply(split(data, (seq_len(n) - 1L) %/% 9000L),
                                                   nanoarrow::as_nanoarrow_array))
    mirrowfen:::cox_state_feed(state, stream, "`source`")
    mirrowfen:::cox_state_finish(state)
  }
  census <- pass(rows, 1L, census = TRUE)
  expect_identical(census$ternary, c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(census$sums[1], Inf)
  expect_identical(census$rows, n)
  first <- pass(rows, 1L)
  for (threads in c(1L, 8L)) {
    expect_identical(pass(rows, threads, census = TRUE)[c("rows", "hash", "sums", "ternary")],
                     census[c("rows", "hash", "sums", "ternary")], info = threads)
    again <- pass(rows, threads)
    expect_identical(again[c("loglik", "score", "information", "hash", "sums", "ternary")],
                     first[c("loglik", "score", "information", "hash", "sums", "ternary")],
                     info = threads)
  }
  faults <- list(list(18000L, Inf, "row 18000: covariate `big` is infinite"),
                 list(12345L, -Inf, "row 12345: covariate `big` is infinite"))
  for (fault in faults) {
    faulty <- rows
    faulty$big[fault[[1]]] <- fault[[2]]
    for (threads in c(1L, 8L)) {
      for (census in c(FALSE, TRUE)) {
        expect_error(pass(faulty, threads, census), paste0("`source`, ", fault[[3]]),
                     fixed = TRUE, info = sprintf("threads %d, census %s", threads, census))
      }
    }
  }
})
