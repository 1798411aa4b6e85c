#!/usr/bin/env bash
# Runs the browser suite: installs the pinned test packages when the lock file changed
# since the last install, then the specs in Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.velmora-lock
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
exec npx --no-install playwright test "$@"
