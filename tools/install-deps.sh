#!/usr/bin/env bash
# Installs what the package needs and a fresh machine lacks: Rcpp, nanoarrow and
# generics from CRAN into R's site library (Debian's r-cran-rcpp as a fallback for Rcpp).
# survival and testthat ship with the machine's R; they are installed too if missing.
# The database drivers that the query-source tests use (DBI, RSQLite,
# adbcdrivermanager, adbcsqlite; about 3 minutes to build on 2 cores) are
# installed too, so that those tests run rather than skip.
set -euo pipefail
missing=$(Rscript -e 'p <- c("Rcpp", "nanoarrow", "survival", "testthat", "generics", "DBI", "RSQLite", "adbcdrivermanager", "adbcsqlite"); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')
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
still=$(Rscript -e 'p <- c("Rcpp", "nanoarrow", "survival", "testthat", "generics", "DBI", "RSQLite", "adbcdrivermanager", "adbcsqlite"); cat(p[!vapply(p, requireNamespace, logical(1), quietly = TRUE)])')
if [ -n "$still" ]; then
  echo "could not install: $still" >&2
  exit 1
fi
