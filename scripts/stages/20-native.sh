#!/usr/bin/env bash
# The native build with warnings as errors, and every CTest test (shell core, processes, desktop
# shell, reference hub server).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_WERROR=ON >/dev/null
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2
