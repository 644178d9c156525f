#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine: CTest's emulator for the mingw-w64 build.
# Usage: wine-run.sh DEFAULT_PREFIX PROGRAM [ARGS...]. The prefix in WINEPREFIX wins when the
# caller has set one (scripts/stages/40-windows.sh makes one per run inside the build folder);
# otherwise DEFAULT_PREFIX is used, so that ~/.wine is never touched.
set -euo pipefail
default_prefix=$1
shift
export WINEPREFIX="${WINEPREFIX:-$default_prefix}"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and wine would offer to install them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec /usr/lib/wine/wine64 "$@"
