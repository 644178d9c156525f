#!/usr/bin/env bash
# The native core and its tests again, built with the address and undefined-behaviour
# sanitizers (no desktop shell, no hub server: their libraries are not built for it).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_WERROR=ON -DVELMO_SANITIZE=ON \
  -DVELMO_BUILD_GUI=OFF -DVELMO_BUILD_HUB=OFF >/dev/null
cmake --build build-asan -j2
# Leaks are checked too; a failure of either sanitizer ends the test with an error.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j2
