#!/usr/bin/env bash
# Runs the streaming and evaluation tests of the installed package under
# valgrind's memcheck and fails on any invalid read, write or free, or any
# definitely-lost block, whose stack passes through the package's code.
# MEMCHECK_FILTER (a testthat file filter) narrows or widens the test set.
# Test failures alone are reported but do not fail the run: valgrind emulates
# long double with double precision, so R's parsing of some decimal literals
# changes in the last bit and exact-bit tests can fail there only; `make test`
# is the judge of results. A crash of R under valgrind does fail it.
set -euo pipefail

cd "$(dirname "$0")/.."
R_BIN="${R:-R}"
FILTER="${MEMCHECK_FILTER:-^(pass|api-eval|stream-(flush|holder|reader|driver|property))$}"

if ! command -v valgrind > /dev/null 2>&1; then
  echo "valgrind not found; installing it"
  SUDO=""
  if [ "$(id -u)" != "0" ] && command -v sudo > /dev/null 2>&1; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq valgrind
fi

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
LOG="$WORK/valgrind.log"
SCRIPT="$WORK/run.R"

cat > "$SCRIPT" <<EOF
suppressPackageStartupMessages(library(testthat))
res <- tryCatch(
  testthat::test_dir("tests/testthat", filter = "$FILTER", package = "mirrowfen",
                     load_package = "installed", reporter = "summary",
                     stop_on_failure = FALSE),
  error = function(e) { message("memcheck: ", conditionMessage(e)); quit(status = 3L, save = "no") })
df <- as.data.frame(res)
cat(sprintf("memcheck tests: %d files, %d expectations, %d failed, %d skipped, %d errors\n",
            length(unique(df\$file)), sum(df\$nb), sum(df\$failed), sum(df\$skipped),
            sum(df\$error)))
if (sum(df\$nb) == 0) quit(status = 2L, save = "no")
quit(status = if (sum(df\$failed) > 0 || any(df\$error)) 1L else 0L, save = "no")
EOF

echo "running tests matching '$FILTER' under valgrind (this takes a few minutes)"
set +e
"$R_BIN" -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=40 --log-file=$LOG" \
  --vanilla --no-echo -f "$SCRIPT"
TEST_STATUS=$?
set -e

# Split the log into records (separated by empty "==pid==" lines) and keep the
# errors and leaks whose stack names the package: its namespace, its routines,
# its shared object or one of its source files.
REPORT="$WORK/package-errors.txt"
sed -E 's/^==[0-9]+== ?//' "$LOG" | awk -v report="$REPORT" '
  function flush_record() {
    if (record != "" && header ~ /Invalid (read|write|free)|Mismatched free|definitely lost/ &&
        record ~ /mirrowfen|efron_(stream|pass|kernel)|arrow_reader|RcppExports\.cpp/) {
      print record > report
      print "" > report
      n++
      kinds[header_kind]++
    }
    record = ""; header = ""
  }
  /^$/ { flush_record(); next }
  {
    if (record == "") {
      header = $0
      header_kind = header
      sub(/ of size [0-9]+/, "", header_kind)
      if (header ~ /definitely lost/) header_kind = "definitely lost blocks"
    }
    record = record $0 "\n"
  }
  END {
    flush_record()
    for (k in kinds) printf "  %d x %s\n", kinds[k], k
    print n + 0 > "/dev/stderr"
  }
' > "$WORK/kinds.txt" 2> "$WORK/count.txt"
COUNT="$(cat "$WORK/count.txt")"

echo "---- memcheck summary ----"
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:|Invalid (read|write)" "$LOG" \
  | sed -E 's/^==[0-9]+== ?//' | sort | uniq -c | sed 's/^/  /' || true
echo "errors and definite leaks from the package: $COUNT"
cat "$WORK/kinds.txt"
if [ "$COUNT" != "0" ]; then
  echo "---- package records ----"
  cat "$REPORT"
fi
if [ -n "${MEMCHECK_LOG:-}" ]; then cp "$LOG" "$MEMCHECK_LOG"; echo "full log: $MEMCHECK_LOG"; fi
if [ "$TEST_STATUS" = "1" ]; then
  echo "memcheck: note: some tests failed under valgrind (see above); memory checks go on"
elif [ "$TEST_STATUS" != "0" ]; then
  echo "memcheck: R ended abnormally under valgrind (status $TEST_STATUS)"
  exit 1
fi
if [ "$COUNT" != "0" ]; then
  echo "memcheck: FAILED"
  exit 1
fi
echo "memcheck: clean"
