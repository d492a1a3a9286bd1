#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-svg-dev qt6-webengine-dev libgl-dev
  freerdp2-dev libcurl4-openssl-dev nlohmann-json3-dev nettle-dev libsimpleini-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-xserver-utils x11-utils fonts-noto-cjk imagemagick
  freerdp2-shadow-x11 freerdp2-x11 winpr-utils python3-aiosmtpd
  iproute2 nftables openssl procps fping
  postgresql libpq-dev libsodium-dev qtkeychain-qt6-dev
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
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
