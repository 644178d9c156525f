#!/usr/bin/env bash
# Keeps both cores of a CI-sized machine busy with two plain CPU-bound processes, as other jobs
# would, while a command runs: `scripts/load.sh COMMAND...` (or no command: until Ctrl-C).
# Not part of CI; used to show that the desktop and end-to-end tests pass on a busy machine.
set -uo pipefail
spinners=()
stop() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null; done
  wait "${spinners[@]}" 2>/dev/null
}
trap stop EXIT
trap 'exit 130' INT TERM
for _ in 1 2; do
  bash -c 'while :; do :; done' &
  spinners+=($!)
done
if [ $# -eq 0 ]; then
  wait
else
  "$@"
fi
