#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: plain, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer;
# then runs every fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Every C++ file as .clang-format writes it.
echo "=== format: clang-format-16 over every C++ file"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-16 --dry-run -Werror
echo "=== format: clean"

jobs=${TEST_JOBS:-3}
run_suite() {
  local dir=$1 sanitize=$2 type=$3
  echo "=== ${dir}: build (${sanitize:-plain})"
  # The sanitizer builds keep line tables only (-g1), all a report needs:
  # full debug information costs build time and nothing else here.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCOLLECTOR_SANITIZE="$sanitize" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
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

# Fourth stage: every fuzz target for a bounded time on its seed corpus
# (clang-16, ASan+UBSan; see scripts/fuzz.sh), two at a time on CI's two
# cores. Any crash, broken property or leak fails the run.
fuzz_seconds=${FUZZ_SECONDS:-12}
fuzz_started=$(date +%s)
echo "=== build-fuzz: build and run every fuzz target for ${fuzz_seconds} s"
FUZZ_BUILD_DIR=build-fuzz FUZZ_JOBS=${FUZZ_JOBS:-2} scripts/fuzz.sh all "$fuzz_seconds"
echo "=== build-fuzz: done in $(($(date +%s) - fuzz_started)) s"
echo "=== all three suites and the fuzz targets passed"
