#!/usr/bin/env bash
# Runs the chaos test (tests/system/chaos_test.cpp) on a plain Release build in
# build/, streaming its output: two draw-collector processes against Redis
# under Sentinel, a PostgreSQL primary with its synchronous standby and the
# in-process sandbox, while a seeded schedule kills collectors, stops and
# fails over both engines and makes the companion and the sources misbehave.
#
#   scripts/chaos.sh [MINUTES] [SEED]
#
# MINUTES: how long the schedule of faults runs (default 2, the CI form;
# the test adds a quiet spell of up to 100 s after it). SEED replays
# the schedule of an earlier run (its figure line and failure report name
# it). Exits with the test's status.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-}
seed=${2:-}
build_dir=build

scripts/install-deps.sh test
# The plain preset (Release, the suites on), also over a build/ that
# run-local.sh configured without them.
cmake --preset plain >/dev/null
cmake --build "$build_dir" --target draw-collector chaos_test

export CHAOS_RUN=1
if [ -n "$minutes" ]; then export CHAOS_MINUTES=$minutes; fi
if [ -n "$seed" ]; then export CHAOS_SEED=$seed; fi
exec "$build_dir/tests/chaos_test" --gtest_filter='Chaos.*'
