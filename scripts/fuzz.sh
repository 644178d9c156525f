#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and the address and undefined-behaviour
# sanitizers, then runs each for SECONDS (20 by default) from its seed corpus in fuzz/corpus/NAME/.
# Inputs found on the way go to build-fuzz/corpus/NAME/ (the kept corpus stays small); a crash
# leaves its input in build-fuzz/artifacts/NAME/ and makes the script fail.
#
# FUZZ_SEED fixes libFuzzer's random seed, so that a run can be repeated input for input.
#
#   scripts/fuzz.sh [SECONDS] [NAME ...]     NAME: a target without its "fuzz_" prefix
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMO_FUZZ=ON -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_GUI=OFF -DVELMO_BUILD_HUB=OFF >/dev/null

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for seeds in fuzz/corpus/*/; do names+=("$(basename "$seeds")"); done
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for name in "${names[@]}"; do
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
  log="$build/artifacts/$name/run.log"
  options=()
  if [ -f "fuzz/corpus/$name.options" ]; then read -r -a options <"fuzz/corpus/$name.options"; fi
  if [ -n "${FUZZ_SEED:-}" ]; then options+=("-seed=$FUZZ_SEED"); fi
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="$build/artifacts/$name/" "${options[@]}" \
    "$build/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, no crash"
  else
    echo "fuzz $name: FAILED (input and log in $build/artifacts/$name/)"
    tail -40 "$log"
    failed=1
  fi
done
exit $failed
