#!/usr/bin/env bash
# Fuzzes, with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer,
# three targets for FUZZ_SECONDS (default 300) each: the Arrow reader, the chunk
# driver and the evaluation state behind the modelling API
# (fuzz/fuzz_stream.cpp, seeds in fuzz/corpus), and the native Arrow IPC file
# reader feeding the evaluation state (fuzz/fuzz_file.cpp, seeds in
# fuzz/corpus-file), and the native Parquet column-chunk decoder
# (fuzz/fuzz_parquet.cpp, seeds in fuzz/corpus-parquet). Keeps what it learns in a scratch corpus outside the
# repository. Prints the executions, the coverage and the findings per target;
# exits non-zero on a finding.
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

flags=(-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined)
vendor=src/vendor/nanoarrow
cc=${cxx/clang++/clang}
echo "building the targets with $("$cxx" --version | head -n 1)"
"$cxx" -std=c++17 "${flags[@]}" fuzz/fuzz_stream.cpp -o "$work/fuzz_stream"
mkdir -p "$work/obj"
for c in nanoarrow nanoarrow_ipc flatcc; do
  "$cc" -std=gnu99 "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" \
    -I"$vendor" -DFLATCC_NO_ASSERT -c "$vendor/$c.c" -o "$work/obj/$c.o"
done
"$cxx" -std=c++17 "${flags[@]}" -I"$vendor" fuzz/fuzz_file.cpp src/ipc_file_reader.cpp \
  "$work"/obj/*.o -o "$work/fuzz_file"
"$cxx" -std=c++17 "${flags[@]}" fuzz/fuzz_parquet.cpp -o "$work/fuzz_parquet"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
fuzz_target() {
  local name=$1 seeds=$2
  local binary="$work/$name" logs="$work/logs/$name" corpus="$work/corpus/$name"
  local findings_dir="$work/findings/$name"
  mkdir -p "$logs" "$corpus" "$findings_dir"
  # The seed corpus first, as a regression run of every case kept there.
  echo "$name: replaying $(ls "$seeds" | wc -l) seed inputs"
  if ! "$binary" -runs=0 -artifact_prefix="$findings_dir/" "$seeds" > "$logs/replay.log" 2>&1; then
    cat "$logs/replay.log"
    echo "FINDING: a seed input of $name fails" >&2
    failed=1
    return
  fi
  echo "$name: fuzzing for ${seconds}s with $jobs job(s); logs in $logs"
  local status=0
  (cd "$logs" && "$binary" "$corpus" "$root/$seeds" \
    -max_len=8192 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings_dir/" \
    -jobs="$jobs" -workers="$jobs" > "$logs/main.log" 2>&1) || status=$?
  # libFuzzer's jobs write fuzz-N.log; a single job writes to main.log only.
  local files execs=0 n coverage findings
  files=$(ls "$logs"/fuzz-*.log 2>/dev/null || echo "$logs/main.log")
  for log in $files; do
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
    execs=$(( execs + ${n:-0} ))
  done
  coverage=$(cat $files | grep -o 'cov: [0-9]* ft: [0-9]*' | sort -t' ' -k2,2n | tail -n 1 || true)
  findings=$(ls "$findings_dir" | wc -l)
  echo "$name: executions: $execs"
  echo "$name: coverage: ${coverage:-unknown} (edges, features; the largest of any job)"
  echo "$name: corpus: $(ls "$corpus" | wc -l) inputs in $corpus"
  echo "$name: findings: $findings"
  if [ "$findings" -gt 0 ] || [ "$status" -ne 0 ]; then
    for f in "$findings_dir"/*; do [ -e "$f" ] && echo "  $f"; done
    grep -h -B 2 -A 30 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' $files \
      | head -n 80 || true
    echo "FINDING: $name stopped with status $status" >&2
    failed=1
  fi
}

fuzz_target fuzz_stream fuzz/corpus
fuzz_target fuzz_file fuzz/corpus-file
fuzz_target fuzz_parquet fuzz/corpus-parquet
exit $failed
