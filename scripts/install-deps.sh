#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Safe to run any number of times.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-dev
  zlib1g-dev libasio-dev libcurl4-openssl-dev libcli11-dev libsystemd-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev tinyproxy
  prometheus nlohmann-json3-dev
  help2man bash-completion man-db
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
