#!/usr/bin/env bash
# Benchmark of a restore rehearsal against a plain pg_restore of the same dump (not a test).
# Usage: hub/bench/rehearsal_bench.sh [build-dir] [pgbench-scale] [rounds] [objects]
# Scale 10 gives a database of about 260 MB; 20,000 objects by default. The build folder
# (build-bench by default) is configured as CI builds: optimised, with debug information.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build-bench}
scale=${2:-10}
rounds=${3:-2}
objects=${4:-20000}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_GUI=OFF \
    -DVELMO_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j2 --target hub_rehearsal_bench >/dev/null
"$build/hub/hub_rehearsal_bench" "$scale" "$rounds" "$objects"
