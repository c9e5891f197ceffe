#!/usr/bin/env bash
# Runs every benchmark and prints one table: each figure of the daemon
# beside its limit measured in the same run, their ratio, the target
# (docs/testing.md, "Benchmarks"). The full output of each benchmark program is kept
# in <build>/bench-results/. Takes about 15 minutes on two cores.
#
# Optional environment:
#   BENCH_BUILD_DIR     build folder (default build/; configured as Release
#                       when it has no CMake cache yet)
#   BENCH_REPETITIONS   repetitions of every benchmark, run interleaved at
#                       random; the table shows medians (default 3)
#   BENCH_MIN_TIME      seconds each repetition runs at least (default 0.5)
#   BENCH_FILTER        a Google Benchmark filter, to run only some cases
#   BENCH_SKIP_IDLE=1   leave out the idle footprint
#   BENCH_SKIP_HANG=1   leave out the cost of fetches that hang
# and those of scripts/bench-idle.sh (BENCH_IDLE_*).
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/bench-build.sh
programs=(extraction_bench decoding_bench status_bench notice_log_bench draw_bench)
cmake --build "$build_dir" --target "${programs[@]}" draw-collector bare-poll idle-bench hang-bench >/dev/null

results=$build_dir/bench-results
mkdir -p "$results"
export BENCH_TABLE=$results/table.tsv
: >"$BENCH_TABLE"
flags=(--benchmark_repetitions="${BENCH_REPETITIONS:-3}" --benchmark_enable_random_interleaving=true
  --benchmark_min_time="${BENCH_MIN_TIME:-0.5}" --benchmark_color=false)
if [ -n "${BENCH_FILTER:-}" ]; then flags+=(--benchmark_filter="$BENCH_FILTER"); fi

for program in "${programs[@]}"; do
  echo "bench: $program" >&2
  "$build_dir/bench/$program" "${flags[@]}" >"$results/$program.log" 2>&1 ||
    echo "bench: $program failed; see $results/$program.log" >&2
done
if [ "${BENCH_SKIP_IDLE:-}" != 1 ]; then
  echo "bench: idle footprint (scripts/bench-idle.sh)" >&2
  BENCH_BUILD_DIR=$build_dir scripts/bench-idle.sh >"$results/idle.log" 2>&1 ||
    echo "bench: the idle footprint failed; see $results/idle.log" >&2
fi
if [ "${BENCH_SKIP_HANG:-}" != 1 ]; then
  echo "bench: fetches that hang (hang-bench)" >&2
  "$build_dir/bench/hang-bench" --daemon="$build_dir/draw-collector" >"$results/hang.log" 2>&1 ||
    echo "bench: hang-bench failed; see $results/hang.log" >&2
fi

{
  printf 'family\tcase\tdaemon\tlimit\tunit\tratio\ttarget\t\n'
  cat "$BENCH_TABLE"
} | column -t -s $'\t'
