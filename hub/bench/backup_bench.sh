#!/usr/bin/env bash
# Benchmark of backups and restores against plain pg_dump -Fc / pg_restore (not a test).
# Usage: hub/bench/backup_bench.sh [build-dir] [pgbench-scale] [rounds] [objects] [other-hub]
# Scale 10 gives a database of about 260 MB; 20,000 objects by default. other-hub, a hub server
# program of another build (an older one), is measured in the same run. The build folder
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
cmake --build "$build" -j2 --target hub_backup_bench >/dev/null
"$build/hub/hub_backup_bench" "$scale" "$rounds" "$objects" ${5:+"$5"}
