#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball, in a scratch folder; fails on
# any ERROR or WARNING (NOTEs are printed but allowed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The PDF manual is skipped, so no LaTeX is needed; tidy and qpdf are only
# nice to have and their absence gives a NOTE, not a failure.
copy_tree() {
  mkdir -p "$work/src"
  (cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' \
     --exclude='*.Rcheck' --exclude='mirrowfen_*.tar.gz' --exclude=.install.log -cf - .) | (cd "$work/src" && tar -xf -)
}
copy_tree
cd "$work"
R CMD build --no-manual src > build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls mirrowfen_*.tar.gz)
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_FORCE_SUGGESTS_=true
# The timestamp check asks a web service for the time; results do not depend on it.
export _R_CHECK_SYSTEM_CLOCK_=false
status=0
R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1 || status=$?
cat check.log
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' check.log; then
  echo "R CMD check failed" >&2
  exit 1
fi
