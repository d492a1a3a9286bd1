#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (labels unit, gui, e2e).
set -uo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/install-deps.sh" || exit 1
"$top/scripts/build.sh" || exit 1
cd "$top/build" || exit 1
export QT_QPA_PLATFORM=offscreen
export QTEST_FUNCTION_TIMEOUT=120000
# ctest prints its own summary ("100% tests passed, ..." and the failures) at the end.
ctest --output-on-failure --timeout 600 -j"$(nproc)" "$@"
