#!/usr/bin/env bash
# Installs what bench/bench_startup needs beyond install-deps.sh: KRDC, the peer it
# measures against, and the X pieces of its repaint timer. Kept apart from
# install-deps.sh so that building and testing never pull in a KDE desktop.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  krdc                                   # the peer (reads its bookmarks from XDG_DATA_HOME/krdc)
  xvfb dbus-daemon iproute2 util-linux   # private display, session bus and network namespace
  libx11-dev libxdamage-dev libxfixes-dev pkg-config   # the repaint timer
  python3 fonts-noto-cjk
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-krdc: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
fi

echo "install-krdc: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
