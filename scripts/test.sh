#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: plain, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${TEST_JOBS:-3}
run_suite() {
  local dir=$1 sanitize=$2 type=$3
  echo "=== ${dir}: build (${sanitize:-plain})"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCOLLECTOR_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir"
  echo "=== ${dir}: test"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_suite build "" Release
run_suite build-asan address RelWithDebInfo
run_suite build-tsan thread RelWithDebInfo
echo "=== all three suites passed"
