#!/usr/bin/env bash
# Builds the Debian package from the build tree (configured and built by build.sh
# when needed) into build/package/, checks it with lintian and prints its path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${DESKFLEET_BUILD_DIR:-$top/build}"
# cpack calls dpkg-shlibdeps (dpkg-dev) for the dependencies; lintian checks the result.
"$top/scripts/apt-install.sh" package dpkg-dev lintian librsvg2-bin
"$top/scripts/build.sh" >/dev/null
rm -rf "$build/package"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/package/deskfleet_*.deb)
# Errors fail the build; warnings are shown. Running as root is what CI does.
lintian --fail-on error --allow-root "$deb" >&2
echo "$deb"
