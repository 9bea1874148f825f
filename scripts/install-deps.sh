#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Safe to run any number of times.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-dev
  zlib1g-dev libasio-dev libcurl4-openssl-dev librdkafka-dev libcli11-dev libsystemd-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev tinyproxy
  prometheus nlohmann-json3-dev
  help2man bash-completion man-db
  systemd
  # The browser tests (tests/browser): headless Chromium driven from node;
  # node also runs the OTLP collector stand-in (tests/otlp).
  chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of nodejs and as a package of its own with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# The test drivers' npm packages, exactly as the lock files pin them, without
# their install scripts:
# - tests/browser: puppeteer-core only, the browser is the system's Chromium
#   (none is downloaded);
# - tests/otlp: the OpenTelemetry JavaScript packages that check what the
#   OTLP destination sends.
for folder in browser otlp; do
  dir="$(dirname "$0")/../tests/$folder"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  fi
done
