#!/usr/bin/env bash
# Runs a command under its own Xvfb display and its own session bus, with an XEmbed tray host, so
# that nothing outlives the test and no desktop of the machine is touched.
set -uo pipefail
# Xvfb picks a free display itself (other runs on the machine hold theirs by lock file) and names
# it on fd 3 once it accepts connections.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 600); do
  [ -s "$display_file" ] && break
  kill -0 $xvfb 2>/dev/null || break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$display_file")"
# The desktop tests pause the display server to show that requests survive a busy server.
export DISPLAY="$display" NO_AT_BRIDGE=0 VELMO_TEST_XVFB_PID=$xvfb
dbus-run-session -- bash -c '
  trayer --edge top --align right --widthtype request --height 32 --SetDockType false >/dev/null 2>&1 &
  tray=$!
  "$@"
  status=$?
  kill $tray 2>/dev/null
  exit $status
' run "$@"
