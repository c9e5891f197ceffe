#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: plain, AddressSanitizer+UndefinedBehaviorSanitizer, ThreadSanitizer;
# then runs every fuzz target for a short while, clang-tidy over the whole
# tree, and the Debian package's proof on a pristine root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

# Every C++ file as .clang-format writes it.
echo "=== format: clang-format-16 over every C++ file"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-16 --dry-run -Werror
echo "=== format: clean"

jobs=${TEST_JOBS:-3}
# The builds are the presets of CMakePresets.json: plain (build/), asan
# (build-asan/, ASan+UBSan) and tsan (build-tsan/); the sanitizer builds keep
# line tables only (-g1), all a report needs.
run_suite() {
  local preset=$1
  echo "=== ${preset}: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== ${preset}: test"
  ctest --preset "$preset" -j "$jobs"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The tidy stage (below) needs no build of its own, and on two cores it is
# the longest CPU-bound stage after the builds. It runs niced beside the
# suites, whose tests mostly wait on timers, so that it takes only their
# idle time; its verdict is read after the fuzz stage.
tidy_log=$(mktemp)
tidy_started=$(date +%s)
setsid --wait nice -n 19 scripts/tidy.sh >"$tidy_log" 2>&1 &
tidy_pid=$!
# A session of its own is a scheduling group of its own where the kernel
# groups by session (autogroup), and niceness counts only within a group:
# once the new session is there, its group is niced too.
nice_tidy_group() {
  local i stat
  for ((i = 0; i < 50; i++)); do
    read -r -a stat <"/proc/$tidy_pid/stat" 2>/dev/null || return 0
    if [ "${stat[5]}" = "$tidy_pid" ]; then
      if [ -w "/proc/$tidy_pid/autogroup" ]; then echo 19 >"/proc/$tidy_pid/autogroup" 2>/dev/null || true; fi
      return 0
    fi
    sleep 0.1
  done
}
nice_tidy_group
stop_tidy() {
  if [ -n "$tidy_pid" ]; then kill -- "-$tidy_pid" 2>/dev/null || true; fi
  rm -f "$tidy_log"
}
trap stop_tidy EXIT

run_suite plain
run_suite asan
run_suite tsan

# Fourth stage: every fuzz target for a bounded time on its seed corpus
# (clang-16, ASan+UBSan; see scripts/fuzz.sh), two at a time on CI's two
# cores. Any crash, broken property or leak fails the run.
fuzz_seconds=${FUZZ_SECONDS:-12}
fuzz_started=$(date +%s)
echo "=== build-fuzz: build and run every fuzz target for ${fuzz_seconds} s"
FUZZ_BUILD_DIR=build-fuzz FUZZ_JOBS=${FUZZ_JOBS:-2} scripts/fuzz.sh all "$fuzz_seconds"
echo "=== build-fuzz: done in $(($(date +%s) - fuzz_started)) s"
# Fifth stage: clang-tidy and the naming rules over the whole tree (src/,
# tests/, testkit/, tools/, bench/, fuzz/) with the compile commands of the
# clang preset (build-clang/), which also holds every file to
# -Wthread-safety -Werror. Only configured: clang-tidy compiles each file
# itself. Started before the suites (above); here its verdict.
echo "=== tidy: clang-tidy-16 and -Wthread-safety over the whole tree"
tidy_status=0
wait "$tidy_pid" || tidy_status=$?
tidy_pid=""
cat "$tidy_log"
[ "$tidy_status" -eq 0 ] || exit "$tidy_status"
echo "=== tidy: done $(($(date +%s) - tidy_started)) s after it started beside the suites"
# Sixth stage: the Debian package, built and proved on a pristine bookworm
# root (scripts/package-test.sh: install with only the declared
# dependencies, --version, the man page, the pre-flight check, the unit, a
# draw stored by the installed daemon, purge, upgrade). mmdebstrap and
# chroot need root; its one summary line starts "package-test: passed:".
package_started=$(date +%s)
echo "=== package: build the .deb and prove it on a pristine Debian 12 root"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo env PACKAGE_TEST_BUILD_DIR=build scripts/package-test.sh
echo "=== package: done in $(($(date +%s) - package_started)) s"
echo "=== all three suites, the fuzz targets, clang-tidy and the package passed"
