#!/usr/bin/env bash
# Installs what is missing, builds, and runs vtdispatcher in the foreground
# with its defaults. Arguments are passed on (e.g. -TCPPort=4000).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/vtdispatcher "$@"
