#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the
# collector locally. Does nothing when all of them are present.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libpq-dev libhiredis-dev zlib1g-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server postgresql-15 util-linux openssl
  clang-16 libfuzzer-16-dev libclang-rt-16-dev clang-format-16 clang-tidy-16
  libmicrohttpd-dev libsystemd-dev prometheus chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
