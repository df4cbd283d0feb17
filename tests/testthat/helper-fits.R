# Fixtures shared by the stream and cluster fit tests.

local_dir <- function(env = parent.frame()) {
  dir <- tempfile("mirrowfen-")
  dir.create(dir)
  do.call(on.exit, list(substitute(unlink(dir, recursive = TRUE), list(dir = dir)),
                        add = TRUE), envir = env)
  dir
}

lung_rows <- function() {
  lung <- survival::lung
  data.frame(time = lung$time, status = as.integer(lung$status == 2),
             age = lung$age, sex = lung$sex, ph.ecog = lung$ph.ecog,
             wt.loss = lung$wt.loss)
}

# Two fits of the same rows by different routes (files, functions, a cluster)
# agree to 1e-10; `same_iter` also asks for the same number of iterations.
expect_same_stream_fit <- function(fit, ref, same_iter = FALSE) {
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(fit$var, ref$var, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  for (test in c("score.test", "wald.test", "lr.test")) {
    expect_equal(fit[[test]], ref[[test]], tolerance = 1e-10)
  }
  if (same_iter) expect_equal(fit$iter, ref$iter)
  expect_equal(fit$n, ref$n)
  expect_equal(fit$nevent, ref$nevent)
  expect_equal(fit$means, ref$means, tolerance = 1e-10)
}
