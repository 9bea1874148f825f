#!/usr/bin/env bash
# Runs browser test files with node's test runner, after installing the
# locked packages (puppeteer-core only: the browser is the system's Chromium)
# when they are missing or older than the lock file.
#   tests/browser/run.sh FILE.test.mjs...
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test "$@"
