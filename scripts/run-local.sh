#!/usr/bin/env bash
# The README's first command. Installs what is missing, builds, and runs
# the daemon in the foreground against a complete local sandbox of its own:
# a Redis server, a PostgreSQL server (database ruvo, deploy/schema.sql, a
# user whose password reaches the daemon through a 0600 file) and
# draw-sandbox, which plays the companion service and the five public
# sources. Every server listens on a free loopback port and keeps its data
# in a temporary folder. Ctrl-C stops everything this script started and
# removes the folders; nothing is left running.
#
# Optional environment:
#   RUN_LOCAL_BUILD_DIR  build folder (default build/; configured as Release
#                        when it has no CMake cache yet)
#   RUN_LOCAL_PID_FILE   "name pid" is appended to it for every process
#                        started (the tests check that all are gone)
#   SANDBOX_DRAW_INTERVAL, SANDBOX_PUBLICATION_DELAY  passed to draw-sandbox
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2034 # read by scripts/lib.sh
lib_name=run-local lib_failed="" lib_pid_file=${RUN_LOCAL_PID_FILE:-}
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
build_dir=${RUN_LOCAL_BUILD_DIR:-build}
work=""
pg_dir=""

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  set +e
  trap '' INT TERM HUP
  stop_started
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$pg_dir" ] || rm -rf "$pg_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- Install and build.

scripts/install-deps.sh run
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # Only what runs: the suites and benchmarks need the test packages.
  say "configuring $build_dir (the preset local: Release, without the tests)"
  cmake --preset local -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" --target draw-collector draw-sandbox
collector_bin=$build_dir/draw-collector
sandbox_bin=$build_dir/tools/draw-sandbox

work=$(mktemp -d /tmp/run-local.XXXXXX)

# ---- Redis and PostgreSQL (scripts/lib.sh), stopped by the trap after
# the daemon, in the reverse order of their start.

start_redis "$work"
pg_dir=$(mktemp -d /tmp/run-local-pg.XXXXXX)
start_postgres "$pg_dir" "$work"

# The results table, and a user that may read and add rows. The password
# goes through standard input and a 0600 file, never a command line.
db_password=$(head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
# As docs/deploying.md has the operator do it: the schema, then the role.
superuser -d postgres -c "CREATE DATABASE ruvo" >/dev/null
superuser -d ruvo -f deploy/schema.sql >/dev/null
superuser -d ruvo -f deploy/roles.sql >/dev/null
superuser -d ruvo -c "ALTER ROLE collector LOGIN PASSWORD '$db_password'" >/dev/null
(umask 077 && printf '%s\n' "$db_password" >"$work/db-password")
say "Redis on 127.0.0.1:$redis_port; PostgreSQL on 127.0.0.1:$pg_port (database ruvo, user collector)"

# ---- The companion service and the five sources (draw-sandbox also ends
# when this script does, whatever way it ends).

(exec setsid "$sandbox_bin" --env-file="$work/sandbox.env") </dev/null &
started draw-sandbox $! TERM
for ((i = 0; i < 100; i++)); do
  [ -f "$work/sandbox.env" ] && break
  running_child "${started_pids[-1]}" || die "draw-sandbox did not start"
  sleep 0.1
done
[ -f "$work/sandbox.env" ] || die "draw-sandbox did not start in 10 s"

# ---- The daemon, with its normal polling period.

set -a
# shellcheck disable=SC1091
. "$work/sandbox.env"
set +a
unset COLLECTOR_DB_PASSWORD
export COLLECTOR_REDIS_ADDR=127.0.0.1:$redis_port
export COLLECTOR_DB_ADDR=127.0.0.1:$pg_port
export COLLECTOR_DB_NAME=ruvo
export COLLECTOR_DB_USER=collector
export COLLECTOR_DB_PASSWORD_FILE=$work/db-password
export COLLECTOR_STATE_DIR=$work/state
export COLLECTOR_EVIDENCE=1  # as the shipped settings file has it
say "running $collector_bin, which asks every 12 s: 来源： and 成功入库： lines of games 1, 4, 7"
say "and 9 follow within a minute, and one for each new draw after that. Ctrl-C stops everything."
"$collector_bin" </dev/null &
started draw-collector $! TERM
status=0
wait "${started_pids[-1]}" || status=$?
say "draw-collector exited with status $status"
exit "$status"
