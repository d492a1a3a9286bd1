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

exec "$(dirname "$0")/apt-install.sh" install-krdc "${PACKAGES[@]}"
