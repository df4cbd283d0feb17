#!/usr/bin/env bash
# Fuzzes the Arrow reader, the chunk driver and the evaluation state behind
# the modelling API (fuzz/fuzz_stream.cpp) with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer for FUZZ_SECONDS (default
# 300). Starts from the seed corpus in fuzz/corpus and
# keeps what it learns in a scratch corpus outside the repository. Prints the
# executions, the coverage and the findings; exits non-zero on a finding.
#
#   FUZZ_SECONDS  run time in seconds (default 300)
#   FUZZ_JOBS     parallel fuzzing processes (default: a quarter of the cores)
#   FUZZ_WORK     scratch directory (default: a fresh temporary one)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${FUZZ_SECONDS:-300}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$(( cores / 4 > 0 ? cores / 4 : 1 ))}
work=${FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/mirrowfen-fuzz.XXXXXX")}
mkdir -p "$work/corpus" "$work/findings" "$work/logs"

find_clang() {
  for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" > /dev/null 2>&1; then echo "$c"; return 0; fi
  done
  return 1
}

# libFuzzer ships with clang's runtime libraries; on Debian bookworm they come
# in libclang-rt-14-dev, older releases bundle them with the clang package.
links_fuzzer() {
  local cxx=$1
  printf '#include <cstdint>\n#include <cstddef>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n' \
    > "$work/probe.cpp"
  "$cxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" > /dev/null 2>&1
}

cxx=$(find_clang || true)
if [ -z "$cxx" ] || ! links_fuzzer "$cxx"; then
  echo "installing clang and its libFuzzer runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang > /dev/null
  cxx=$(find_clang)
  if ! links_fuzzer "$cxx"; then
    version=$("$cxx" -dumpversion | cut -d. -f1)
    apt-get install -y -qq "libclang-rt-${version}-dev" > /dev/null
    links_fuzzer "$cxx"
  fi
fi

binary="$work/fuzz_stream"
echo "building $binary with $("$cxx" --version | head -n 1)"
"$cxx" -std=c++17 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  fuzz/fuzz_stream.cpp -o "$binary"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The seed corpus first, as a regression run of every case kept there.
echo "replaying $(ls fuzz/corpus | wc -l) seed inputs"
"$binary" -runs=0 -artifact_prefix="$work/findings/" fuzz/corpus > "$work/logs/replay.log" 2>&1 || {
  cat "$work/logs/replay.log"
  echo "FINDING: a seed input fails" >&2
  exit 1
}

echo "fuzzing for ${seconds}s with $jobs job(s); logs in $work/logs"
status=0
(cd "$work/logs" && "$binary" "$work/corpus" "$root/fuzz/corpus" \
  -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/findings/" \
  -jobs="$jobs" -workers="$jobs" > "$work/logs/main.log" 2>&1) || status=$?

# libFuzzer's jobs write fuzz-N.log; a single job writes to main.log only.
logs=$(ls "$work"/logs/fuzz-*.log 2>/dev/null || echo "$work/logs/main.log")
execs=0
for log in $logs; do
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  execs=$(( execs + ${n:-0} ))
done
coverage=$(cat $logs | grep -o 'cov: [0-9]* ft: [0-9]*' | sort -t' ' -k2,2n | tail -n 1 || true)
findings=$(ls "$work/findings" | wc -l)
echo "executions: $execs"
echo "coverage: ${coverage:-unknown} (edges, features; the largest of any job)"
echo "corpus: $(ls "$work/corpus" | wc -l) inputs in $work/corpus"
echo "findings: $findings"
if [ "$findings" -gt 0 ] || [ "$status" -ne 0 ]; then
  for f in "$work"/findings/*; do [ -e "$f" ] && echo "  $f"; done
  grep -h -B 2 -A 30 -E 'ERROR: (AddressSanitizer|libFuzzer)|runtime error|fuzz_stream: ' $logs \
    | head -n 80 || true
  echo "FINDING: fuzzing stopped with status $status" >&2
  exit 1
fi
