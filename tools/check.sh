#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball, in a scratch folder; fails on
# any ERROR or WARNING (NOTEs are printed but allowed).
#
#   tools/check.sh [compiler] [c compiler]
#
# With a compiler named (as tools/check-clang.sh does), also fails unless
# every C++ source file and the shared library were built by that command,
# and every C source file (the vendored nanoarrow) by the C compiler named
# (by default the same command): a Makevars that did not take effect would
# otherwise pass silently with the default compilers.
set -euo pipefail
expected_cxx=${1:-}
expected_cc=${2:-$expected_cxx}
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
# The compile and link lines of the installation the check made.
install_log=mirrowfen.Rcheck/00install.out
builds=$(grep -E ' -c [^ ]+\.(c|cc|cpp) | -shared ' "$install_log" || true)
echo "* compiled and linked by: $(echo "$builds" | awk 'NF {print $1}' | sort -u | tr '\n' ' ')"
if [ -n "$expected_cxx" ]; then
  if [ -z "$builds" ] || echo "$builds" | awk -v cxx="$expected_cxx" -v cc="$expected_cc" \
      'NF { want = ($0 ~ / -c [^ ]+\.c /) ? cc : cxx; if ($1 != want) bad = 1 } END {exit !bad}'; then
    cat "$install_log"
    echo "R CMD check failed: the package was not built by $expected_cxx (and $expected_cc for C) alone" >&2
    exit 1
  fi
fi
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' check.log; then
  echo "R CMD check failed" >&2
  exit 1
fi
