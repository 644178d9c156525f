#!/usr/bin/env bash
# Runs a command under its own Xvfb display and its own session bus, with an XEmbed tray host, so
# that nothing outlives the test and no desktop of the machine is touched.
set -uo pipefail
for _ in $(seq 20); do
  n=$((100 + RANDOM % 800))
  [ -e "/tmp/.X$n-lock" ] || break
done
display=":$n"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null' EXIT
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY="$display" NO_AT_BRIDGE=0
dbus-run-session -- bash -c '
  trayer --edge top --align right --widthtype request --height 32 --SetDockType false >/dev/null 2>&1 &
  tray=$!
  "$@"
  status=$?
  kill $tray 2>/dev/null
  exit $status
' run "$@"
