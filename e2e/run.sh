#!/usr/bin/env bash
# End to end: installs the built project into a temp folder and runs the real shell with the real
# hub server under Xvfb, with its own session D-Bus and an XEmbed tray host. Screenshots and logs
# go to build/e2e/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${E2E_OUT_DIR:-$root/build/e2e}"
rm -rf "$out"
mkdir -p "$out"
# E2E_INSTALLED names an installed program folder to test (the Debian package's); otherwise the
# build is installed into a temporary folder.
if [ -n "${E2E_INSTALLED:-}" ]; then
  install_dir=$E2E_INSTALLED
else
  install_dir=$(mktemp -d /tmp/velmo-e2e-install.XXXXXX)
  chmod 755 "$install_dir"
  trap 'rm -rf "$install_dir"' EXIT
  cmake --install "$root/build" --prefix "$install_dir" >/dev/null
fi

# Xvfb picks a free display itself (other test runs on the machine hold theirs by lock file) and
# names it on fd 3 once it accepts connections.
display_file=$(mktemp /tmp/velmo-e2e-display.XXXXXX)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$display_file"; [ -n "${E2E_INSTALLED:-}" ] || rm -rf "$install_dir"' EXIT
for _ in $(seq 600); do
  [ -s "$display_file" ] && break
  kill -0 $xvfb 2>/dev/null || break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "e2e: Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$display_file")"

export DISPLAY="$display" E2E_INSTALL="$install_dir" E2E_OUT="$out" NO_AT_BRIDGE=0
dbus-run-session -- bash -c '
  trayer --edge top --align right --widthtype request --height 32 --SetDockType false >/dev/null 2>&1 &
  /usr/bin/python3 "'"$root"'/e2e/test_e2e.py" "$@"
  status=$?
  kill %1 2>/dev/null
  exit $status
' e2e "$@" 2>&1 | grep -v -e 'Failed to set fd limit' -e 'Activating service' -e 'Successfully activated' -e 'SpiRegistry daemon'
