#!/usr/bin/env bash
# Builds the package with the scalar loops that compilers without GCC's
# vector extension get (-DMIRROWFEN_NO_VECTORS, through a private Makevars
# file named by R_MAKEVARS_USER, so no normal build sees it) into a scratch
# library, and runs the whole testthat suite against it.
#
#   SCALAR_WORK  scratch directory (default: a fresh temporary one)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${SCALAR_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/mirrowfen-scalar.XXXXXX")}
mkdir -p "$work/lib" "$work/pkg"
R=${R:-R}

# A private copy: the build's objects never land in the working tree.
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='src/*.so' \
  --exclude='*.Rcheck' -cf - . | tar -C "$work/pkg" -xf -
echo 'CPPFLAGS += -DMIRROWFEN_NO_VECTORS' > "$work/Makevars"

if ! R_MAKEVARS_USER="$work/Makevars" "$R" CMD INSTALL --preclean --no-multiarch \
    -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "test-scalar: the build failed" >&2
  exit 1
fi
if ! grep -q -- '-DMIRROWFEN_NO_VECTORS' "$work/install.log"; then
  cat "$work/install.log"
  echo "test-scalar: the build did not define MIRROWFEN_NO_VECTORS" >&2
  exit 1
fi
(cd "$work/pkg" && R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R) \
  > "$work/tests.log" 2>&1 || {
  tail -n 40 "$work/tests.log"
  echo "test-scalar: the suite failed with the scalar loops (log: $work/tests.log)" >&2
  exit 1
}
tail -n 1 "$work/tests.log"
echo "test-scalar: the suite passes with the scalar loops (log: $work/tests.log)"
