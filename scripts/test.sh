#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   scripts/test.sh [release|asan|tsan]   (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
./scripts/install-deps.sh
./scripts/build.sh "$flavour"

case "$flavour" in
  release) dir=build ;;
  asan)    dir=build-asan ;;
  tsan)    dir=build-tsan ;;
esac

if [ "$flavour" = tsan ]; then
  # Only the tests that exercise threads against each other are run under
  # ThreadSanitizer; they have "Concurren" in their names.
  ctest --test-dir "$dir" --output-on-failure -R Concurren
else
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
fi
