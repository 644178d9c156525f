#!/usr/bin/env bash
# A short run of every fuzz target (about 20 s each) under the address and undefined-behaviour
# sanitizers, from the seed corpus kept in fuzz/corpus/. The seed is fixed so that the test run
# explores the same inputs every time; longer runs with a fresh seed (scripts/fuzz.sh) go further.
set -euo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SEED=20261213 bash scripts/fuzz.sh 20
