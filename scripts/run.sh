#!/usr/bin/env bash
# Builds the shell and the reference hub server, installs them into build/install and starts the
# shell.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/bootstrap.sh
(cd ui && npm run build --silent)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
cmake --install build --prefix build/install >/dev/null
exec build/install/velmo-hub
