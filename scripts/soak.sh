#!/usr/bin/env bash
# Runs the soak test for MINUTES minutes (3.5 at least, the CI form) on the
# plain build, building it first when needed, and prints its figure line:
#   scripts/soak.sh 30
# The build folder is build/ (the plain build of scripts/test.sh) unless
# SOAK_BUILD_DIR names another.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-}
if [[ ! "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: scripts/soak.sh MINUTES" >&2
  exit 2
fi
dir=${SOAK_BUILD_DIR:-build}

cmake --preset plain -B "$dir" >/dev/null
cmake --build "$dir" --target draw-collector soak_test
SOAK_MINUTES=$minutes "$dir/tests/soak_test"
