#!/usr/bin/env bash
# Configures (once) and builds the project into build/ with Ninja, using ccache when present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${DESKFLEET_BUILD_DIR:-$top/build}"
type="${DESKFLEET_BUILD_TYPE:-RelWithDebInfo}"
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  # DESKFLEET_CMAKE_ARGS: further options for the first configure (CI: -DDESKFLEET_WERROR=ON).
  # shellcheck disable=SC2086
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" ${DESKFLEET_CMAKE_ARGS:-}
fi
cmake --build "$build" -j"$(nproc)"
