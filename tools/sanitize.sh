#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a private library and runs the whole testthat suite against it, with the
# sanitizer runtime preloaded into R. The sanitizer flags reach the compiler
# only through a private Makevars file named by R_MAKEVARS_USER, so neither
# ~/.R/Makevars nor the normal build sees them. Fails on any sanitizer report
# from the package's code, and on a failing or unfinished suite.
#
#   SANITIZE_WORK  scratch directory (default: a fresh temporary one)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${SANITIZE_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/mirrowfen-sanitize.XXXXXX")}
mkdir -p "$work/lib" "$work/pkg"
R=${R:-R}

cxx=$("$R" CMD config CXX17 | awk '{print $1}')

# The runtime must come from the compiler that instruments the package.
runtime() { "$cxx" -print-file-name="$1"; }
if [ ! -e "$(runtime libasan.so)" ] || [ ! -e "$(runtime libubsan.so)" ]; then
  echo "installing the sanitizer runtimes"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  major=$("$cxx" -dumpversion | cut -d. -f1)
  apt-get install -y -qq "libasan$( [ "$major" -ge 12 ] && echo 8 || echo 6 )" libubsan1 \
    "libgcc-${major}-dev" > /dev/null
fi
asan=$(readlink -f "$(runtime libasan.so)")
if [ ! -e "$asan" ]; then
  echo "sanitize: no libasan for $cxx" >&2
  exit 1
fi

# A private copy: the build's objects never land in the working tree.
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='src/*.so' \
  --exclude='*.Rcheck' -cf - . | tar -C "$work/pkg" -xf -

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined"
cat > "$work/Makevars" <<EOF
CFLAGS = $flags
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
CXX20FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
EOF

echo "building with $flags"
if ! R_MAKEVARS_USER="$work/Makevars" "$R" CMD INSTALL --preclean --no-multiarch \
    --no-test-load -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "sanitize: the instrumented build failed" >&2
  exit 1
fi
if ! grep -q -- '-fsanitize=address,undefined' "$work/install.log"; then
  cat "$work/install.log"
  echo "sanitize: the build did not use the sanitizer flags" >&2
  exit 1
fi

# R itself is not instrumented: leak checking would report R's own
# allocations, and R's stack checks need ASan to leave the stack in place.
# Reports go to standard error, which the test log keeps.
export ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:detect_stack_use_after_return=0:halt_on_error=1:print_summary=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:print_summary=1"

# The suite runs in the private copy too, so that nothing it writes (snapshot
# files, say) lands in the working tree.
echo "running the test suite with $asan preloaded"
status=0
(cd "$work/pkg" && R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" LD_PRELOAD="$asan" \
  Rscript tools/run-tests.R) > "$work/tests.log" 2>&1 || status=$?
grep -E '^[0-9]+ passed, [0-9]+ failed' "$work/tests.log" || tail -n 25 "$work/tests.log"

# Each report starts with one of these lines; the frames that follow tell
# whether it comes from the package (its functions and its shared library).
markers='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: AddressSanitizer'
own=0
found=0
while IFS=: read -r line _; do
  found=1
  block=$(sed -n "${line},$((line + 40))p" "$work/tests.log")
  echo "---- sanitizer report at line $line of $work/tests.log"
  echo "$block"
  if echo "$block" | grep -q -E 'mirrowfen|efron_|arrow_reader'; then own=1; fi
done < <(grep -n -E "$markers" "$work/tests.log" || true)

if [ "$own" -ne 0 ]; then
  echo "sanitize: sanitizer report from the package's code" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -n 40 "$work/tests.log"
  echo "sanitize: the test suite failed under the sanitizers (status $status)" >&2
  exit 1
fi
if [ "$found" -ne 0 ]; then
  echo "sanitize: the reports above come from outside the package; not counted"
fi
echo "sanitize: clean (log: $work/tests.log)"
