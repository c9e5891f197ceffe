#!/usr/bin/env bash
# The package under a real systemd: boots a bookworm root with systemd as
# PID 1 (systemd-nspawn --boot, the root kept pristine by --volatile=overlay)
# and, as an operator would, installs the package there and checks
#   - a missing credential file and a placeholder setting each fail the
#     unit at the first try (failed, NRestarts=0), the daemon's reason at
#     error priority in the journal;
#   - an upgrade over a stopped unit leaves it stopped, unattended (no
#     terminal, an edited settings file, --force-confdef --force-confold);
#   - the started unit is active once the daemon says READY=1, shows the
#     last tick in its status text, and its journal holds the daemon's
#     lines at their priorities: info (a stored draw), warning (a source
#     that refuses connections) and error (the placeholder refused above);
#   - the watchdog (shortened by a drop-in) kills a daemon frozen with
#     SIGSTOP and systemd starts a new one;
#   - remove stops the daemon and keeps its state folder;
#   - an upgrade over a running, enabled unit restarts it into the new
#     binary and keeps it enabled;
#   - systemd-analyze security rates the unit's exposure at most 1.5;
#   - purge leaves nothing running and removes the state folder.
# Ends with one figure line. Run by scripts/package-test.sh, which gives it
# the packages and the servers; by hand:
#
#   sudo SYSTEMD_TEST_REDIS_ADDR=127.0.0.1:6379 SYSTEMD_TEST_DB_ADDR=127.0.0.1:5432 \
#     SYSTEMD_TEST_DB_NAME=ruvo SYSTEMD_TEST_DB_PASSWORD_FILE=/path/to/password \
#     SYSTEMD_TEST_SANDBOX=build/tools/draw-sandbox \
#     scripts/systemd-test.sh draw-collector_V_amd64.deb draw-collector_V~earlier_amd64.deb
#
# The database must be made from the package's SQL files, with the role
# collector allowed to log in with the password of the file; the script
# starts its own draw-sandbox. The container shares the host's network
# (no --private-network), so the daemon reaches those servers on the
# host's loopback. Needs root (mmdebstrap, nspawn, cgroups) and Debian's
# mirrors (those of the host's apt sources). nspawn runs in a cgroup of its
# own; at the end everything left there is killed by PID and the root is
# removed.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2034 # read by scripts/lib.sh
lib_name=systemd-test lib_failed="FAILED: "
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
[ "$(id -u)" -eq 0 ] || die "needs root (mmdebstrap, systemd-nspawn, cgroups): sudo $0"
[ $# -eq 2 ] || die "usage: $0 DEB EARLIER-DEB"
deb=$1
earlier_deb=$2
for variable in SYSTEMD_TEST_REDIS_ADDR SYSTEMD_TEST_DB_ADDR SYSTEMD_TEST_DB_NAME SYSTEMD_TEST_DB_PASSWORD_FILE \
  SYSTEMD_TEST_SANDBOX; do
  [ -n "${!variable:-}" ] || die "$variable is not set"
done
for file in "$deb" "$earlier_deb" "$SYSTEMD_TEST_DB_PASSWORD_FILE" "$SYSTEMD_TEST_SANDBOX"; do
  [ -f "$file" ] || die "no $file"
done

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
started_at=$(now)
unit=draw-collector.service
version=$(dpkg-deb -f "$deb" Version)

# ---- Clean-up: the sandbox, then everything in nspawn's cgroups (the
# container's systemd and all it started) by PID, then the folders.

work=$(mktemp -d /tmp/systemd-test.XXXXXX)
root=""
cgroup_name=draw-collector-systemd-test.$$
# A hybrid host has the unified hierarchy and systemd's named one beside
# the controllers; a unified-only host has just /sys/fs/cgroup.
cgroups=()
for hierarchy in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
  if [ -d "$hierarchy" ]; then cgroups+=("$hierarchy/$cgroup_name"); fi
done
[ ${#cgroups[@]} -gt 0 ] || cgroups=(/sys/fs/cgroup/"$cgroup_name")
nspawn_pid=""

# The PIDs in nspawn's cgroups, the sub-cgroups of the container included.
cgroup_pids() {
  local dir
  for dir in "${cgroups[@]}"; do
    [ -d "$dir" ] && find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null
  done | sort -u
}

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  set +e
  trap '' INT TERM HUP
  local dir pid i
  stop_started
  # cgroup.kill (Linux 5.14) ends the whole subtree at once; the PIDs one
  # by one are the fallback, and catch what the first pass missed.
  # (Quiet: bash reports a job killed by a signal when it reaps it.)
  {
    for ((i = 0; i < 50; i++)); do
      [ -n "$(cgroup_pids)" ] || break
      for dir in "${cgroups[@]}"; do
        [ -w "$dir/cgroup.kill" ] && echo 1 >"$dir/cgroup.kill"
      done
      for pid in $(cgroup_pids); do kill -KILL "$pid"; done
      sleep 0.1
    done
    [ -z "$nspawn_pid" ] || wait "$nspawn_pid"
  } 2>/dev/null
  [ -z "$(cgroup_pids)" ] || echo "systemd-test: still running in ${cgroups[*]}: $(cgroup_pids)" >&2
  for dir in "${cgroups[@]}"; do
    [ -d "$dir" ] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  if [ -n "$root" ]; then
    if awk -v root="$root" '$2 == root || index($2, root "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
      echo "systemd-test: $root still has mounts; left in place" >&2
    else
      # nspawn's lock file of the root lies beside it.
      rm -rf "$root" "$(dirname "$root")/.#$(basename "$root").lck"
    fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- The root: bookworm's minimal base with systemd and the package's
# libraries (so that installing it in the container downloads nothing).

root=$(mktemp -d /tmp/systemd-test-root.XXXXXX)
mapfile -t mirrors < <(apt_sources)
[ ${#mirrors[@]} -gt 0 ] || die "the host has no apt sources"
# "libc6 (>= 2.34), libfoo | libbar" -> "libc6,libfoo"
libraries=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep . | paste -sd, -)
mmdebstrap --quiet --variant=minbase --include="systemd,systemd-sysv,dbus,$libraries" bookworm "$root" \
  "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 || die "mmdebstrap: $(tail -n 5 "$work/mmdebstrap.log")"
mkdir "$root/debs"
cp "$deb" "$earlier_deb" "$root/debs/"
deb_in=/debs/$(basename "$deb")
earlier_in=/debs/$(basename "$earlier_deb")
rooted_at=$(now)

# ---- The sandbox on the host's loopback, drawing often.

"$SYSTEMD_TEST_SANDBOX" --env-file="$work/sandbox.env" --draw-interval=4-6 --publication-delay=1 \
  </dev/null >"$work/sandbox.log" 2>&1 &
started draw-sandbox $! TERM
for ((i = 0; i < 100; i++)); do
  [ -f "$work/sandbox.env" ] && break
  sleep 0.1
done
[ -f "$work/sandbox.env" ] || die "draw-sandbox did not start: $(tail -n 5 "$work/sandbox.log")"
dead_port=$(free_port) || die "no free loopback port"

# ---- The boot, in cgroups of its own.

for dir in "${cgroups[@]}"; do mkdir "$dir"; done
boot_started=$(now)
(
  for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
  exec systemd-nspawn --quiet --boot --register=no --keep-unit --volatile=overlay --console=pipe -D "$root"
) </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!

# The PIDs whose parent is PARENT (from /proc: procps may not be installed).
children_of() { # PARENT
  local file stat rest
  for file in /proc/[0-9]*/stat; do
    stat=$(cat "$file" 2>/dev/null) || continue
    # "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    rest=${stat##*) }
    rest=${rest#* }
    if [ "${rest%% *}" = "$1" ]; then echo "${stat%% *}"; fi
  done
}

# The container's PID 1: nspawn's child whose PID in its own namespace is 1.
leader=""
for ((i = 0; i < 200; i++)); do
  for pid in $(children_of "$nspawn_pid"); do
    if grep -Eq '^NSpid:.*[[:space:]]1$' "/proc/$pid/status" 2>/dev/null; then leader=$pid; fi
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || die "systemd-nspawn ended: $(tail -n 5 "$work/nspawn.log")"
  sleep 0.05
done
[ -n "$leader" ] || die "no PID 1 in the container after 10 s: $(tail -n 5 "$work/nspawn.log")"

# Runs COMMAND in the container, with a clean environment and no terminal.
in_box() { # COMMAND...
  nsenter -t "$leader" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}
# Runs COMMAND in the container with this script's standard input.
in_box_fed() { # COMMAND...
  nsenter -t "$leader" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}

# Until its manager listens, systemctl says "offline"; then "starting"
# until the boot is done.
state=""
for ((i = 0; i < 600; i++)); do
  state=$(in_box systemctl is-system-running 2>/dev/null) || true
  case $state in running | degraded | maintenance | stopping) break ;; esac
  sleep 0.05
done
[ "$state" = running ] || die "the container's systemd is \"$state\", not running: $(in_box systemctl --failed --no-legend)"
boot_s=$(since "$boot_started")
say "booted: systemd $(in_box systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') as PID 1 in ${boot_s} s"

show() { in_box systemctl show -P "$1" "$unit"; }
# Waits up to SECONDS for the unit's PROPERTY to be VALUE.
wait_for() { # PROPERTY VALUE SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    [ "$(show "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
apt_install() { # DEB
  in_box apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confdef \
    -o Dpkg::Options::=--force-confold "$1" >"$work/apt.log" 2>&1 || die "apt-get install $1: $(tail -n 5 "$work/apt.log")"
}
# The daemon's own lines in the journal at exactly PRIORITY.
daemon_lines() { # PRIORITY
  in_box journalctl --no-pager -q -o cat SYSLOG_IDENTIFIER=draw-collector -p "$1..$1"
}
# Waits up to SECONDS for a daemon line at PRIORITY that holds TEXT.
wait_for_line() { # PRIORITY TEXT SECONDS
  local i
  for ((i = 0; i < $3 * 5; i++)); do
    daemon_lines "$1" | grep -qF -- "$2" && return 0
    sleep 0.2
  done
  return 1
}
# The PIDs in the container whose program is the daemon, as the host sees them.
daemons_running() {
  local pid
  for pid in $(cgroup_pids); do
    case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in */draw-collector | */draw-collector" (deleted)") echo "$pid" ;; esac
  done
}
# Checks that the unit failed at its first try with exit status STATUS.
failed_once() { # WHAT STATUS
  wait_for ActiveState failed 30 || die "$1: the unit is $(show ActiveState)/$(show SubState), not failed"
  [ "$(show NRestarts)" = 0 ] || die "$1: the unit was restarted $(show NRestarts) times"
  [ "$(show Result)" = exit-code ] || die "$1: Result=$(show Result), not exit-code"
  [ "$(show ExecMainStatus)" = "$2" ] || die "$1: exit status $(show ExecMainStatus), not $2"
}

# ---- Install: disabled, not started.

apt_install "$earlier_in"
[ "$(in_box systemctl is-enabled "$unit" || true)" = disabled ] || die "installing enabled the unit"
[ "$(show ActiveState)" = inactive ] || die "installing started the unit: $(show ActiveState)"

# ---- A missing credential: failed at once, systemd's reason at error
# priority.

in_box systemctl start "$unit" >/dev/null 2>&1 && die "the unit started without /etc/draw-collector/db-password"
failed_once "without db-password" 243
wait_for_line err "cannot read a credential file of the unit: /etc/draw-collector/db-password" 10 ||
  die "no error line names the credential file: $(in_box journalctl --no-pager -q -o cat -u "$unit" | tail -n 5)"
say "no db-password file: failed at the first try (243/CREDENTIALS, NRestarts=0), the file named at priority err"

# ---- A placeholder setting: failed at once, the daemon's line at error
# priority.

in_box_fed /bin/sh -c 'umask 077 && cat >/etc/draw-collector/db-password' <"$SYSTEMD_TEST_DB_PASSWORD_FILE"
in_box systemctl reset-failed "$unit"
in_box systemctl start "$unit" >/dev/null 2>&1 && die "the unit started with the placeholders of the settings file"
failed_once "placeholder sources" 2
wait_for_line err "still a placeholder" 10 ||
  die "no error line names the placeholders: $(in_box journalctl --no-pager -q -o cat -u "$unit" | tail -n 5)"
say "placeholder sources: failed at the first try (2, NRestarts=0), the reason at priority err"

# ---- The settings: the sandbox, the servers, a short polling period, and
# game 7's source on a port that refuses connections (warning lines).

env_file=/etc/draw-collector/draw-collector.env
{
  grep '^COLLECTOR_' "$work/sandbox.env" | grep -v '^COLLECTOR_SOURCE_TJSSC_STATS='
  printf 'COLLECTOR_SOURCE_TJSSC_STATS=127.0.0.1:%s\n' "$dead_port"
  printf 'COLLECTOR_REDIS_ADDR=%s\nCOLLECTOR_DB_ADDR=%s\nCOLLECTOR_DB_NAME=%s\n' "$SYSTEMD_TEST_REDIS_ADDR" \
    "$SYSTEMD_TEST_DB_ADDR" "$SYSTEMD_TEST_DB_NAME"
  printf 'COLLECTOR_POLL_INTERVAL_MS=2000\nCOLLECTOR_FETCH_TIMEOUT_MS=5000\n'
} >"$work/settings"
while IFS='=' read -r name value; do
  in_box sed -i "s|^#\{0,1\}$name=.*|$name=$value|" "$env_file"
done <"$work/settings"
in_box grep -q "^COLLECTOR_POLL_INTERVAL_MS=2000" "$env_file" || die "the settings file was not edited"
if in_box grep -q '\.invalid' "$env_file"; then die "placeholders left: $(in_box grep '\.invalid' "$env_file")"; fi
in_box cp "$env_file" /root/env.edited
in_box systemctl reset-failed "$unit"

# ---- An unattended upgrade over the stopped unit: still stopped, the
# edited settings file kept.

apt_install "$deb_in"
[ "$(in_box draw-collector --version)" = "draw-collector $version" ] || die "the upgrade did not install $version"
[ "$(show ActiveState)" = inactive ] || die "the upgrade started the stopped unit: $(show ActiveState)"
[ "$(in_box systemctl is-enabled "$unit" || true)" = disabled ] || die "the upgrade enabled the unit"
in_box cmp -s "$env_file" /root/env.edited || die "the upgrade changed the edited settings file"
say "upgrade over the stopped unit: still inactive and disabled, the edited settings file kept"

# ---- Start: READY, STATUS, the journal's priorities.

ready_started=$(now)
in_box systemctl enable --now "$unit" >"$work/start.log" 2>&1 || die "systemctl enable --now: $(cat "$work/start.log")
$(in_box journalctl --no-pager -q -o cat -u "$unit" | tail -n 10)"
# Type=notify: the start job ends only once the daemon sent READY=1.
[ "$(show ActiveState)" = active ] || die "started, the unit is $(show ActiveState)"
ready_s=$(since "$ready_started")
for ((i = 0; i < 300; i++)); do
  [[ $(show StatusText) == "tick "* ]] && break
  sleep 0.1
done
status_text=$(show StatusText)
[[ $status_text == "tick "* ]] || die "no tick in the status text after 30 s: \"$status_text\""
wait_for_line info "来源：" 60 || die "no stored draw at priority info in 60 s: $(daemon_lines info | tail -n 3)"
wait_for_line warning "tjssc_stats 21:" 30 ||
  die "no failed fetch at priority warning in 30 s: $(daemon_lines warning | tail -n 3)"
daemon_lines info | grep -qx "PONG <nil>" || die "no PONG line at priority info"
if daemon_lines info | grep -qF "tjssc_stats 21:"; then die "a failed fetch was logged at priority info"; fi
stored_s=$(since "$ready_started")
say "started: active in ${ready_s} s (READY=1), status \"$status_text\"; info, warning and err lines at their priorities"

# ---- The watchdog: a daemon frozen with SIGSTOP is killed and replaced.

in_box mkdir -p /run/systemd/system/$unit.d
printf '[Service]\nWatchdogSec=4s\nRestartSec=1s\n' | in_box_fed /bin/sh -c "cat >/run/systemd/system/$unit.d/watchdog.conf"
in_box systemctl daemon-reload
in_box systemctl restart "$unit"
frozen=$(show MainPID)
restarts=$(show NRestarts)
[ "$frozen" -gt 0 ] || die "no MainPID after the restart"
in_box /bin/sh -c "kill -STOP $frozen"
frozen_at=$(now)
for ((i = 0; i < 600; i++)); do
  main=$(show MainPID)
  if [ "$main" != "$frozen" ] && [ "$main" != 0 ] && [ "$(show ActiveState)" = active ]; then break; fi
  sleep 0.1
done
{ [ "$main" != "$frozen" ] && [ "$(show ActiveState)" = active ]; } ||
  die "the frozen daemon $frozen was not replaced in 60 s: $(show ActiveState)/$(show SubState)"
watchdog_s=$(since "$frozen_at")
restarts_after=$(show NRestarts)
[ "$restarts_after" -eq $((restarts + 1)) ] || die "NRestarts $restarts_after after the watchdog, not $((restarts + 1))"
in_box journalctl --no-pager -q -o cat -u "$unit" | grep -q "Watchdog timeout" || die "no watchdog timeout in the journal"
# Back to the shipped watchdog: a daemon left on the short one would be
# killed by it within seconds of anything that stops its pings (a unit
# file gone, as after a remove), and hide what the steps below check.
in_box rm -r /run/systemd/system/$unit.d
in_box systemctl daemon-reload
in_box systemctl restart "$unit"
[ "$(show WatchdogUSec)" = 1min ] || die "the watchdog is $(show WatchdogUSec) after the drop-in went, not 1min"
say "watchdog: frozen daemon $frozen killed, $main started in ${watchdog_s} s (NRestarts $restarts_after)"

# ---- The unit's exposure.

in_box systemd-analyze security "$unit" >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' "$work/security.txt")
[ -n "$exposure" ] || die "systemd-analyze security: $(tail -n 3 "$work/security.txt")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' || die "exposure $exposure, above 1.5: $(grep '✗' "$work/security.txt")"

# ---- Remove: stopped first, the state folder kept.

[ -n "$(daemons_running)" ] || die "no running daemon seen in the container's cgroups before the remove: $(for pid in $(cgroup_pids); do printf '%s=%s ' "$pid" "$(readlink "/proc/$pid/exe")"; done)"
in_box apt-get remove -y -qq draw-collector >"$work/apt.log" 2>&1 || die "apt-get remove: $(tail -n 5 "$work/apt.log")"
for ((i = 0; i < 50; i++)); do
  [ -z "$(daemons_running)" ] && break
  sleep 0.1
done
[ -z "$(daemons_running)" ] || die "apt-get remove left the daemon running: $(daemons_running)"
in_box test -d /var/lib/private/draw-collector || die "apt-get remove took the state folder"
say "apt-get remove: the daemon stopped, its state folder kept"

# ---- An unattended upgrade over the running, enabled unit: restarted
# into the new binary, still enabled.

apt_install "$earlier_in"
in_box systemctl enable --now "$unit" >"$work/start.log" 2>&1 || die "systemctl enable --now: $(cat "$work/start.log")"
before=$(show MainPID)
apt_install "$deb_in"
wait_for ActiveState active 30 || die "after the upgrade the unit is $(show ActiveState)/$(show SubState)"
after=$(show MainPID)
{ [ "$after" != "$before" ] && [ "$after" -gt 0 ]; } || die "the upgrade did not restart the daemon (MainPID $before, then $after)"
[ "$(in_box readlink "/proc/$after/exe")" = /usr/bin/draw-collector ] ||
  die "the restarted daemon runs $(in_box readlink "/proc/$after/exe")"
[ "$(in_box systemctl is-enabled "$unit" || true)" = enabled ] || die "the upgrade disabled the unit"
say "upgrade over the running unit: restarted ($before -> $after), still enabled"

# ---- Purge: nothing running, nothing left.

in_box apt-get purge -y -qq draw-collector >"$work/apt.log" 2>&1 || die "apt-get purge: $(tail -n 5 "$work/apt.log")"
[ -z "$(daemons_running)" ] || die "apt-get purge left the daemon running: $(daemons_running)"
for path in /var/lib/private/draw-collector /var/lib/draw-collector /etc/draw-collector /lib/systemd/system/$unit \
  /etc/systemd/system/multi-user.target.wants/$unit; do
  if in_box test -e "$path"; then die "apt-get purge left $path"; fi
done
[ "$(show LoadState)" = not-found ] || die "after the purge the unit is $(show LoadState)"
say "apt-get purge: nothing running, the state folder gone"

say "passed: boot ${boot_s} s, ready ${ready_s} s, a draw stored ${stored_s} s after start," \
  "watchdog restart ${watchdog_s} s, missing credential and placeholder each failed once," \
  "upgrades keep a stopped unit stopped and restart a running one, remove stops, purge leaves nothing," \
  "exposure ${exposure}; root $(awk -v a="$started_at" -v b="$rooted_at" 'BEGIN { printf "%.0f", b - a }') s," \
  "in all $(since "$started_at") s"
