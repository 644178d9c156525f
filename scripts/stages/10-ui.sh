#!/usr/bin/env bash
# The dashboard page: type check and build into ui/dist/ (which the native stage embeds), the
# Vitest suite, and the browser tests of the built page in Debian's headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npm run --silent build
npx prettier --check . >/dev/null || { npx prettier --list-different .; echo "ui: not formatted with Prettier"; exit 1; }
npm run --silent test
npm run --silent test:browser
