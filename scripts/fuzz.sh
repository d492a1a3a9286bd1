#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each (default 60) under
# libFuzzer with ASan and UBSan, each on a copy of its corpus, and lists what it
# found. Builds with clang in build-fuzz/ (installing clang when missing).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Findings are kept in build-fuzz/fuzz-work/<target>/artifacts/; an input worth
# keeping goes into tests/fuzz/corpus/<target>/, where CI runs it.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-60}"
[ $# -gt 0 ] && shift
build="${DESKFLEET_FUZZ_BUILD_DIR:-$top/build-fuzz}"
jobs="${DESKFLEET_JOBS:-$(nproc)}"

"$top/scripts/install-deps.sh" || exit 1
# libFuzzer and the sanitizer run-times come with clang's run-time package.
need=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "fuzz: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" || exit 1
fi

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDESKFLEET_FUZZ=ON -DDESKFLEET_GUI=OFF "${launcher[@]}" || exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  read -r -a targets < <(sed -n 's/^DESKFLEET_FUZZ_TARGETS:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' ' ')
fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}" || exit 1

# Each input writes its files into a private folder; a memory file system keeps
# the saves' flushes from making the disk the limit.
if [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS="detect_leaks=1:print_stacktrace=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

found=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # The stored corpus only: the generated deep inputs are for the corpus test.
  cp "$top/tests/fuzz/corpus/$t/"* "$work/corpus/" 2>/dev/null
  echo "fuzz: $t for ${seconds} s"
  timeout -k 10 $((seconds + 120)) "$build/tests/fuzz/$t" "$work/corpus" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=16384 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  artifacts=("$work/artifacts/"*)
  if [ -e "${artifacts[0]}" ] || [ $rc -ne 0 ]; then
    found=1
    echo "fuzz: $t FOUND SOMETHING (exit $rc, ${execs:-?} runs); log: $work/log"
    for a in "${artifacts[@]}"; do [ -e "$a" ] && echo "  input: $a"; done
    grep -m1 -E "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|fuzz check failed" "$work/log" | sed 's/^/  /'
    grep -m6 -E "^ +#[0-9]+ " "$work/log" | sed 's/^/  /'
  else
    echo "fuzz: $t nothing found (${execs:-?} runs)"
  fi
done
exit $found
