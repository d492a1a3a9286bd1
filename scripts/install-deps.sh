#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-svg-dev qt6-webengine-dev libgl-dev qt6-tools-dev qt6-l10n-tools
  freerdp2-dev libcurl4-openssl-dev nlohmann-json3-dev nettle-dev libsimpleini-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils x11-utils fonts-noto-cjk imagemagick
  freerdp2-shadow-x11 freerdp2-x11 winpr-utils python3-aiosmtpd
  iproute2 nftables openssl procps fping gdb
  postgresql libpq-dev libsodium-dev qtkeychain-qt6-dev gnome-keyring dbus-daemon
  librsvg2-bin man-db dpkg-dev lintian desktop-file-utils appstream
  libexpat1-dev python3-cryptography
  xrdp xorgxrdp openssh-client openssh-server x11-xkb-utils
)

exec "$(dirname "$0")/apt-install.sh" install-deps "${PACKAGES[@]}"
