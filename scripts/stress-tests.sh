#!/usr/bin/env bash
# Runs the test suite (or the tests whose names match REGEX) N times with two CPU
# hogs running beside it, the way a loaded CI machine runs it, and lists what
# failed. The output of every run with a failure is kept; the hogs end with the
# script, however it ends.
#   scripts/stress-tests.sh N [REGEX]
# DESKFLEET_BUILD_DIR: the build to test (default build/). Builds nothing.
set -euo pipefail
if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 N [REGEX]" >&2
  exit 2
fi
runs=$1
regex=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
build="${DESKFLEET_BUILD_DIR:-$top/build}"
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "$0: no build in $build (run scripts/build.sh first)" >&2
  exit 2
fi
logs=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")

# Each hog spins until this script is gone, so that not even a kill -9 of the
# script leaves one behind.
hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
for _ in 1 2; do
  sh -c 'while kill -0 "$1" 2>/dev/null; do :; done' hog $$ &
  hogs+=($!)
done

export QT_QPA_PLATFORM=offscreen
export QTEST_FUNCTION_TIMEOUT=${QTEST_FUNCTION_TIMEOUT:-120000}
ctest_args=(--test-dir "$build" --output-on-failure --timeout 600)
[ -n "$regex" ] && ctest_args+=(-R "$regex")

failed_runs=0
: >"$logs/failures"
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  start=$(date +%s)
  if ctest "${ctest_args[@]}" >"$log" 2>&1; then
    echo "run $i/$runs: passed ($(($(date +%s) - start)) s, load $(cut -d' ' -f1 /proc/loadavg))"
    rm -f "$log"
  else
    failed_runs=$((failed_runs + 1))
    echo "run $i/$runs: FAILED ($(($(date +%s) - start)) s, load $(cut -d' ' -f1 /proc/loadavg)), output in $log"
    # The failed test programs, and the failed cases inside them.
    sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1 (\2)/p' "$log" | sed "s/^/  run $i: /" | tee -a "$logs/failures"
    grep -a '^\[  FAILED  \] [^ ]*\.[^ ]* (' "$log" | sed "s/^\[  FAILED  \] /  run $i:   /" | tee -a "$logs/failures" || true
  fi
done

echo "$failed_runs of $runs runs failed${regex:+ (tests matching $regex)}"
if [ "$failed_runs" -gt 0 ]; then
  echo "failures, by how often they came:"
  sed 's/^  run [0-9]*: *//' "$logs/failures" | sort | uniq -c | sort -rn
  echo "logs: $logs"
  exit 1
fi
rm -f "$logs/failures"
rmdir "$logs"
