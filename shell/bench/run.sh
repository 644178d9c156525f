#!/usr/bin/env bash
# Benchmark (not a test): the shell against a bare GTK + WebKitGTK window showing the same page
# files, under its own Xvfb and session bus. Usage: shell/bench/run.sh [build folder] [runs]
# [earlier shell]: given the path of a shell binary built with an earlier page, it is measured in
# the same run, so that two pages can be compared side by side.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
earlier=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare_window" "$root/shell/bench/bare_window.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
exec "$root/shell/tests/gui/run_under_xvfb.sh" /usr/bin/python3 "$root/shell/bench/bench.py" \
  "$build/velmo-hub" "$work/bare_window" "$root/ui/dist" "$root/shell/tests/gui/stand_in_hub.py" "$runs" "$earlier"
