#!/usr/bin/env bash
# The Windows installer's tests under Wine: builds a stand-in program and three installers of a
# small payload with the real installer script, then runs test_installer.py in a fresh Wine prefix
# under its own Xvfb display (the installer's window needs one). Usage:
#   packaging/tests/run_installer_tests.sh WORK_DIR [REAL_INSTALLER]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
real=${2:-}
version=$(sed -n 's/^project(VelmoHub VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

export WINE=/usr/lib/wine/wine64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$work/wine-prefix"
rm -rf "$work"/payload-* "$work"/VelmoHubSetup-*.exe "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror -static \
  -o "$work/standin.exe" "$root/packaging/tests/standin_program.c"
build_installer() { # id version output [extra makensis defines]
  local payload="$work/payload-$1"
  mkdir -p "$payload/app-image/Velmo Hub"
  cp "$work/standin.exe" "$payload/velmo-hub.exe"
  echo "$1" >"$payload/payload-id.txt"
  echo "hub server of payload $1" >"$payload/app-image/Velmo Hub/Velmo Hub.exe"
  bash "$root/packaging/windows/uninstall_list.sh" "$payload" "$payload.nsh"
  makensis -V1 -DVERSION="$2" -DSOURCE_DIR="$payload" -DUNINSTALL_LIST="$payload.nsh" -DICON="$root/shell/icons/icon.ico" \
    -DOUT_FILE="$3" "${@:4}" "$root/packaging/windows/installer.nsi"
}
build_installer A "$version" "$work/VelmoHubSetup-A.exe"
build_installer B 9.1.0 "$work/VelmoHubSetup-B.exe"
build_installer C 9.2.0 "$work/VelmoHubSetup-C.exe" -DWAIT_SECONDS=2
export INSTALLER_A="$work/VelmoHubSetup-A.exe" INSTALLER_A_VERSION="$version"
export INSTALLER_B="$work/VelmoHubSetup-B.exe" INSTALLER_B_VERSION=9.1.0
export INSTALLER_GIVES_UP="$work/VelmoHubSetup-C.exe"
if [ -n "$real" ]; then export REAL_INSTALLER="$real" REAL_VERSION="$version"; fi

for _ in $(seq 50); do
  n=$((1100 + RANDOM % 800))
  [ -e "/tmp/.X$n-lock" ] || break
done
Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
stop() {
  wineserver -k 2>/dev/null || true
  kill $xvfb 2>/dev/null || true
  wait $xvfb 2>/dev/null || true
}
trap stop EXIT
export DISPLAY=":$n"
for _ in $(seq 100); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
wineserver -p
"$WINE" wineboot --init >/dev/null 2>&1 </dev/null
/usr/bin/python3 "$root/packaging/tests/test_installer.py"
