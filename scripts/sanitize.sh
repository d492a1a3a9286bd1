#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the unit, gui and e2e tests under them. Extra arguments go
# to ctest (for example -R test_uQJson).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${DESKFLEET_ASAN_BUILD_DIR:-$top/build-asan}"
jobs="${DESKFLEET_JOBS:-$(nproc)}"

"$top/scripts/install-deps.sh" || exit 1
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDESKFLEET_SANITIZE="address;undefined" "${launcher[@]}" || exit 1
fi
cmake --build "$build" -j"$jobs" || exit 1

supp="$top/tests/sanitizer"
# A finding stops its test at once and fails it, with the stack that caused it.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:print_stacktrace=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export QT_QPA_PLATFORM=offscreen
export QTEST_FUNCTION_TIMEOUT=300000
cd "$build" || exit 1
start=$(date +%s)
ctest --output-on-failure --timeout 1200 -L 'unit|gui|e2e' -E '^test_ufrmWeb$' -j"$jobs" "$@"
rc=$?
# The web engine's own Chromium frees some objects with another size than it made
# them with (new-delete-type-mismatch inside libQt6WebEngineCore, not in our code);
# only the web tab test runs with that check off.
ASAN_OPTIONS="$ASAN_OPTIONS:new_delete_type_mismatch=0" \
  ctest --output-on-failure --timeout 1200 -L 'unit|gui|e2e' -R '^test_ufrmWeb$' "$@" || rc=1
echo "sanitize: tests took $(( $(date +%s) - start )) s"
exit $rc
