#!/usr/bin/env bash
# Takes the documentation pictures from an already built program, on a virtual
# display, with a throw-away data folder. Build first (scripts/build.sh).
#   scripts/screenshot.sh                    docs/screenshot-main.png: window with its tools menu open
#   scripts/screenshot.sh OUT.png DB.json    the window on a copy of DB.json with the whole tree open;
#                                            it runs where only loopback exists, so the probes of the
#                                            fixture's other addresses fail at once and reach nobody
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe="${DESKFLEET_SCREENSHOT_EXE:-$top/build/tests/deskfleet-screenshot}"
out="${1:-$top/docs/screenshot-main.png}"
db="${2:-}"
[ -x "$exe" ] || { echo "screenshot.sh: $exe is missing; run scripts/build.sh first." >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
if [ -n "$db" ]; then
  cp "$db" "$home/SvrDB.json"
  DESKFLEET_HOME="$home" DESKFLEET_SCREENSHOT_TREE=1 \
    timeout -k 5 60 unshare -rn -- sh "$top/tests/support/isolated.sh" \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$out"
else
  DESKFLEET_HOME="$home" \
    timeout -k 5 60 xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$out"
fi
echo "screenshot.sh: wrote $out"
