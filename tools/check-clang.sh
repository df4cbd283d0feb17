#!/usr/bin/env bash
# The same R CMD check --as-cran as tools/check.sh, with the package compiled
# and linked by clang++ (CRAN builds macOS binaries with clang). The compiler
# reaches R only through a private Makevars file named by R_MAKEVARS_USER, so
# ~/.R/Makevars and normal builds never see it. Installs clang when it is
# missing and the script runs as root.
#
#   CLANGXX  the clang++ command to use (default: the first of clang++,
#            clang++-18 ... clang++-14 found on the PATH)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

find_clang() {
  for c in ${CLANGXX:-} clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
    if command -v "$c" > /dev/null 2>&1; then echo "$c"; return 0; fi
  done
  return 1
}

cxx=$(find_clang || true)
if [ -z "$cxx" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "check-clang: no clang++ found; install clang (e.g. 'sudo apt-get install clang-14')" \
         "or name it with CLANGXX=..." >&2
    exit 1
  fi
  echo "installing clang"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang-14 > /dev/null 2>&1 || apt-get install -y -qq clang > /dev/null
  cxx=$(find_clang || true)
  if [ -z "$cxx" ]; then
    echo "check-clang: clang++ is still missing after apt-get install" >&2
    exit 1
  fi
fi
# The C compiler of the same release, for any C source.
cc=${cxx/clang++/clang}
command -v "$cc" > /dev/null 2>&1 || cc=$cxx
echo "checking with $("$cxx" --version | head -n 1)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The warnings CRAN's clang builds turn on; -pedantic catches GNU extensions
# that g++ accepts silently.
cat > "$work/Makevars" <<MAKEVARS
CC = $cc
CXX = $cxx
CXX11 = $cxx
CXX14 = $cxx
CXX17 = $cxx
CXX20 = $cxx
CFLAGS = -g -O2 -Wall -pedantic
CXXFLAGS = -g -O2 -Wall -pedantic
CXX11FLAGS = -g -O2 -Wall -pedantic
CXX14FLAGS = -g -O2 -Wall -pedantic
CXX17FLAGS = -g -O2 -Wall -pedantic
CXX20FLAGS = -g -O2 -Wall -pedantic
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" bash "$root/tools/check.sh" "$cxx" "$cc"
