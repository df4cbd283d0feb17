#!/usr/bin/env bash
# Installs what the package needs and a fresh machine lacks: Rcpp, nanoarrow, cli and
# generics from CRAN into R's site library (Debian's r-cran-rcpp as a fallback for Rcpp).
# survival and testthat ship with the machine's R; they are installed too if missing.
# The database drivers that the query-source tests use (DBI, RSQLite,
# adbcdrivermanager, adbcsqlite; about 3 minutes to build on 2 cores) are
# installed too, so that those tests run rather than skip; so are mirai
# (with nanonext, compiled: about 20 seconds on 2 cores) and future, the
# engines of the partitioned-fit tests.
set -euo pipefail
missing=$(Rscript -e 'p <- c("Rcpp", "nanoarrow", "survival", "testthat", "generics", "cli", "DBI", "RSQLite", "adbcdrivermanager", "adbcsqlite", "mirai", "future"); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')
if [ -n "$missing" ]; then
  echo "installing R packages: $missing"
  Rscript -e 'args <- strsplit(commandArgs(TRUE), " ")[[1]]
              repos <- getOption("repos"); if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
              install.packages(args, lib = .libPaths()[1], repos = repos, Ncpus = max(1L, parallel::detectCores() %/% 2L))' "$missing" || true
fi
if ! Rscript -e 'quit(status = !requireNamespace("Rcpp", quietly = TRUE))'; then
  echo "Rcpp from CRAN failed; trying Debian's r-cran-rcpp"
  (apt-get update -qq && apt-get install -y -qq r-cran-rcpp) || true
fi
still=$(Rscript -e 'p <- c("Rcpp", "nanoarrow", "survival", "testthat", "generics", "cli", "DBI", "RSQLite", "adbcdrivermanager", "adbcsqlite", "mirai", "future"); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')
if [ -n "$still" ]; then
  echo "could not install: $still" >&2
  exit 1
fi
# The PostgreSQL test needs Debian's server and the adbcpostgresql driver
# (built against libpq, about 2 minutes on 2 cores). Without them that one
# test is skipped, so a failure here is reported but does not stop the build.
if ! Rscript -e 'quit(status = !requireNamespace("adbcpostgresql", quietly = TRUE))'; then
  if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || ! command -v pg_config >/dev/null 2>&1; then
    (apt-get update -qq && apt-get install -y -qq postgresql libpq-dev) ||
      echo "could not install Debian's postgresql and libpq-dev: the PostgreSQL test will be skipped" >&2
  fi
  Rscript -e 'repos <- getOption("repos"); if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
              install.packages("adbcpostgresql", lib = .libPaths()[1], repos = repos)' || true
  Rscript -e 'quit(status = !requireNamespace("adbcpostgresql", quietly = TRUE))' ||
    echo "could not install adbcpostgresql: the PostgreSQL test will be skipped" >&2
fi
# Optional readers and inputs the tests use when present: Parquet files
# (nanoparquet), tibble and data.table inputs, and litedown, which builds
# the vignette. A failure here skips those tests rather than stopping the
# build.
optional=$(Rscript -e 'p <- c("nanoparquet", "tibble", "data.table", "litedown"); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')
if [ -n "$optional" ]; then
  echo "installing optional R packages: $optional"
  Rscript -e 'args <- strsplit(commandArgs(TRUE), " ")[[1]]
              repos <- getOption("repos"); if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) repos <- c(CRAN = "https://cloud.r-project.org")
              install.packages(args, lib = .libPaths()[1], repos = repos, Ncpus = max(1L, parallel::detectCores() %/% 2L))' "$optional" || echo "could not install all of: $optional (their tests will be skipped)"
fi
