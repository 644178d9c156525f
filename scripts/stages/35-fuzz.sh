#!/usr/bin/env bash
# A short run of every fuzz target (about 20 s each) under the address and undefined-behaviour
# sanitizers, from the seed corpus kept in fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/fuzz.sh 20
