#!/usr/bin/env bash
# The package on a pristine Debian 12: builds it (scripts/package.sh, with
# an earlier version beside it), makes a bookworm root with mmdebstrap that
# holds nothing but the minimal base, and in that root
#   - apt-get installs ./draw-collector_<version>_<arch>.deb, which must
#     bring every library it needs through its declared dependencies;
#   - runs draw-collector --version, which must print the changelog's version;
#   - installs man-db (only now, after the install proved the dependencies)
#     and renders man 8 draw-collector;
#   - runs draw-collector-check against a Redis and a PostgreSQL that this
#     script starts on the host's loopback (the root shares the network)
#     and draw-sandbox, the companion and the five sources; no FAIL allowed;
#   - installs systemd and has systemd-analyze verify the installed unit;
#   - starts the installed daemon with the installed settings file, its
#     placeholders replaced by the sandbox's addresses, and waits for a draw
#     stored in PostgreSQL;
#   - purges the package, after which no file of it is left;
#   - installs the earlier version, whose settings file differs, edits
#     that file, upgrades to this version, and checks that the edit is kept;
#   - runs scripts/systemd-test.sh: the package in a root booted with
#     systemd as PID 1 (failures at the first try, READY and STATUS, the
#     journal's priorities, the watchdog, upgrades, remove, purge, the
#     unit's exposure).
# Right after install-deps it checks the build dependencies and every
# command it calls, so that a package missing from install-deps fails here.
# Ends with one summary line. Needs root (mmdebstrap, chroot, mount) and
# Debian's mirrors (those of the host's apt sources). Everything it starts
# it stops, by PID; everything it mounts it unmounts; the root is removed.
#
# Optional environment:
#   PACKAGE_TEST_BUILD_DIR  build folder with tools/draw-sandbox (default
#                           build/; configured as run-local.sh does when it
#                           has no CMake cache yet)
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2034 # read by scripts/lib.sh
lib_name=package-test lib_failed="FAILED: "
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
started_at=$(date +%s)
build_dir=${PACKAGE_TEST_BUILD_DIR:-build}
[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, chroot, mount): sudo $0"

# ---- Clean-up: processes by PID in reverse order, then mounts, then the
# folders (only once nothing is mounted below them).

work=""
root=""

# The mount points below the root, deepest first.
mounts_below_root() {
  [ -n "$root" ] || return 0
  awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r
}

# The PIDs of the processes whose root is the root.
processes_in_root() {
  [ -n "$root" ] || return 0
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then echo "${proc#/proc/}"; fi
  done
}

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  set +e
  trap '' INT TERM HUP
  local i point
  stop_started
  # Whatever still runs inside the root was started in it by this script
  # (a maintainer script's child, a daemon of a failed step): by PID,
  # waiting up to 15 s for them to go.
  for ((i = 0; i < 150; i++)); do
    [ -n "$(processes_in_root)" ] || break
    for point in $(processes_in_root); do kill -s KILL "$point" 2>/dev/null; done
    sleep 0.1
  done
  for point in $(mounts_below_root); do umount "$point" || umount -l "$point"; done
  if [ -n "$(mounts_below_root)" ]; then
    echo "package-test: $root still has mounts; left in place" >&2
  elif [ -n "$root" ]; then
    rm -rf "$root"
  fi
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Runs COMMAND in the root, with a clean environment.
root_env=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
in_root() { # COMMAND...
  chroot "$root" "${root_env[@]}" "$@"
}

# The shell text that runs a program with the settings as the unit hands
# them over: the settings file, and the password as a file.
settings_run='set -a; . /etc/draw-collector/draw-collector.env; set +a
  COLLECTOR_DB_PASSWORD_FILE=/etc/draw-collector/db-password exec "$@"'

# ---- The packages, and the sandbox on the host.

scripts/install-deps.sh package
# A package that this proof or the build needs and install-deps left out
# fails here, by name, not halfway through: the build dependencies
# (debian/control, build-essential included), and every command the
# scripts call.
dpkg-checkbuilddeps || die "install-deps.sh package misses build dependencies (above)"
for command in dpkg-buildpackage lintian mmdebstrap systemd-nspawn nsenter setpriv chroot redis-server redis-cli \
  "$pg_bin/initdb" "$pg_bin/postgres" "$pg_bin/psql" "$pg_bin/pg_isready"; do
  command -v "$command" >/dev/null || die "install-deps.sh package installs no $command"
done
package_out=$(mktemp -d /tmp/package-test-debs.XXXXXX)
work=$package_out
PACKAGE_OUT_DIR=$package_out PACKAGE_EARLIER=1 scripts/package.sh
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=draw-collector_${version}_${arch}.deb
earlier_deb=draw-collector_${version}~earlier_${arch}.deb
if [ ! -f "$package_out/$deb" ] || [ ! -f "$package_out/$earlier_deb" ]; then die "scripts/package.sh made no $deb"; fi
built_at=$(date +%s)

if [ ! -f "$build_dir/CMakeCache.txt" ]; then cmake --preset local -B "$build_dir" >/dev/null; fi
cmake --build "$build_dir" --target draw-sandbox >/dev/null
sandbox_bin=$build_dir/tools/draw-sandbox

# ---- The pristine root: bookworm's minimal base from the host's mirrors.

root=$(mktemp -d /tmp/package-test-root.XXXXXX)
mapfile -t mirrors < <(apt_sources)
[ ${#mirrors[@]} -gt 0 ] || die "the host has no apt sources"
say "mmdebstrap --variant=minbase bookworm (mirrors of ${mirrors[*]})"
mmdebstrap --quiet --variant=minbase bookworm "$root" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  die "mmdebstrap: $(tail -n 5 "$work/mmdebstrap.log")"
# Nothing installed in the root starts a service.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mkdir -p "$root/debs"
cp "$package_out/$deb" "$package_out/$earlier_deb" "$root/debs/"
rooted_at=$(date +%s)

# ---- Install: only the package's declared dependencies come with it.

in_root apt-get update -qq >"$work/apt.log" 2>&1 || die "apt-get update: $(tail -n 5 "$work/apt.log")"
in_root apt-get install -y -qq --no-install-recommends "/debs/$deb" >"$work/apt.log" 2>&1 ||
  die "apt-get install ./$deb: $(tail -n 10 "$work/apt.log")"
say "apt-get install ./$deb: done"
for file in /usr/bin/draw-collector /usr/bin/draw-collector-check /lib/systemd/system/draw-collector.service \
  /etc/draw-collector/draw-collector.env /usr/share/doc/draw-collector/schema.sql \
  /usr/share/doc/draw-collector/roles.sql /usr/share/doc/draw-collector/migrate-unique.sql \
  /usr/share/doc/draw-collector/migrate-evidence.sql \
  /usr/share/doc/draw-collector/operating.md /usr/share/doc/draw-collector/deploying.md \
  /usr/share/doc/draw-collector/settings.md /usr/share/doc/draw-collector/draw-collector.rules.yml \
  /usr/share/man/man8/draw-collector.8.gz \
  /usr/share/man/man8/draw-collector-check.8.gz; do
  [ -e "$root$file" ] || die "the package installed no $file"
done
grep -qx /etc/draw-collector/draw-collector.env "$root/var/lib/dpkg/info/draw-collector.conffiles" ||
  die "the settings file is no conffile"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/draw-collector.service" ] ||
  die "installing enabled the unit"

shown=$(in_root draw-collector --version)
[ "$shown" = "draw-collector $version" ] || die "draw-collector --version printed \"$shown\", not $version"
say "draw-collector --version: $shown"

# ---- The man page, with man-db installed for this step only.

in_root apt-get install -y -qq --no-install-recommends man-db >"$work/apt.log" 2>&1 ||
  die "apt-get install man-db: $(tail -n 5 "$work/apt.log")"
in_root env MANWIDTH=80 man -P cat 8 draw-collector >"$work/man.txt" 2>"$work/man.err" ||
  die "man 8 draw-collector: $(cat "$work/man.err")"
for heading in SYNOPSIS SETTINGS "EXIT STATUS" FILES SIGNALS "CONSOLE LINES"; do
  grep -q "^$heading" "$work/man.txt" || die "man 8 draw-collector has no $heading"
done
grep -q "draw-collector $version" "$work/man.txt" || die "man 8 draw-collector does not name version $version"
[ ! -s "$work/man.err" ] || die "man 8 draw-collector warned: $(head -n 3 "$work/man.err")"
man_lines=$(wc -l <"$work/man.txt")
say "man 8 draw-collector: $man_lines lines"

# ---- The servers on the host's loopback: Redis, PostgreSQL with the
# database made from the installed SQL files, and the sandbox.

start_redis "$work"
pg_dir=$work/pg
mkdir "$pg_dir"
# The postgres user must reach its folder.
chmod o+x "$work"
start_postgres "$pg_dir" "$work"

# As docs/deploying.md has the operator do it, from the installed files.
db_password=$(head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
superuser -d postgres -c "CREATE DATABASE ruvo" >/dev/null
superuser -d ruvo -f "$root/usr/share/doc/draw-collector/schema.sql" >/dev/null
superuser -d ruvo -f "$root/usr/share/doc/draw-collector/roles.sql" >/dev/null
superuser -d ruvo -c "ALTER ROLE collector LOGIN PASSWORD '$db_password'" >/dev/null
(umask 077 && printf '%s\n' "$db_password" >"$root/etc/draw-collector/db-password")

"$sandbox_bin" --env-file="$work/sandbox.env" </dev/null >"$work/sandbox.log" 2>&1 &
started draw-sandbox $! TERM
for ((i = 0; i < 100; i++)); do
  [ -f "$work/sandbox.env" ] && break
  sleep 0.1
done
[ -f "$work/sandbox.env" ] || die "draw-sandbox did not start: $(tail -n 5 "$work/sandbox.log")"

# The installed settings file, its placeholders and defaults replaced by
# the sandbox's and the servers' addresses.
env_file=$root/etc/draw-collector/draw-collector.env
while IFS='=' read -r name value; do
  [[ $name == COLLECTOR_* ]] || continue
  sed -i "s|^#\{0,1\}$name=.*|$name=$value|" "$env_file"
done < <(cat "$work/sandbox.env"; printf 'COLLECTOR_REDIS_ADDR=127.0.0.1:%s\nCOLLECTOR_DB_ADDR=127.0.0.1:%s\n' \
  "$redis_port" "$pg_port")
if grep -q '\.invalid' "$env_file"; then die "placeholders left in the settings file: $(grep '\.invalid' "$env_file")"; fi

# ---- The pre-flight check: every check but the state folder (which
# systemd would create) must pass.

status=0
in_root /bin/sh -c "$settings_run" sh draw-collector-check >"$work/check.txt" 2>&1 || status=$?
sed 's/^/package-test:   /' "$work/check.txt"
[ "$status" -eq 0 ] || die "draw-collector-check exited with status $status"
checks_ok=$(grep -c '^OK' "$work/check.txt" || true)
checks_warn=$(grep -c '^WARN' "$work/check.txt" || true)
[ "$checks_ok" -ge 10 ] || die "draw-collector-check: only $checks_ok OK lines"

# ---- The unit, with systemd installed for this step only.

in_root apt-get install -y -qq --no-install-recommends systemd >"$work/apt.log" 2>&1 ||
  die "apt-get install systemd: $(tail -n 5 "$work/apt.log")"
in_root systemd-analyze verify /lib/systemd/system/draw-collector.service >"$work/verify.txt" 2>&1 ||
  die "systemd-analyze verify: $(cat "$work/verify.txt")"
[ ! -s "$work/verify.txt" ] || die "systemd-analyze verify: $(cat "$work/verify.txt")"
say "systemd-analyze verify draw-collector.service: no finding"

# ---- The installed daemon stores a draw of the sandbox.

daemon_started=$(date +%s)
# chroot, env and sh each exec the next, so that $! is the daemon's PID.
(exec chroot "$root" "${root_env[@]}" /bin/sh -c "$settings_run" sh draw-collector) </dev/null >"$work/daemon.log" 2>&1 &
daemon_pid=$!
started draw-collector "$daemon_pid" TERM
stored=""
for ((i = 0; i < 1200; i++)); do
  stored=$(superuser -d ruvo -At -c "SELECT count(*) FROM data" 2>/dev/null || true)
  [ "${stored:-0}" -gt 0 ] && break
  kill -0 "$daemon_pid" 2>/dev/null || die "draw-collector exited: $(tail -n 5 "$work/daemon.log")"
  sleep 0.1
done
[ "${stored:-0}" -gt 0 ] || die "no draw stored in 120 s: $(tail -n 5 "$work/daemon.log")"
stored_after=$(($(date +%s) - daemon_started))
say "draw-collector stored a draw after ${stored_after} s: $(grep -m 1 '来源：' "$work/daemon.log" || true)"
# The shipped settings keep each stored draw's evidence, right after it.
evidence=""
for ((i = 0; i < 100; i++)); do
  evidence=$(superuser -d ruvo -At -c "SELECT count(*) FROM draw_evidence e JOIN data d ON d.id = e.data_id" \
    2>/dev/null || true)
  [ "${evidence:-0}" -gt 0 ] && break
  sleep 0.1
done
[ "${evidence:-0}" -gt 0 ] || die "a draw was stored but no evidence row: $(tail -n 5 "$work/daemon.log")"
stop_one "$daemon_pid" TERM
[ -z "$(processes_in_root)" ] || die "still running in the root after the daemon stopped: $(processes_in_root)"

# ---- Purge: nothing of the package is left; what the operator wrote
# under /etc/draw-collector and the state folder go too (debian/postrm).
# man-db's cache of formatted pages (/var/cache/man) is man-db's, which
# drops stale pages itself.

in_root apt-get purge -y -qq draw-collector >"$work/apt.log" 2>&1 || die "apt-get purge: $(tail -n 5 "$work/apt.log")"
# Every file of the root that names the package, after a purge.
left_behind() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./debs -o -path ./var/cache/man \) -prune -o \
    -name '*draw-collector*' -print)
}
left=$(left_behind)
[ -z "$left" ] || die "purge left: $left"
say "apt-get purge draw-collector: nothing left"

# ---- Upgrade: an edited settings file survives it.

in_root apt-get install -y -qq --no-install-recommends "/debs/$earlier_deb" >"$work/apt.log" 2>&1 ||
  die "apt-get install ./$earlier_deb: $(tail -n 5 "$work/apt.log")"
grep -q "earlier build" "$env_file" || die "the earlier package's settings file is not its own"
sed -i 's|^COLLECTOR_DB_USER=.*|COLLECTOR_DB_USER=edited_before_the_upgrade|' "$env_file"
cp "$env_file" "$work/env.edited"
# The earlier file differs from this version's (scripts/package.sh), so
# dpkg meets a conffile both sides changed. At a terminal it asks, and
# keeping the edited file is its default answer; without one, this is how
# unattended upgrades answer.
in_root apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confdef \
  -o Dpkg::Options::=--force-confold "/debs/$deb" >"$work/apt.log" 2>&1 ||
  die "upgrade to ./$deb: $(tail -n 5 "$work/apt.log")"
shown=$(in_root draw-collector --version)
[ "$shown" = "draw-collector $version" ] || die "after the upgrade --version printed \"$shown\""
cmp -s "$env_file" "$work/env.edited" || die "the upgrade changed the edited settings file"
say "upgrade ${version}~earlier -> $version: the edited settings file is kept"
[ -f "$env_file.dpkg-dist" ] || die "the upgrade kept no draw-collector.env.dpkg-dist beside the edited file"
in_root apt-get purge -y -qq draw-collector >"$work/apt.log" 2>&1 || die "apt-get purge: $(tail -n 5 "$work/apt.log")"
left=$(left_behind)
[ -z "$left" ] || die "purge after the upgrade left: $left"

# ---- Under a real systemd (scripts/systemd-test.sh): a database of its
# own, made from the package's SQL files, a Redis emptied of this run's
# locks and cache, and a sandbox of its own.

superuser -d postgres -c "CREATE DATABASE ruvo_systemd" >/dev/null
superuser -d ruvo_systemd -f deploy/schema.sql >/dev/null
superuser -d ruvo_systemd -f deploy/roles.sql >/dev/null
redis-cli -p "$redis_port" flushall >/dev/null
(umask 077 && printf '%s\n' "$db_password" >"$work/db-password")
systemd_started=$(date +%s)
SYSTEMD_TEST_REDIS_ADDR=127.0.0.1:$redis_port SYSTEMD_TEST_DB_ADDR=127.0.0.1:$pg_port \
  SYSTEMD_TEST_DB_NAME=ruvo_systemd SYSTEMD_TEST_DB_PASSWORD_FILE=$work/db-password \
  SYSTEMD_TEST_SANDBOX=$sandbox_bin scripts/systemd-test.sh "$package_out/$deb" "$package_out/$earlier_deb" ||
  die "the test under systemd failed (above)"
systemd_s=$(($(date +%s) - systemd_started))

say "passed: $deb installs on a pristine bookworm root, --version $version, man page $man_lines lines," \
  "check $checks_ok OK $checks_warn WARN 0 FAIL, unit verified, a draw stored ${stored_after} s after start," \
  "purge leaves nothing, upgrade keeps the settings file; build $((built_at - started_at)) s," \
  "root $((rooted_at - built_at)) s, under systemd $systemd_s s, in all $(($(date +%s) - started_at)) s"
