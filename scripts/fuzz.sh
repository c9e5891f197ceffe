#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (clang-16, ASan+UBSan) on a scratch
# copy of their seed corpora, so that a run never writes into the
# repository, and prints one figure line per target:
#
#   fuzz: target=match seconds=600 execs=1234567 execs_per_s=2057 corpus=412 crashes=0
#
# Usage: scripts/fuzz.sh TARGET|all [SECONDS]   (600 s a target by default)
#        FUZZ_JOBS=2 scripts/fuzz.sh all 60      (two targets at a time)
#
# The build folder (FUZZ_BUILD_DIR, build-fuzz by default) is configured
# and brought up to date first. An input that crashes a target, breaks one
# of its properties, leaks, or runs for more than 30 s is kept in the
# scratch folder, whose path is printed with the report; the script then
# exits 1 (after the remaining targets, for "all").
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/fuzz.sh TARGET|all [SECONDS]"
what=${1:?$usage}
seconds=${2:-600}
build=${FUZZ_BUILD_DIR:-build-fuzz}
[[ $seconds =~ ^[1-9][0-9]*$ && ${FUZZ_JOBS:-1} =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }

targets=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  [[ $what == all || $what == "$name" ]] && targets+=("$name")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz target $what; there are: $(basename -s _fuzz.cpp fuzz/*_fuzz.cpp | tr '\n' ' ')" >&2
  exit 2
fi

cmake --preset fuzz -B "$build" >/dev/null
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! cmake --build "$build" >"$build_log" 2>&1; then
  cat "$build_log" >&2
  exit 1
fi

# Reports name the source lines of a fault (the ASan runtime of clang-16
# does not find Debian's llvm-symbolizer by itself).
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  export ASAN_SYMBOLIZER_PATH
fi

# One run of target $1; prints its figure line, returns 1 when it found a fault.
run_target() {
  local name=$1 scratch log started rc=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$name.XXXXXX")
  mkdir "$scratch/corpus" "$scratch/found"
  cp fuzz/corpus/"$name"/* "$scratch/corpus/"
  log=$scratch/log
  started=$(date +%s)
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$scratch/found/" "$scratch/corpus" >"$log" 2>&1 || rc=$?
  local elapsed=$(($(date +%s) - started)) execs rate corpus crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$( (grep -o '^#[0-9]*' "$log" || true) | tail -1 | tr -d '#')
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  [ -n "$rate" ] || rate=$((${execs:-0} / (elapsed > 0 ? elapsed : 1)))
  corpus=$(find "$scratch/corpus" -type f | wc -l)
  crashes=$(find "$scratch/found" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "fuzz: target=$name seconds=$elapsed execs=${execs:-0} execs_per_s=$rate corpus=$corpus crashes=$crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    (grep -v '^#[0-9]' "$log" || true) | tail -60 >&2
    echo "fuzz: target=$name failed (exit $rc); its log and inputs are in $scratch" >&2
    return 1
  fi
  rm -rf "$scratch"
}

# FUZZ_JOBS targets run side by side (1 by default); each runs the whole
# time given.
jobs=${FUZZ_JOBS:-1}
status=0
running=()
for name in "${targets[@]}"; do
  run_target "$name" &
  running+=($!)
  if [ ${#running[@]} -ge "$jobs" ]; then
    wait "${running[0]}" || status=1
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do
  wait "$pid" || status=1
done
exit $status
