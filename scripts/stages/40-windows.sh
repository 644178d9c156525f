#!/usr/bin/env bash
# The Windows side of the native half: cross-builds the core, its Win32 platform layer, the
# desktop program velmo-hub.exe (Win32 window layer, WebView2 page host) and the tests with
# mingw-w64 (warnings as errors), and runs them with CTest under Wine: the core's GoogleTest
# binary, and the program itself with a stand-in WebView2 loader under an Xvfb of its own. Each
# run gets a fresh Wine prefix inside the build folder; one wineserver is kept running for the
# whole run so that each test does not pay Wine's start-up, and is stopped at the end. The run
# has one Xvfb, which every Wine program of it sees, as one Windows session has one desktop.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-win

export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64

# With WINEPREFIX set this ends only the server of this run's prefix.
stop_wineserver() { wineserver -k 2>/dev/null || true; }
xvfb_pid=
stop_session() {
  stop_wineserver
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap stop_session EXIT

# Wine's desktop process (explorer.exe /desktop) belongs to the whole session and takes the
# display of whichever program starts it: wineboot, a core test's taskkill, the shell. One
# started without a display serves a desktop on which no window can be made, and every shell
# started while it lives ends at once ("cannot create the application's window"); the core tests
# beside the GUI tests kept such a desktop alive for minutes. Every program of the run therefore
# sees the same display, and the GUI tests use it too.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
until [ -s "$display_file" ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
export DISPLAY=":$(head -n1 "$display_file")"
export VELMO_WINE_DISPLAY="$DISPLAY"
rm -f "$display_file"

# The WebView2 SDK (skipped when already fetched).
bash scripts/fetch-webview2-sdk.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DVELMO_WERROR=ON >/dev/null

stop_wineserver
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
"$wine" wineboot --init >/dev/null 2>&1 </dev/null
export VELMO_WINE_BOOTED=1
# Xvfb has no window manager: Wine then places and sizes its windows itself rather than taking
# back geometry from X events that a busy machine delivers late (which undid the main window's
# fitting now and then).
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

# Only what the tests need: the core, the test executable, its helpers and stand-ins, and the
# desktop program with its stand-in loader. Building the test executable also lists its tests,
# which already runs it under Wine.
cmake --build "$build" -j2 --target velmo_core_tests velmo_win_shell_tests
ctest --test-dir "$build" --output-on-failure -j2
