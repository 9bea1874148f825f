#!/usr/bin/env bash
# Builds the fuzz flavour (build-fuzz/: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fuzz target fuzz/fuzz_<name>.cpp
# for SECONDS seconds (default 60), starting from its seed corpus
# fuzz/corpus/<name>/. New inputs are written to a scratch folder, never into
# the repository. Exits non-zero when any target crashes, leaks, hangs or runs
# out of memory; the input that did it is kept and its path printed.
#   scripts/fuzz.sh [SECONDS]
# VT_FUZZ_SCRATCH names the scratch folder (default: a new one under $TMPDIR).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

./scripts/install-deps.sh
./scripts/build.sh fuzz

if [ -n "${VT_FUZZ_SCRATCH:-}" ]; then
  scratch="$VT_FUZZ_SCRATCH"
  own_scratch=0
  mkdir -p "$scratch"
else
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/vt-fuzz.XXXXXX")"
  own_scratch=1
fi

shopt -s nullglob
sources=(fuzz/fuzz_*.cpp)
if [ "${#sources[@]}" -eq 0 ]; then
  echo "no fuzz targets in fuzz/" >&2
  exit 1
fi

failed=()
for src in "${sources[@]}"; do
  target="$(basename "$src" .cpp)"
  name="${target#fuzz_}"
  exe="build-fuzz/fuzz/$target"
  work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  # The first folder receives the new inputs; the seeds are only read.
  corpora=("$work/corpus")
  if [ -d "fuzz/corpus/$name" ]; then corpora+=("fuzz/corpus/$name"); fi

  echo "== $target: ${seconds}s"
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "${corpora[@]}" >"$work/log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")"
    found=("$work"/corpus/*)
    echo "   ok: ${runs:-?} runs, ${#found[@]} new inputs in $work/corpus"
  else
    failed+=("$target")
    tail -n 80 "$work/log"
    for a in "$work"/artifacts/*; do
      echo "   failing input: $a (reproduce: $exe $a)"
    done
  fi
done

echo "fuzz: $(( ${#sources[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failing targets: ${failed[*]} (logs and inputs in $scratch)" >&2
  exit 1
fi
if [ "$own_scratch" = 1 ]; then rm -rf "$scratch"; fi
