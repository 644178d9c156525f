#!/usr/bin/env bash
# Benchmark of backups and restores against plain pg_dump -Fc / pg_restore (not a test).
# Usage: hub/bench/backup_bench.sh [build-dir] [pgbench-scale] [rounds] [objects]
# Scale 8 gives a database of about 250 MB; 20,000 objects by default.
# The build folder must hold a built hub library (cmake --build DIR --target velmo_hub_lib).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
scale=${2:-3}
rounds=${3:-3}
objects=${4:-20000}
lib="$build/hub/libvelmo_hub_lib.a"
[ -f "$lib" ] || { echo "no $lib; build the target velmo_hub_lib first" >&2; exit 1; }
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
c++ -std=c++20 -O2 -I"$repo/hub/src" -I"$repo/hub/tests" \
  "$here/backup_bench.cpp" "$lib" \
  $(pkg-config --cflags --libs libzip libsodium cpp-httplib) -lssl -lcrypto -lz -lbrotlienc \
  -lbrotlidec -lgtest -lpthread -o "$bin/backup_bench"
"$bin/backup_bench" "$scale" "$rounds" "$objects"
