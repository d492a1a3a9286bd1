#!/usr/bin/env bash
# Takes the documentation picture docs/screenshot-main.png from an already built
# program: main window with its tools menu open, on a virtual display, with a
# throw-away data folder. Build first (scripts/build.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe="${DESKFLEET_EXE:-$top/build/source/deskfleet}"
out="${1:-$top/docs/screenshot-main.png}"
[ -x "$exe" ] || { echo "screenshot.sh: $exe is missing; run scripts/build.sh first." >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$(dirname "$out")"
DESKFLEET_HOME="$home" DESKFLEET_SCREENSHOT="$out" \
  timeout -k 5 60 xvfb-run -a -s "-screen 0 1280x1024x24" "$exe"
echo "screenshot.sh: wrote $out"
