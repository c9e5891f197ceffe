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

build_dir=${RUN_LOCAL_BUILD_DIR:-build}
pid_file=${RUN_LOCAL_PID_FILE:-}
pg_bin=/usr/lib/postgresql/15/bin

say() { printf 'run-local: %s\n' "$*"; }
die() {
  printf 'run-local: %s\n' "$*" >&2
  exit 1
}

# ---- Processes: recorded as they start, stopped in reverse order.

names=()
pids=()
stop_signals=()
work=""
pg_dir=""

started() { # NAME PID STOP-SIGNAL
  names+=("$1")
  pids+=("$2")
  stop_signals+=("$3")
  if [ -n "$pid_file" ]; then echo "$1 $2" >>"$pid_file"; fi
}

# Whether PID still runs as a child of this script (and so is not a
# stranger that reuses the number of one that has ended).
running_child() { # PID
  local stat state parent
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r state parent _ <<<"${stat##*) }"
  [ "$parent" = "$$" ] && [ "$state" != Z ]
}

# Signals PID, gives it 15 s to exit, then kills it; reaps it.
stop_one() { # PID SIGNAL
  local pid=$1 signal=$2 i
  if running_child "$pid"; then
    kill -s "$signal" "$pid" 2>/dev/null
    for ((i = 0; i < 150; i++)); do
      running_child "$pid" || break
      sleep 0.1
    done
    if running_child "$pid"; then kill -s KILL "$pid" 2>/dev/null; fi
  fi
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  set +e
  trap '' INT TERM HUP
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_one "${pids[i]}" "${stop_signals[i]}"; done
  [ -z "$work" ] || rm -rf "$work"
  [ -z "$pg_dir" ] || rm -rf "$pg_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# shellcheck source=scripts/lib.sh
. scripts/lib.sh

# ---- Install and build.

scripts/install-deps.sh run
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # Only what runs: the suites and benchmarks need the test packages.
  say "configuring $build_dir (Release, without the tests)"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCOLLECTOR_BUILD_TESTS=OFF \
    -DCOLLECTOR_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$build_dir" --target draw-collector draw-sandbox
collector_bin=$build_dir/draw-collector
sandbox_bin=$build_dir/tools/draw-sandbox

# Settings of the user's own PostgreSQL client must not steer ours.
for variable in $(compgen -e); do
  if [[ $variable == PG* ]]; then unset "$variable"; fi
done
work=$(mktemp -d /tmp/run-local.XXXXXX)

# ---- Redis. Each server runs in a session of its own, so that Ctrl-C at
# the terminal reaches only this script (and the daemon, which ignores it
# as a background job): the servers are stopped by the trap, after the
# daemon, in the reverse order of their start.

redis_port=""
for _ in 1 2 3; do
  port=$(free_port) || die "no free loopback port"
  (exec setsid redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work" --logfile "$work/redis.log" --daemonize no) </dev/null &
  pid=$!
  started redis-server "$pid" TERM
  for ((i = 0; i < 100; i++)); do
    if redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1; then
      redis_port=$port
      break 2
    fi
    running_child "$pid" || break
    sleep 0.1
  done
  stop_one "$pid" TERM
done
[ -n "$redis_port" ] || die "Redis did not start: $(tail -n 5 "$work/redis.log" 2>/dev/null)"

# ---- PostgreSQL. It will not run as root: then the cluster belongs to the
# postgres user, and its programs run as that user.

pg_dir=$(mktemp -d /tmp/run-local-pg.XXXXXX)
as_postgres=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || die "running as root, but there is no postgres user to run PostgreSQL as"
  chown postgres: "$pg_dir"
  as_postgres=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
(cd "$pg_dir" && exec "${as_postgres[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -A trust -E UTF8 \
  --locale=C --no-sync) >"$work/initdb.log" 2>&1 || die "initdb failed: $(tail -n 5 "$work/initdb.log")"
cat >"$pg_dir/data/pg_hba.conf" <<'EOF'
local all all trust
host all postgres 127.0.0.1/32 trust
host all all 127.0.0.1/32 scram-sha-256
EOF

pg_port=""
for _ in 1 2 3; do
  port=$(free_port) || die "no free loopback port"
  (cd "$pg_dir" && exec setsid "${as_postgres[@]}" "$pg_bin/postgres" -D "$pg_dir/data" -p "$port" \
    -c listen_addresses=127.0.0.1 -c unix_socket_directories="$pg_dir" -c fsync=off \
    -c synchronous_commit=off -c full_page_writes=off) </dev/null >>"$work/postgres.log" 2>&1 &
  pid=$!
  started postgres "$pid" INT # fast shutdown
  for ((i = 0; i < 300; i++)); do
    if "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port"; then
      pg_port=$port
      break 2
    fi
    running_child "$pid" || break
    sleep 0.1
  done
  stop_one "$pid" INT
done
[ -n "$pg_port" ] || die "PostgreSQL did not start: $(tail -n 5 "$work/postgres.log")"

# The results table, and a user that may read and add rows. The password
# goes through standard input and a 0600 file, never a command line.
db_password=$(head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
superuser() { "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }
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
  running_child "${pids[-1]}" || die "draw-sandbox did not start"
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
wait "${pids[-1]}" || status=$?
say "draw-collector exited with status $status"
exit "$status"
