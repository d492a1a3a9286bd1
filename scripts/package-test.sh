#!/usr/bin/env bash
# Builds the Debian package from the build tree, installs it on this machine, checks
# what was installed as a user would meet it, and removes the package again (users'
# data stays). Needs root or sudo; refuses when a deskfleet package is installed
# already, so that it never takes away one it did not put there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
"$top/scripts/apt-install.sh" package-test xvfb x11-utils x11-apps man-db desktop-file-utils appstream util-linux

step() { echo "package-test: $*"; }
fail() {
  echo "package-test: FAILED: $*" >&2
  if [ -s "${work:-/nonexistent}/xvfb.log" ]; then echo "Xvfb said: $(cat "$work/xvfb.log")" >&2; fi
  if [ -n "${xvfb_pid:-}" ] && ! kill -0 "$xvfb_pid" 2>/dev/null; then echo "Xvfb has ended" >&2; fi
  exit 1
}

if dpkg-query -W -f='${Status}' deskfleet 2>/dev/null | grep -q 'install ok installed'; then
  fail "a deskfleet package is installed already; remove it first (dpkg -r deskfleet)"
fi

deb=$("$top/scripts/package.sh")
step "built $(basename "$deb")"

work=$(mktemp -d /tmp/deskfleet-package-test.XXXXXX)
xvfb_pid=""
installed=0
program_pids=()
cleanup() {
  for p in "${program_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ "$installed" = 1 ]; then $SUDO dpkg -P deskfleet >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg installs it; apt adds what it depends on when something is missing.
if ! $SUDO dpkg -i "$deb"; then
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -f install -y -qq
fi
installed=1
dpkg-query -W -f='${Status}' deskfleet | grep -q 'install ok installed' || fail "the package did not install"
for f in /usr/bin/deskfleet /usr/bin/deskfleet-db /usr/lib/deskfleet/deskfleet_webengine.so \
  /usr/share/applications/org.deskfleet.deskfleet.desktop /usr/share/metainfo/org.deskfleet.deskfleet.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/deskfleet.svg /usr/share/icons/hicolor/48x48/apps/deskfleet.png \
  /usr/share/man/man1/deskfleet-db.1.gz /usr/share/man/man1/deskfleet.1.gz; do
  [ -e "$f" ] || fail "$f is missing"
done
step "installed"

desktop-file-validate /usr/share/applications/org.deskfleet.deskfleet.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net /usr/share/metainfo/org.deskfleet.deskfleet.metainfo.xml >/dev/null ||
  fail "appstreamcli validate: $(appstreamcli validate --no-net /usr/share/metainfo/org.deskfleet.deskfleet.metainfo.xml)"
step "desktop entry and AppStream data are valid"

# A user who never ran it: a home of its own, nothing in the environment that names
# a data folder.
home="$work/home"
mkdir -p "$home"
user_env=(env -u DESKFLEET_HOME -u XDG_DATA_HOME HOME="$home")
as_user() { "${user_env[@]}" "$@"; }
data="$home/.local/share/DeskFleet"

help=$(as_user deskfleet-db --help) || fail "deskfleet-db --help"
grep -qF "In use here: $data/" <<<"$help" || fail "deskfleet-db --help names another folder: $(tail -1 <<<"$help")"
[ ! -e "$data" ] || fail "--help made the data folder"
page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man deskfleet-db 2>&1) || fail "man deskfleet-db: $page"
grep -q "import-text FILE" <<<"$page" || fail "man deskfleet-db does not show the commands"
LC_ALL=C.UTF-8 man deskfleet >/dev/null 2>&1 || fail "man deskfleet"
step "deskfleet-db --help and the manual pages work"

# -noreset: the server would otherwise start over whenever its last client leaves,
# and refuse the next one for that moment.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=":$(cat "$work/display")"
export DISPLAY
# The programs run in a network namespace, where only the display's socket file
# reaches it, which can come a moment after Xvfb has said its number.
for _ in $(seq 100); do unshare -rn -- xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
unshare -rn -- xwininfo -root >/dev/null || fail "the display cannot be reached from a network namespace"

# The id of the main window that is shown, if any. The tree is read whole before it
# is searched: a reader that stops early would end xwininfo by SIGPIPE, which
# pipefail counts as a failure.
shown_main_window() {
  local tree id
  tree=$(xwininfo -root -tree 2>/dev/null) || return 0
  # shellcheck disable=SC2013 # window ids are single words
  for id in $(awk '/"DeskFleet 2\.6/ {print $1}' <<<"$tree"); do
    if [[ $(xwininfo -id "$id" 2>/dev/null) == *IsViewable* ]]; then
      echo "$id"
      return 0
    fi
  done
}

# Starts a program in a network namespace where only loopback exists (the servers
# it pings stay on this machine) and waits until its main window is shown.
start_window() {
  local log=$1
  shift
  unshare -rn -- sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@" >"$log" 2>&1 &
  program_pids+=($!)
  for _ in $(seq 300); do
    [ -z "$(shown_main_window)" ] || return 0
    if ! kill -0 "${program_pids[-1]}" 2>/dev/null; then
      local code=0
      wait "${program_pids[-1]}" || code=$?
      fail "$* ended with status $code: $(cat "$log")"
    fi
    sleep 0.1
  done
  fail "$* showed no window: $(cat "$log")"
}
stop_window() {
  local pid=${program_pids[-1]}
  kill "$pid" 2>/dev/null || fail "the program had ended by itself: $(cat "$1")"
  wait "$pid" 2>/dev/null || true
  unset 'program_pids[-1]'
  for _ in $(seq 100); do
    [ -n "$(shown_main_window)" ] || return 0
    sleep 0.1
  done
  fail "the window stayed after the program ended"
}

start_window "$work/first.log" "${user_env[@]}" /usr/bin/deskfleet
# The tree is drawn when both roots' icons are: their fills, ID cards' and servers'.
shot_ok=0
for _ in $(seq 50); do
  xwd -silent -root >"$work/first.xwd"
  if python3 "$top/scripts/xwd-has-colours.py" "$work/first.xwd" 4a78c2 2d5fa8 2>"$work/shot.log"; then shot_ok=1; break; fi
  sleep 0.1
done
[ "$shot_ok" = 1 ] || fail "the window shows no tree: $(cat "$work/shot.log")"
[ -s "$data/SvrDB.json" ] || fail "the first start made no $data/SvrDB.json"
[ "$(stat -c %a "$data")" = 700 ] || fail "$data is not the owner's alone: $(stat -c %a "$data")"
shown=$(as_user deskfleet-db show) || fail "deskfleet-db show"
[ "$shown" = "$(printf '用户\n服务器(0x0)')" ] || fail "deskfleet-db show on the user's folder gave: $shown"
stop_window "$work/first.log"
step "a first start made $data/SvrDB.json and showed the window; deskfleet-db sees the same tree"
before=$(sha256sum "$data/SvrDB.json")

# Start pages on a host (loopback, where nothing answers) load the web engine's
# module at start: the installed program finds it in its own library folder.
web="$work/web"
mkdir -p "$web"
printf '{"PublicParam": {"starthost": "http://127.0.0.1:9"}}\n' >"$web/SvrDB.json"
start_window "$work/web.log" env HOME="$home" DESKFLEET_HOME="$web" /usr/bin/deskfleet
module=""
for _ in $(seq 300); do
  module=$(grep -o '/[^ ]*deskfleet_webengine\.so' "/proc/${program_pids[-1]}/maps" 2>/dev/null | head -1 || true)
  [ -n "$module" ] && break
  sleep 0.1
done
[ "$module" = /usr/lib/deskfleet/deskfleet_webengine.so ] ||
  fail "the web engine module loaded: ${module:-none} $(cat "$work/web.log")"
stop_window "$work/web.log"
step "the installed program loads its web engine module from /usr/lib/deskfleet"

# A portable copy: laid out like an installation, but with a database beside it.
portable="$work/portable"
mkdir -p "$portable/bin" "$portable/lib"
cp /usr/bin/deskfleet /usr/bin/deskfleet-db "$portable/bin/"
ln -s /usr/lib/deskfleet "$portable/lib/deskfleet"
cat >"$portable/bin/SvrDB.json" <<'JSON'
{
  "ID Cards": {"key": "{4803A91A-49D0-4D2B-B6E1-EB7ECC43CB4C}", "type": 5, "title": "用户", "data": []},
  "Connections": {"key": "{F31F8350-2C9B-4C22-92DB-2738BEA6FC93}", "type": 4, "title": "服务器", "data": [
    {"key": "{C1000000-0000-0000-0000-000000000001}", "type": 3, "title": "portable", "data": [
      {"key": "{C1000000-0000-0000-0000-000000000002}", "type": 2, "title": "loopback", "server": "127.0.0.1"}]}]},
  "PublicParam": {}
}
JSON
help=$(as_user "$portable/bin/deskfleet-db" --help)
grep -qF "In use here: $portable/bin/" <<<"$help" || fail "the portable tool names another folder: $(tail -1 <<<"$help")"
start_window "$work/portable.log" "${user_env[@]}" "$portable/bin/deskfleet"
[ -e "$portable/bin/SvrDB.json.lock" ] || fail "the portable copy does not use the database beside it"
stop_window "$work/portable.log"
grep -q '"loopback"' "$portable/bin/SvrDB.json" || fail "the portable copy's database lost its server"
shown=$(as_user "$portable/bin/deskfleet-db" show)
grep -q "loopback" <<<"$shown" || fail "the portable deskfleet-db shows: $shown"
[ "$(sha256sum "$data/SvrDB.json")" = "$before" ] || fail "the portable copy changed the user's database"
step "a portable copy keeps using the database beside it"

$SUDO dpkg -r deskfleet >/dev/null
status=$(dpkg-query -W -f='${Status}' deskfleet 2>/dev/null || true)
# The ldconfig calls CPack adds for the module leave a postrm, hence config-files.
case "$status" in
  "" | *not-installed | *config-files) ;;
  *) fail "dpkg -r left the package as: $status" ;;
esac
for f in /usr/bin/deskfleet /usr/bin/deskfleet-db /usr/lib/deskfleet /usr/share/applications/org.deskfleet.deskfleet.desktop \
  /usr/share/man/man1/deskfleet-db.1.gz /usr/share/doc/deskfleet; do
  [ ! -e "$f" ] || fail "dpkg -r left $f"
done
[ "$(sha256sum "$data/SvrDB.json")" = "$before" ] || fail "removing the package touched the user's data"
step "dpkg -r removed it and left the user's data"
$SUDO dpkg -P deskfleet >/dev/null
installed=0
step "passed"
