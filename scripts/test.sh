#!/usr/bin/env bash
# Builds everything and runs every test: installs what is missing, then runs each stage of
# scripts/stages/ in order (page, native build and tests, sanitizers, Windows under Wine,
# end to end). Every stage runs even when an earlier one failed; the exit code says whether all
# passed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/bootstrap.sh || { echo "bootstrap failed"; exit 1; }

passed=0
failed=0
failed_names=()
for stage in scripts/stages/*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== stage $name"
  start=$(date +%s)
  if bash "$stage"; then
    passed=$((passed + 1))
    echo "=== stage $name passed ($(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    echo "=== stage $name FAILED ($(( $(date +%s) - start )) s)"
  fi
done

[ "$failed" -eq 0 ] || echo "failed stages: ${failed_names[*]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
