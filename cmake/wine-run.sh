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
wine=/usr/lib/wine/wine64
# The first program of a Wine session starts Wine's own background services, which inherit its
# standard output and keep it open as long as the session lasts: a caller that reads the output
# to its end (CTest, test discovery) would then wait for ever. Booting the prefix first, with its
# output elsewhere, starts them apart. The Windows stage does this once and sets
# VELMO_WINE_BOOTED, which saves the boot on every run.
if [ -z "${VELMO_WINE_BOOTED:-}" ]; then
  "$wine" wineboot >/dev/null 2>&1 </dev/null || true
fi
exec "$wine" "$@"
