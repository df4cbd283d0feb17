#!/usr/bin/env bash
# Runs every benchmark script under bench/ against the installed package and
# prints their tables. Called by `make bench` after `make install`; the whole
# run stays under 15 minutes on an 8-core machine (bench/parallel.R starts
# its own local clusters; bench/threads.R and the in-memory fits of
# bench/fit.R use the package's threads; the rest runs on one core).
# BENCH_REPS=1 gives a quick smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x /usr/bin/time ]; then
  echo "installing GNU time for the memory benchmark"
  (apt-get update -qq && apt-get install -y -qq time) || echo "could not install GNU time; the memory benchmark will be skipped"
fi

RSCRIPT=${RSCRIPT:-Rscript}
started=$(date +%s)
failed=0
for script in bench/*.R; do
  [ "$(basename "$script")" = "common.R" ] && continue
  echo
  echo "### $script"
  t0=$(date +%s)
  if ! "$RSCRIPT" "$script"; then
    echo "### $script FAILED"
    failed=1
  fi
  echo "### $script took $(( $(date +%s) - t0 )) s"
done
echo
echo "### all benchmarks took $(( $(date +%s) - started )) s"
exit $failed
