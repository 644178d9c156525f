#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine. Idempotent and quick when
# everything is already there: it asks apt only for packages that are missing, and runs
# `npm ci` only when ui/node_modules is older than ui/package-lock.json.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config clang-format git ca-certificates
  nodejs
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  nlohmann-json3-dev libcpp-httplib-dev libboost-dev libzip-dev libsodium-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  postgresql-15 postgresql-client-15 libpq-dev acl wrk
  nsis lintian dpkg-dev
  xvfb xauth xdotool trayer dbus dbus-x11 at-spi2-core python3 python3-pyatspi python3-xlib
  chromium fonts-dejavu-core imagemagick x11-utils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -E "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  # Debian's PostgreSQL package would create and start a cluster of its own; the hub server
  # makes its own data folder, so none is wanted.
  as_root mkdir -p /etc/postgresql-common
  if [ ! -f /etc/postgresql-common/createcluster.conf ]; then
    echo "create_main_cluster = false" | as_root tee /etc/postgresql-common/createcluster.conf >/dev/null
  fi
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
  as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A hub server started as root runs PostgreSQL, which refuses root, under this account.
if [ "$(id -u)" -eq 0 ] && ! id velmohub >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin velmohub
fi

if [ -f "$here/ui/package-lock.json" ] && { [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; }; then
  (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The WebView2 SDK for the Windows program, into build-win/ (skipped when already there).
bash "$here/scripts/fetch-webview2-sdk.sh"
