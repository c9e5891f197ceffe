# shellcheck shell=bash
# Shell helpers that several scripts need, sourced from the project's top
# folder (". scripts/lib.sh") after they cd there, before anything else.
#
# The sourcing script sets, before it sources this file:
#   lib_name      the word every line of say and die starts with
#   lib_failed    what die puts before its reason ("" or "FAILED: ")
# and may set, at any time:
#   lib_pid_file  a file that gets "NAME PID" for every process started
#                 (the tests read it to check that all are gone)

# shellcheck disable=SC2154 # lib_name and lib_failed belong to the caller
say() { printf '%s: %s\n' "$lib_name" "$*"; }
die() {
  printf '%s: %s%s\n' "$lib_name" "$lib_failed" "$*" >&2
  exit 1
}

# The programs of PostgreSQL 15, as Debian 12 installs them.
pg_bin=/usr/lib/postgresql/15/bin

# A loopback port nothing listens on, below the kernel's range for
# outgoing connections.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# ---- Processes: recorded as they start, stopped by PID in reverse order
# (stop_started, from the caller's EXIT trap).

started_names=()
started_pids=()
started_signals=()

started() { # NAME PID STOP-SIGNAL
  started_names+=("$1")
  started_pids+=("$2")
  started_signals+=("$3")
  if [ -n "${lib_pid_file:-}" ]; then echo "$1 $2" >>"$lib_pid_file"; fi
}

# Whether PID still runs as a child of this script (and so is not a
# stranger that reuses the number of one that has ended).
running_child() { # PID
  local stat state parent
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r state parent _ <<<"${stat##*) }"
  [ "$parent" = "$$" ] && [ "$state" != Z ]
}

# Signals PID, a child of this script, gives it 15 s to exit, then kills
# it; reaps it.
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

# Stops every process that `started` recorded, the last one first.
stop_started() {
  local i
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do stop_one "${started_pids[i]}" "${started_signals[i]}"; done
}

# ---- Servers of our own, on free loopback ports. Each runs in a session
# of its own, so that Ctrl-C at the terminal reaches only the script, which
# stops them in its EXIT trap (stop_started).

# Starts a Redis server that keeps nothing on disk, its log in DIR; sets
# redis_port. Three ports are tried, in case another program takes the
# free one first.
# shellcheck disable=SC2034 # redis_port is read by the caller
start_redis() { # DIR
  local dir=$1 port pid i attempt
  redis_port=""
  for ((attempt = 0; attempt < 3; attempt++)); do
    port=$(free_port) || die "no free loopback port"
    (exec setsid redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no \
      --dir "$dir" --logfile "$dir/redis.log" --daemonize no) </dev/null &
    pid=$!
    started redis-server "$pid" TERM
    for ((i = 0; i < 100; i++)); do
      if redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1; then
        redis_port=$port
        return 0
      fi
      running_child "$pid" || break
      sleep 0.1
    done
    stop_one "$pid" TERM
  done
  die "Redis did not start: $(tail -n 5 "$dir/redis.log" 2>/dev/null)"
}

# Makes a PostgreSQL cluster in PG_DIR/data (superuser postgres, trusted
# on the socket and from loopback; every other user by password) and
# starts it, its logs in LOG_DIR; sets pg_port. PostgreSQL will not run as
# root: then PG_DIR must be one the postgres user can reach, and the
# cluster belongs to that user. The settings of the caller's own
# PostgreSQL client (PG* variables) are unset, so that they do not steer
# psql.
start_postgres() { # PG_DIR LOG_DIR
  local pg_dir=$1 log_dir=$2 port pid i attempt variable
  local as_postgres=()
  for variable in $(compgen -e); do
    if [[ $variable == PG* ]]; then unset "$variable"; fi
  done
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root, but there is no postgres user to run PostgreSQL as"
    chown postgres: "$pg_dir"
    as_postgres=(setpriv --reuid=postgres --regid=postgres --init-groups --)
  fi
  (cd "$pg_dir" && exec "${as_postgres[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -A trust -E UTF8 \
    --locale=C --no-sync) >"$log_dir/initdb.log" 2>&1 || die "initdb failed: $(tail -n 5 "$log_dir/initdb.log")"
  printf 'local all all trust\nhost all postgres 127.0.0.1/32 trust\nhost all all 127.0.0.1/32 scram-sha-256\n' \
    >"$pg_dir/data/pg_hba.conf"
  pg_port=""
  for ((attempt = 0; attempt < 3; attempt++)); do
    port=$(free_port) || die "no free loopback port"
    (cd "$pg_dir" && exec setsid "${as_postgres[@]}" "$pg_bin/postgres" -D "$pg_dir/data" -p "$port" \
      -c listen_addresses=127.0.0.1 -c unix_socket_directories="$pg_dir" -c fsync=off \
      -c synchronous_commit=off -c full_page_writes=off) </dev/null >>"$log_dir/postgres.log" 2>&1 &
    pid=$!
    started postgres "$pid" INT # fast shutdown
    for ((i = 0; i < 300; i++)); do
      if "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port"; then
        pg_port=$port
        return 0
      fi
      running_child "$pid" || break
      sleep 0.1
    done
    stop_one "$pid" INT
  done
  die "PostgreSQL did not start: $(tail -n 5 "$log_dir/postgres.log")"
}

# psql as the superuser of the server start_postgres started.
superuser() { # PSQL-ARGUMENTS...
  "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"
}

# The apt sources of the host that name a mirror, for mmdebstrap.
apt_sources() {
  local sources
  for sources in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$sources" ] && grep -q '^[^#]' "$sources"; then echo "$sources"; fi
  done
}
