#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [release|asan|tsan|fuzz]   (default: release)
# Build folders: build/ (release), build-asan/, build-tsan/, build-fuzz/.
# The fuzz flavour builds the libFuzzer targets of fuzz/ with clang (no tests,
# no benchmarks); scripts/fuzz.sh runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
case "$flavour" in
  release) dir=build;      args=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir=build-asan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=address,undefined) ;;
  tsan)    dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_SANITIZE=thread) ;;
  fuzz)    dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVT_FUZZ=ON
                                 -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF) ;;
  *) echo "unknown flavour: $flavour (release, asan, tsan or fuzz)" >&2; exit 2 ;;
esac

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
# Rebuilds after a change of branch or folder recompile little with ccache.
# Paths below the checkout are hashed relative to it, so that two checkouts
# share what was compiled.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD"
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" "${args[@]}"
fi
cmake --build "$dir" -j "$(nproc)"
