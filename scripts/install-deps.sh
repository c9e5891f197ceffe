#!/usr/bin/env bash
# Installs the Debian 12 packages that one job needs, and nothing more.
# Does nothing when all of them are present.
#
#   scripts/install-deps.sh run      build and run the daemon and the sandbox
#                                    (scripts/run-local.sh)
#   scripts/install-deps.sh test     everything the suites, the fuzzers, the
#                                    benchmarks, the chaos and soak tests use
#                                    (scripts/test.sh)
#   scripts/install-deps.sh package  what building the Debian package takes:
#                                    the run set, build-essential,
#                                    debhelper, lintian, scdoc, and for its
#                                    proof on a pristine root mmdebstrap and
#                                    systemd-nspawn (systemd-container), which
#                                    boots it with systemd as PID 1
#                                    (scripts/package-test.sh,
#                                    scripts/systemd-test.sh)
set -euo pipefail

run=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libre2-dev nlohmann-json3-dev libpq-dev libhiredis-dev zlib1g-dev libsimdjson-dev
  libmicrohttpd-dev libsystemd-dev
  redis-server postgresql-15 util-linux
)
test=(
  "${run[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev openssl
  clang-16 libfuzzer-16-dev libclang-rt-16-dev clang-format-16 clang-tidy-16
  prometheus chromium
)
package=(
  "${run[@]}"
  build-essential debhelper dpkg-dev fakeroot lintian scdoc mmdebstrap systemd-container
)

case "${1:-}" in
  run) packages=("${run[@]}") ;;
  test) packages=("${test[@]}") ;;
  package) packages=("${package[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh run|test|package" >&2
    exit 2
    ;;
esac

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
