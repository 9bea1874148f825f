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
  nodejs
  systemd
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

# The OTLP destination's tests check the requests with the OpenTelemetry
# JavaScript packages (tests/otlp), installed as the lock file pins them;
# their install scripts are not run. Some builds of nodejs bring npm along;
# Debian's does not.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi
cd "$(dirname "$0")/../tests/otlp"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
