#!/usr/bin/env bash
# Takes docs/screenshot-web.png from an already built program (scripts/build.sh):
# the main window with its two start tabs, the active one showing a built-in start
# page, on a virtual display. The data folder is a throw-away copy of the
# documentation's tree, and the program runs where only loopback exists, so the
# probes of the tree's addresses reach nobody.
#   scripts/screenshot-web.sh [OUT.png]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exe="${DESKFLEET_EXE:-$top/build/source/deskfleet}"
out="${1:-$top/docs/screenshot-web.png}"
# Seconds for the web engine to start and the pages to load before the picture.
delay="${DESKFLEET_SHOT_DELAY:-8}"
[ -x "$exe" ] || { echo "screenshot-web.sh: $exe is missing; run scripts/build.sh first." >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cp "$top/tests/data/screenshot-db.json" "$home/SvrDB.json"
mkdir -p "$(dirname "$out")"
DESKFLEET_HOME="$home" timeout -k 5 90 unshare -rn -- sh "$top/tests/support/isolated.sh" \
  xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
    "$1" & pid=$!
    sleep "$3"
    import -window root "$2"
    kill "$pid"
    wait "$pid" || true' sh "$exe" "$home/screen.png" "$delay"
# The window sits on a black screen: cut the screen away.
convert "$home/screen.png" -trim +repage "$out"
echo "screenshot-web.sh: wrote $out"
