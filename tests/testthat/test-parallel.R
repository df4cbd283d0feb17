# One local cluster of two workers serves every test of this file; it is
# stopped when the block ends, whatever happened inside. The workers load
# mirrowfen from the library they inherit through R_LIBS. Sockets without
# Nagle's delay keep the many small exchanges of these fits fast.
local({
  old <- options(socketOptions = "no-delay")
  cl <- tryCatch(
    parallel::makeCluster(2L, rscript_args = c(
      "-e", shQuote("options(socketOptions = 'no-delay')"))),
    error = function(e) NULL)
  options(old)
  on.exit(if (!is.null(cl)) {
    for (i in seq_along(cl)) {
      try(parallel::stopCluster(cl[i]), silent = TRUE)
      try(close(cl[[i]]$con), silent = TRUE)
    }
  })
  dir <- tempfile("mirrowfen-parallel-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)

  # Runs on the workers; the global environment keeps the test's objects out
  # of what is sent.
  worker_state <- function() {
    list(pid = Sys.getpid(),
         held = ls(asNamespace("mirrowfen")$cluster_store))
  }
  environment(worker_state) <- globalenv()
  expect_idle_workers <- function(nodes = seq_along(cl)) {
    for (state in parallel::clusterCall(cl[nodes], worker_state)) {
      expect_identical(state$held, character(0))
    }
  }

  rows <- na.omit(lung_rows())
  # Three distinct times: with 7 partitions some are empty.
  few_times <- data.frame(time = rep(c(3, 2, 1), c(9L, 7L, 8L)),
                          status = rep(c(1L, 0L, 1L, 1L), 6L),
                          x1 = sin(1:24), x2 = cos(1:24 / 3))

  file_times <- function(file) {
    nanoarrow::convert_array_stream(nanoarrow::read_nanoarrow(file))$time
  }

  expect_same_fit <- function(fit, ref) expect_same_stream_fit(fit, ref, same_iter = TRUE)

  test_that("clustered fits equal the sequential ones for 1, 2, 3 and 7 partitions", {
    skip_if(is.null(cl), "cannot start a local cluster")
    cases <- list(
      list(data = rows, formula = Surv(time, status) ~ age + sex + ph.ecog + wt.loss,
           covariates = c("age", "sex", "ph.ecog", "wt.loss"), strata = NULL),
      list(data = rows, formula = Surv(time, status) ~ age + ph.ecog + strata(sex),
           covariates = c("age", "ph.ecog"), strata = "sex"),
      list(data = few_times, formula = Surv(time, status) ~ x1 + x2,
           covariates = c("x1", "x2"), strata = NULL)
    )
    for (case in cases) {
      ref <- cox_fit(case$formula, data = case$data)
      for (k in c(1L, 2L, 3L, 7L)) {
        path <- file.path(dir, sprintf("%s-%d.arrows", paste(case$covariates,
                                                            collapse = "-"), k))
        parts <- cox_write_arrow(case$data, path, "time", "status",
                                 covariates = case$covariates,
                                 strata = case$strata, partitions = k,
                                 batch_rows = 50)
        stratum_parts <- if (is.null(case$strata)) list(parts) else parts
        for (one in stratum_parts) {
          expect_length(one, k)
          times <- lapply(one, file_times)
          times <- times[lengths(times) > 0]
          expect_false(is.unsorted(rev(unlist(times))))
          for (q in seq_along(times)[-1L]) {
            expect_gt(min(times[[q - 1L]]), max(times[[q]]))
          }
        }
        sequential <- if (is.null(case$strata)) unlist(parts) else
          lapply(parts, unlist)
        stream_ref <- cox_fit_stream(sequential, progress = FALSE)
        clustered <- cox_fit_stream(parts, cluster = cl, progress = FALSE)
        expect_same_fit(clustered, stream_ref)
        expect_same_fit(clustered, ref)
        expect_equal(clustered$strata, stream_ref$strata)
        in_memory <- cox_fit(case$formula, data = case$data, cluster = cl,
                             partitions = k)
        expect_same_fit(in_memory, ref)
        expect_equal(in_memory$linear.predictors, ref$linear.predictors,
                     tolerance = 1e-10)
      }
    }
    # A partition of several files, cut inside a tie group, and one partition
    # per worker by default.
    sorted <- rows[order(rows$time, decreasing = TRUE), c("time", "status", "age")]
    tied <- which(diff(sorted$time) == 0)
    inside <- tied[10]
    between <- tied[tied > inside + 5][1] + 1L
    between <- between + which(diff(sorted$time[between:nrow(sorted)]) != 0)[1]
    files <- file.path(dir, paste0("piece", 1:3, ".arrows"))
    nanoarrow::write_nanoarrow(sorted[1:inside, ], files[1])
    nanoarrow::write_nanoarrow(sorted[(inside + 1L):(between - 1L), ], files[2])
    nanoarrow::write_nanoarrow(sorted[between:nrow(sorted), ], files[3])
    expect_same_fit(cox_fit_stream(list(files[1:2], files[3]), cluster = cl,
                                   progress = FALSE),
                    cox_fit(Surv(time, status) ~ age, data = sorted))
    expect_same_fit(cox_fit(Surv(time, status) ~ age, data = sorted, cluster = cl),
                    cox_fit(Surv(time, status) ~ age, data = sorted))
    expect_idle_workers()
  })

  test_that("evaluators made in a loop keep their own cluster and data", {
    skip_if(is.null(cl), "cannot start a local cluster")
    ns <- asNamespace("mirrowfen")
    beta <- c(0.01, -0.3)
    sets <- list(lung = list(data = rows, covariates = c("age", "sex")),
                 few = list(data = few_times, covariates = c("x1", "x2")))
    sessions <- list()
    evaluators <- list()
    sequential <- list()
    for (i in seq_along(sets)) {
      parts <- cox_write_arrow(sets[[i]]$data, file.path(dir, sprintf("loop%d.arrows", i)),
                               "time", "status", covariates = sets[[i]]$covariates,
                               partitions = 2)
      specs <- lapply(seq_along(parts), function(q) {
        list(stratum = 1L, label = sprintf("partition %d", q), paths = parts[[q]])
      })
      sessions[[i]] <- ns$cluster_open(cl[i], specs, 50L)
      evaluators[[i]] <- ns$cluster_eval(sessions[[i]], 2L,
                                         center = ns$cluster_census(sessions[[i]])$means)
      strata <- ns$cox_sources(unlist(parts), 50L)
      sequential[[i]] <- ns$cox_stream_eval(strata, ns$cox_sources_census(strata))
    }
    on.exit(for (session in sessions) ns$cluster_close(session), add = TRUE)
    for (i in seq_along(sets)) {
      expect_equal(evaluators[[i]](beta), sequential[[i]](beta), tolerance = 1e-12)
    }
    expect_false(isTRUE(all.equal(sequential[[1]](beta), sequential[[2]](beta))))
  })

  test_that("clustered fits refuse bad partitions, naming them, and leave the workers idle", {
    skip_if(is.null(cl), "cannot start a local cluster")
    parts <- cox_write_arrow(rows, file.path(dir, "lung.arrows"), "time",
                             "status", covariates = c("age", "sex"),
                             partitions = 3)
    other <- cox_write_arrow(rows, file.path(dir, "other.arrows"), "time",
                             "status", covariates = c("age", "wt.loss"),
                             partitions = 3)
    sorted <- rows[order(rows$time, decreasing = TRUE), c("time", "status", "age", "sex")]
    cut <- which(diff(sorted$time) == 0)[5]
    split_tie <- file.path(dir, c("head.arrows", "tail.arrows"))
    nanoarrow::write_nanoarrow(sorted[1:cut, ], split_tie[1])
    nanoarrow::write_nanoarrow(sorted[-(1:cut), ], split_tie[2])
    junk <- file.path(dir, "junk.arrows")
    writeLines("not an Arrow stream", junk)
    missing_file <- file.path(dir, "none.arrows")
    tie_time <- format(sorted$time[cut], digits = 15)
    # Start-stop rows, each file with its companion of all its rows sorted by
    # start: the first one's holds starts below the second one's times.
    start_stop <- lapply(1:2, function(k) {
      half <- rows[(rows$time > 300) == (k == 1), ]
      cox_write_arrow(half, file.path(dir, sprintf("ss%d.arrows", k)), "time", "status",
                      covariates = c("age", "sex"), start = half$time / 2)
    })

    refusals <- list(
      list(quote(cox_fit_stream(list(parts[[1]], missing_file), cluster = cl)),
           paste0("partition 2 on worker 2: file not found: ", missing_file)),
      list(quote(cox_fit_stream(list(parts[[1]], parts[[2]], junk), cluster = cl)),
           "partition 3 on worker 1: "),
      list(quote(cox_fit_stream(as.list(split_tie), cluster = cl)),
           sprintf("partition 1 ends at time %s and partition 2 starts at the same time: partitions must not split a tie group (cox_write_arrow(partitions = ) writes them so)",
                   tie_time)),
      list(quote(cox_fit_stream(list(a = parts, b = parts[c(1, 3, 2)]), cluster = cl)),
           sprintf("partition 2 of stratum `b` ends at time %s, below the first time %s of partition 3 of stratum `b`: partitions must come in decreasing time order",
                   format(min(file_times(parts[[3]])), digits = 15),
                   format(max(file_times(parts[[2]])), digits = 15))),
      list(quote(cox_fit_stream(list(parts[[1]], c(parts[[3]], parts[[2]])), cluster = cl)),
           paste0("partition 2 on worker 2: file ", normalizePath(parts[[2]]),
                  ", row 1: time ")),
      list(quote(cox_fit_stream(c(parts[1:2], other[3]), cluster = cl)),
           "every partition must have the same covariates; partition 1 has age, sex, partition 3 has age, wt.loss"),
      list(quote(cox_fit_stream(start_stop, cluster = cl)),
           sprintf("partition 1: its companion holds a row with start time %s, outside the partition's range of times (%s, Inf]",
                   format(min(rows$time[rows$time > 300]) / 2, digits = 15),
                   format(max(rows$time[rows$time <= 300]), digits = 15))),
      list(quote(cox_fit_stream(rows, cluster = cl)),
           "with `cluster`, `source` must be a list of partitions, each a character vector of Arrow IPC stream files (paths valid on the workers), or a named list of such lists, one per stratum"),
      list(quote(cox_fit_stream(parts, cluster = 2)),
           "`cluster` must be a cluster made by parallel::makeCluster()"),
      list(quote(cox_fit(Surv(time, status) ~ age, data = rows, partitions = 2)),
           "`partitions` needs a `cluster`"),
      list(quote(cox_fit(Surv(time, status) ~ age, data = rows, cluster = cl,
                         partitions = 0)),
           "`partitions` must be a single positive whole number"),
      list(quote(cox_write_arrow(rows, file.path(dir, "x.arrows"), "time",
                                 "status", partitions = 1.5)),
           "`partitions` must be a single positive whole number")
    )
    for (refusal in refusals) {
      expect_error(eval(refusal[[1]]), refusal[[2]], fixed = TRUE)
      expect_idle_workers()
    }

    # A partition that vanishes between two iterations: the fit stops at the
    # next evaluation, and every worker has answered and forgotten the fit.
    doomed <- file.path(dir, "doomed.arrows")
    file.copy(parts[[2]], doomed)
    expect_error(
      withCallingHandlers(
        cox_fit_stream(list(parts[[1]], doomed, parts[[3]]), cluster = cl,
                       progress = TRUE),
        message = function(m) {
          unlink(doomed)
          invokeRestart("muffleMessage")
        }),
      "partition 2 on worker 2: ", fixed = TRUE)
    expect_idle_workers()
    expect_same_fit(cox_fit_stream(parts, cluster = cl, progress = FALSE),
                    cox_fit(Surv(time, status) ~ age + sex, data = rows))
  })

  lung_parts <- function(name, k) {
    cox_write_arrow(rows, file.path(dir, name), "time", "status",
                    covariates = c("age", "sex"), partitions = k)
  }
  lung_ref <- cox_fit(Surv(time, status) ~ age + sex, data = rows)

  test_that("a call that reaches another process than the one holding its partitions fails", {
    skip_if(is.null(cl), "cannot start a local cluster")
    ns <- asNamespace("mirrowfen")
    parts <- lung_parts("routed.arrows", 2)
    specs <- lapply(seq_along(parts), function(q) {
      list(stratum = 1L, label = sprintf("partition %d", q), paths = parts[[q]])
    })
    beta <- c(0.01, -0.3)
    strata <- ns$cox_sources(unlist(parts), 50L)
    expected <- ns$cox_stream_eval(strata, ns$cox_sources_census(strata))(beta)
    session <- ns$cluster_open(cl, specs, 50L)
    on.exit(ns$cluster_close(session), add = TRUE)
    evaluate <- ns$cluster_eval(session, 2L, center = ns$cluster_census(session)$means)
    expect_equal(evaluate(beta), expected, tolerance = 1e-12)
    # The nodes swapped behind the fit's back, as a cluster whose calls are
    # not pinned to one process (mirai's) may do from one call to the next.
    session$cluster <- cl[2:1]
    expect_error(evaluate(beta),
                 "worker 1 (partition 1) failed: this worker process holds partition 2 of the fit, not partition 1",
                 fixed = TRUE)
    session$cluster <- cl
    expect_equal(evaluate(beta), expected, tolerance = 1e-12)
  })

  test_that("partitions kept between the rounds give the bits of partitions read twice", {
    skip_if(is.null(cl), "cannot start a local cluster")
    ns <- asNamespace("mirrowfen")
    # Few distinct times, so that every cut between partitions lies beside a
    # large tie group; covariates far from zero and of large spread, so that
    # the shifts of the partitions differ widely.
    set.seed(5)
    n <- 720
    hostile <- data.frame(time = rep(seq(120, 10, by = -10), each = n / 12),
                          status = rbinom(n, 1, 0.6), x1 = 1e5 + rnorm(n),
                          x2 = 400 * rnorm(n), x3 = rbinom(n, 1, 0.5),
                          w = runif(n, 0.2, 3), s = rep(c("a", "b"), n / 2))
    beta <- c(0.8, 0.05, -0.5)
    cases <- list(
      list(ties = "efron", weights = NULL, strata = NULL),
      list(ties = "breslow", weights = "w", strata = NULL),
      list(ties = "efron", weights = "w", strata = "s")
    )
    for (case in cases) {
      parts <- cox_write_arrow(hostile, file.path(dir, "hostile.arrows"), "time", "status",
                               covariates = c("x1", "x2", "x3"), weights = case$weights,
                               strata = case$strata, partitions = 5)
      stratum_parts <- if (is.null(case$strata)) list(parts) else parts
      specs <- list()
      for (s in seq_along(stratum_parts)) {
        for (q in seq_along(stratum_parts[[s]])) {
          specs[[length(specs) + 1L]] <- list(stratum = s, paths = stratum_parts[[s]][[q]],
                                              label = sprintf("partition %d of %d", q, s))
        }
      }
      sequential <- lapply(stratum_parts, unlist)
      if (is.null(case$strata)) sequential <- sequential[[1L]]
      strata <- ns$cox_sources(sequential, 65536L)
      census <- ns$cox_sources_census(strata, case$ties)
      expected <- ns$cox_stream_eval(strata, census)(beta)
      session <- ns$cluster_open(cl, specs, 65536L)
      # Read in order (the rule's choice for these few times) or over windows
      # of 50 rows in parts of 7 rows, on 1, 2 and 8 threads per worker: the
      # same bits within each, kept or read twice.
      for (in_order in c(TRUE, FALSE)) {
        # What the largest partition keeps: the sums at its tie groups in
        # order, its rows (p + 2 doubles a row, one more with weights) over
        # windows. Each worker keeps one, and reads its others twice.
        one <- 8 * max(vapply(session$reports, function(r) {
          if (in_order) {
            ns$cox_replay_doubles_cpp(3L, r$event_times, r$tied_times,
                                      case$ties == "breslow")
          } else {
            (3 + 2 + !is.null(case$weights)) * r$n
          }
        }, double(1)))
        results <- list()
        passes <- c()
        for (memory in c(256 * 2^20, one, 0)) {
          for (threads in c(1L, 2L, 8L)) {
            session$threads[] <- threads
            evaluate <- ns$cluster_eval(session, 3L, center = census$means,
                                        columns = census$columns, model = census$model,
                                        weight_total = census$weight_total, memory = memory,
                                        window_rows = 50L, part_rows = 7L,
                                        in_order = in_order)
            result <- evaluate(beta)
            if (threads == 1L) {
              results[[length(results) + 1L]] <- result
              passes <- c(passes, session$passes)
            } else {
              expect_identical(result, results[[length(results)]],
                               info = sprintf("%d threads, memory %.0f", threads, memory))
            }
          }
        }
        expect_identical(results[[1]], results[[3]])
        expect_identical(results[[2]], results[[3]])
        # Linear predictors spread over +-60 make the information a difference
        # of large sums: the sequential pass and coxph() differ by 1e-11 too.
        expect_equal(results[[1]], expected, tolerance = 1e-10)
        # Each partition once; more when some are read twice; every one but
        # the first and last of a stratum twice.
        k <- length(specs)
        strata_count <- length(stratum_parts)
        expect_equal(passes[1], k)
        expect_gt(passes[2], passes[1])
        expect_lt(passes[2], passes[3])
        expect_equal(passes[3], 2 * k - 2 * strata_count)
      }
      ns$cluster_close(session)

      fit <- function(memory) {
        cox_fit_stream(parts, cluster = cl, ties = case$ties, progress = FALSE,
                       control = cox_control(worker_memory = memory))
      }
      kept <- fit(256 * 2^20)
      expect_identical(kept$coefficients, fit(0)$coefficients)
      expect_same_fit(kept, cox_fit_stream(sequential, ties = case$ties, progress = FALSE))
    }
    # A recording that outgrows its budget keeps nothing, and says so, in
    # order or over windows (whose rows it keeps as they are computed).
    state_parts <- ns$cox_file_source(parts[[1]][[2]])
    for (windowed in c(FALSE, TRUE)) {
      seen <- ns$partition_job(state_parts, beta, list(
        record = 10, totals = TRUE, center = census$means, columns = census$columns,
        model = census$model, windowed = windowed, threads = 2L, window_rows = 20L))
      expect_true(seen$replay$overflow, info = windowed)
      expect_null(seen$recording)
    }
    expect_idle_workers()
  })

  test_that("large tie groups, closed at once in round two, give the in-memory fit", {
    skip_if(is.null(cl), "cannot start a local cluster")
    # Six times of 150 rows: every row of the last one an event (its steps'
    # denominators fall to 1/150 of the risk set), nearly every row of the
    # one before; covariates far from zero.
    set.seed(11)
    n <- 900
    heavy <- data.frame(time = rep(6:1, each = n / 6),
                        status = c(rbinom(4 * n / 6, 1, 0.5), rep(c(1L, 0L), c(146, 4)),
                                   rep(1L, n / 6)),
                        x1 = 50 + rnorm(n), x2 = rnorm(n, sd = 3), x3 = rbinom(n, 1, 0.4),
                        w = runif(n, 0.3, 2))
    formula <- Surv(time, status) ~ x1 + x2 + x3
    for (weighted in c(FALSE, TRUE)) {
      memory <- if (weighted) cox_fit(formula, heavy, weights = w) else cox_fit(formula, heavy)
      for (k in c(2L, 3L)) {
        shipped <- if (weighted) {
          cox_fit(formula, heavy, weights = w, cluster = cl, partitions = k)
        } else {
          cox_fit(formula, heavy, cluster = cl, partitions = k)
        }
        info <- sprintf("weighted %s, %d partitions", weighted, k)
        expect_equal(coef(shipped), coef(memory), tolerance = 1e-12, info = info)
        expect_equal(shipped$loglik, memory$loglik, tolerance = 1e-12, info = info)
        expect_equal(shipped$var, memory$var, tolerance = 1e-12, info = info)
      }
    }
    expect_idle_workers()
  })

  test_that("a cluster that lists one worker twice is refused, naming the positions", {
    skip_if(is.null(cl), "cannot start a local cluster")
    parts <- lung_parts("twice.arrows", 3)
    worker_seed <- function() get0(".Random.seed", envir = globalenv())
    environment(worker_seed) <- globalenv()
    parallel::clusterSetRNGStream(cl, 7L)
    worker_seeds <- parallel::clusterCall(cl, worker_seed)
    set.seed(42)
    seed <- .Random.seed
    refusals <- list(
      list(quote(cox_fit(Surv(time, status) ~ age + sex, data = rows,
                         cluster = cl[c(1, 1)])), "1 and 2"),
      list(quote(cox_fit_stream(parts, cluster = cl[c(1, 2, 1)])), "1 and 3"))
    for (refusal in refusals) {
      expect_error(eval(refusal[[1]]), sprintf(
        "`cluster` lists the same worker process at positions %s: give each worker once",
        refusal[[2]]), fixed = TRUE)
      expect_idle_workers()
    }
    expect_same_fit(cox_fit_stream(parts, cluster = cl, progress = FALSE), lung_ref)
    expect_identical(.Random.seed, seed)
    expect_identical(parallel::clusterCall(cl, worker_seed), worker_seeds)
  })

  test_that("interrupts during clustered fits leave the cluster answering the next fit", {
    skip_if(is.null(cl), "cannot start a local cluster")
    skip_on_os("windows")
    parts <- lung_parts("interrupted.arrows", 3)
    done <- file.path(dir, "interrupts-sent")
    # Another process sends a burst of interrupts to this one while it runs
    # fit after fit; each interrupt lands wherever the fit happens to be.
    sender <- sprintf(
      "for (i in 1:40) { Sys.sleep(0.02); tools::pskill(%d, tools::SIGINT) }; file.create('%s')",
      Sys.getpid(), done)
    system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(sender)),
            wait = FALSE)
    hits <- 0L
    failures <- character(0)
    fits <- list()
    started <- Sys.time()
    # Interrupts that land inside a fit end it; the few that land between
    # two fits are resumed, so that none escapes the test.
    withCallingHandlers(repeat {
      finished <- tryCatch({
        fits[[length(fits) + 1L]] <- cox_fit_stream(parts, cluster = cl,
                                                    progress = FALSE)
        if (file.exists(done)) {
          Sys.sleep(0.5)
          TRUE
        } else {
          FALSE
        }
      }, interrupt = function(i) {
        hits <<- hits + 1L
        FALSE
      }, error = function(e) {
        failures <<- c(failures, conditionMessage(e))
        FALSE
      })
      if (finished || difftime(Sys.time(), started, units = "secs") > 30) break
    }, interrupt = function(i) {
      resume <- findRestart("resume")
      if (!is.null(resume)) invokeRestart(resume)
    })
    expect_true(file.exists(done))
    expect_gt(hits, 0L)
    expect_identical(failures, character(0))
    for (fit in fits) expect_same_fit(fit, lung_ref)
    expect_idle_workers()
    expect_same_fit(cox_fit_stream(parts, cluster = cl, progress = FALSE), lung_ref)
  })

  test_that("when the first worker dies, the fit names it and the worker after it answers the next fit", {
    skip_if(is.null(cl), "cannot start a local cluster")
    pair <- parallel::makeCluster(2L)
    on.exit({
      parallel::stopCluster(pair[2])
      try(close(pair[[1]]$con), silent = TRUE)
    }, add = TRUE)
    parts <- lung_parts("first-dies.arrows", 2)
    pids <- vapply(parallel::clusterCall(pair, worker_state), `[[`, integer(1), "pid")
    tools::pskill(pids[1])
    Sys.sleep(0.2)
    for (i in 1:2) {
      expect_error(cox_fit_stream(parts, cluster = pair, progress = FALSE),
                   "worker 1 (partition 1) failed: ", fixed = TRUE)
    }
    expect_identical(parallel::clusterCall(pair[2], worker_state)[[1]],
                     list(pid = pids[2], held = character(0)))
    expect_same_fit(cox_fit_stream(parts, cluster = pair[2], progress = FALSE),
                    lung_ref)
  })

  test_that("a worker that dies ends the fit naming its partitions; the others stay usable", {
    skip_if(is.null(cl), "cannot start a local cluster")
    parts <- cox_write_arrow(rows, file.path(dir, "dies.arrows"), "time",
                             "status", covariates = c("age", "sex"),
                             partitions = 3)
    pids <- vapply(parallel::clusterCall(cl, worker_state), `[[`, integer(1), "pid")
    tools::pskill(pids[2])
    Sys.sleep(0.2)
    expect_error(cox_fit_stream(parts, cluster = cl, progress = FALSE),
                 "worker 2 (partition 2) failed: ", fixed = TRUE)
    expect_error(cox_fit(Surv(time, status) ~ age, data = rows, cluster = cl),
                 "worker 2 (partition 2) failed: ", fixed = TRUE)
    # The surviving worker answers this call, not a stale one, and holds
    # nothing of the failed fits.
    expect_idle_workers(1L)
    expect_identical(parallel::clusterCall(cl[1], worker_state)[[1]]$pid, pids[1])
    expect_same_fit(cox_fit(Surv(time, status) ~ age, data = rows,
                            cluster = cl[1], partitions = 3),
                    cox_fit(Surv(time, status) ~ age, data = rows))
  })
})
