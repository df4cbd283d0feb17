# Partitioned stream fits on the engines users run: mirai daemons and future
# backends, two local workers each, started by the test and stopped when it
# ends. The workers load mirrowfen from the library they inherit.
engines <- list(
  mirai = list(start = function() mirai::daemons(2),
               stop = function() mirai::daemons(0),
               engine = function() cox_engine_mirai()),
  future = list(start = function() future::plan(future::multisession, workers = 2),
                stop = function() future::plan(future::sequential),
                engine = function() cox_engine_future())
)

local({
  dir <- tempfile("mirrowfen-engines-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  set.seed(3)
  n <- 400
  rows <- data.frame(time = round(rexp(n) * 30) + 1, status = rbinom(n, 1, 0.7),
                     age = 60 + 10 * rnorm(n), dose = rnorm(n), w = runif(n, 0.5, 2),
                     site = rep(c("a", "b"), n / 2))
  parts <- cox_write_arrow(rows, file.path(dir, "rows.arrows"), "time", "status",
                           covariates = c("age", "dose"), weights = "w",
                           strata = "site", partitions = 3)
  sequential <- cox_fit_stream(lapply(parts, unlist), progress = FALSE)
  broken <- parts
  broken$b[[2]] <- file.path(dir, "gone.arrows")
  # Start-stop rows: each partition with the companion of the rows whose
  # start lies in its range.
  heart <- survival::heart
  write_heart <- function(name, partitions = NULL) {
    cox_write_arrow(heart, file.path(dir, name), "stop", "event",
                    covariates = c("age", "year", "surgery"), start = "start",
                    partitions = partitions)
  }
  heart_parts <- write_heart("heart.arrows", partitions = 3)
  heart_sequential <- cox_fit_stream(write_heart("heart-one.arrows"), progress = FALSE)

  for (name in names(engines)) {
    test_that(sprintf("fits on %s workers equal the sequential stream fit", name), {
      skip_if_not_installed(name)
      setup <- engines[[name]]
      setup$start()
      on.exit(setup$stop(), add = TRUE)
      fitted <- cox_fit_stream(parts, cluster = setup$engine(), progress = FALSE)
      expect_same_stream_fit(fitted, sequential, same_iter = TRUE)
      expect_equal(fitted$strata, sequential$strata)
      heart_fit <- cox_fit_stream(heart_parts, cluster = setup$engine(), progress = FALSE)
      expect_equal(coef(heart_fit), coef(heart_sequential), tolerance = 1e-9)
      expect_equal(heart_fit$loglik, heart_sequential$loglik, tolerance = 1e-9)
      expect_equal(heart_fit$var, heart_sequential$var, tolerance = 1e-9)
      expect_error(cox_fit_stream(broken, cluster = setup$engine(), progress = FALSE),
                   sprintf("partition 2 of stratum `b`: file not found: %s",
                           file.path(dir, "gone.arrows")), fixed = TRUE)
      # Engines run stream fits over files; fits in memory ship rows to a
      # cluster's workers.
      expect_error(cox_fit(Surv(time, status) ~ age, data = rows, cluster = setup$engine()),
                   "`cluster` is an engine, which runs cox_fit_stream() over partition files",
                   fixed = TRUE)
    })
  }
})
