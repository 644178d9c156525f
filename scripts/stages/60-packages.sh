#!/usr/bin/env bash
# The installable packages (needs the native stage's build/ and the Windows stage's build-win/):
# builds them with scripts/package.sh; checks the Debian package with lintian, installs it on this
# machine, runs the end-to-end smoke scenario against the installed program and removes it again;
# tests the Windows installer under Wine.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -E "$@"; fi
}
version=$(sed -n 's/^project(VelmoHub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="$root/dist/velmo-hub_${version}_amd64.deb"
setup="$root/dist/VelmoHubSetup-${version}.exe"

VELMO_SKIP_BOOTSTRAP=1 bash scripts/package.sh

echo "packages: lintian"
lintian --fail-on error "$deb"

echo "packages: the Windows installer under Wine"
bash packaging/tests/run_installer_tests.sh "$root/build-win/installer-tests" "$setup"

echo "packages: the Debian package installed"
export DEBIAN_FRONTEND=noninteractive
remove() { as_root apt-get -o DPkg::Lock::Timeout=900 purge -y -qq velmo-hub >/dev/null 2>&1 || true; }
trap remove EXIT
as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --reinstall "$deb" >/dev/null
test "$(readlink -f "$(command -v velmo-hub)")" = /opt/velmo-hub/velmo-hub
test -f /usr/share/applications/com.ostrel.velmo.hub.desktop
test -f /usr/share/icons/hicolor/256x256/apps/velmo-hub.png
test -x "/opt/velmo-hub/app-image/Velmo Hub/Velmo Hub"
id velmohub >/dev/null
# The whole end-to-end suite against the installed program. Its update is the real chain: the
# local feed serves the Windows installer built here, the shell downloads and checks it and hands
# it to PowerShell, whose stand-in runs it under Wine with the shell's switches.
export WINEPREFIX="$root/build-win/e2e-wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true; remove' EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 </dev/null
E2E_INSTALLED=/opt/velmo-hub E2E_SHELL="$(command -v velmo-hub)" E2E_OUT_DIR="$root/build/e2e-package" \
  E2E_REAL_INSTALLER="$setup" E2E_WINEPREFIX="$WINEPREFIX" bash e2e/run.sh
test -f "$WINEPREFIX/drive_c/Program Files/Velmo Hub/velmo-hub.exe"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"

echo "packages: the Debian package removed, the data left"
# The data folder that the program uses for this account when ProgramData is not set.
data="${XDG_DATA_HOME:-$HOME/.local/share}/VelmoHub"
made=""
if [ ! -e "$data" ]; then
  mkdir -p "$data"
  echo "POSTGRES_PASSWORD=kept" >"$data/hub.env"
  made=1
fi
before=$(cd "$data" && find . -type f -exec sha256sum {} + | sort)
trap - EXIT
as_root apt-get -o DPkg::Lock::Timeout=900 purge -y -qq velmo-hub >/dev/null
test ! -e /opt/velmo-hub
test ! -e /usr/bin/velmo-hub
test "$(cd "$data" && find . -type f -exec sha256sum {} + | sort)" = "$before"
[ -z "$made" ] || rm -rf "$data"
echo "packages: all checks passed"
