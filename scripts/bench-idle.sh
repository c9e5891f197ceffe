#!/usr/bin/env bash
# The idle footprint: runs the shipped binary for several polling periods
# with nothing pending, against a Redis server, a PostgreSQL server and a
# companion that reports every draw announced, beside a bare libcurl program
# (bench/bare_poll.cpp) that makes the same status GETs at the same pace.
# Prints, for both: resident memory and threads at rest, CPU seconds per
# minute (median and spread over the measuring windows) and CPU per status
# query. Takes about one minute more than the windows it measures.
#
# Optional environment:
#   BENCH_BUILD_DIR            build folder (default build/; configured as
#                              Release when it has no CMake cache yet)
#   BENCH_IDLE_WINDOWS         measuring windows (default 3)
#   BENCH_IDLE_WINDOW_SECONDS  length of a window, rounded down to whole
#                              polling periods (default 60)
#   BENCH_IDLE_PERIOD_MS       polling period of both programs (default 12000)
#   BENCH_TABLE                file that the table rows are appended to
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/bench-build.sh
cmake --build "$build_dir" --target draw-collector bare-poll idle-bench >/dev/null

exec "$build_dir/bench/idle-bench" --daemon="$build_dir/draw-collector" --bare="$build_dir/bench/bare-poll" \
  --windows="${BENCH_IDLE_WINDOWS:-3}" --window-seconds="${BENCH_IDLE_WINDOW_SECONDS:-60}" \
  --period-ms="${BENCH_IDLE_PERIOD_MS:-12000}"
