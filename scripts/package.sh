#!/usr/bin/env bash
# Builds the installable packages into dist/:
#   velmo-hub_{version}_amd64.deb   the Debian package (CPack's DEB generator, from build/)
#   VelmoHubSetup-{version}.exe     the Windows installer (NSIS, from the installed build-win/)
#   velmo-hub-{version}-win64.zip   the Windows program's folder (scripts/package-windows.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
[ "${VELMO_SKIP_BOOTSTRAP:-}" = 1 ] || bash scripts/bootstrap.sh
version=$(sed -n 's/^project(VelmoHub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p dist

# Debian package: the same configuration as the native test stage, so nothing is built twice.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON >/dev/null
cmake --build build -j2
(cd build && cpack -G DEB >/dev/null)
echo "package: dist/velmo-hub_${version}_amd64.deb"

# Windows installer, from the folder that scripts/package-windows.sh lays out and zips.
bash scripts/package-windows.sh
stage="$here/build-win/package/velmo-hub-${version}-win64"
if [ ! -f "$stage/velmo-hub.exe" ]; then
  echo "package: $stage has no velmo-hub.exe" >&2
  exit 1
fi
bash packaging/windows/uninstall_list.sh "$stage" "$here/build-win/uninstall-list.nsh"
makensis -V2 -DVERSION="$version" -DSOURCE_DIR="$stage" \
  -DUNINSTALL_LIST="$here/build-win/uninstall-list.nsh" -DICON="$here/shell/icons/icon.ico" \
  -DOUT_FILE="$here/dist/VelmoHubSetup-${version}.exe" packaging/windows/installer.nsi
echo "package: dist/VelmoHubSetup-${version}.exe"
