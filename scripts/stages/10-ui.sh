#!/usr/bin/env bash
# The dashboard page: type check and build into ui/dist/ (which the native stage embeds), the
# Vitest suite, and the browser tests of the built page in Debian's headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/../../ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npm run --silent build
# The web view parses the page's script on every start of the shell: it stays within 35 kB gzip.
js_gzip=$(cat dist/assets/*.js | gzip -9 | wc -c)
echo "ui: page JavaScript $js_gzip bytes gzip (budget 35000)"
[ "$js_gzip" -le 35000 ] || { echo "ui: page JavaScript over its 35 kB gzip budget"; exit 1; }
npx prettier --check . >/dev/null || { npx prettier --list-different .; echo "ui: not formatted with Prettier"; exit 1; }
npm run --silent test
npm run --silent test:browser
