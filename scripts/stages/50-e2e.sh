#!/usr/bin/env bash
# The real shell with the real hub server, driven as a person would (needs the native stage's
# build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec bash e2e/run.sh
