#!/usr/bin/env bash
# Checks what scripts/uninstall.sh (an installation's bin/orvinta-uninstall) removes and what it
# leaves, on small stand-in installations in a scratch folder (a root of their own through
# ORVINTA_ROOT, so systemd and the machine's folders are never touched): the service entry of its
# own Grunvel goes, also when the entry names it through a link or with a backslash in its path,
# and the entry of another installation whose path holds this one's, or reads as this one's once
# its backslashes were taken for escapes, stays; where the supervisor is the service layer, the
# installation's running supervisor (the one that holds the table's lock) is stopped and its lock,
# socket, table folder and the empty pipe folder go, unless other services are in its table, and
# a stopped copy of the same program that runs on a folder of its own is left alone; the logs stay
# and are named; a boot line is named only when it starts this installation's supervisor (as root,
# in a mount namespace of its own, where a crontab of the check's stands in for the machine's). The
# supervisor is played by a copy of bash that holds its table's lock as the supervisor does.
#
# Usage: scripts/check_uninstall.sh
set -euo pipefail

source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_options "$@"
script_no_arguments "$@"

uninstaller=$(cd "$(dirname "$0")" && pwd -P)/uninstall.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-uninstall.XXXXXX")
supervisors=()
cleanup() {
  local pid
  for pid in "${supervisors[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
unset ORVINTA_IPC_DIR

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A stand-in installation at |1|: the uninstaller, Grunvel (which removes the service through the
# supervisor, so only while one holds the table's lock) and the supervisor, in the list of
# installed files.
install_at() {
  mkdir -p "$1/bin" "$1/share/orvinta"
  install -m 0755 "$uninstaller" "$1/bin/orvinta-uninstall"
  cat >"$1/bin/Grunvel" <<'EOF_GRUNVEL'
#!/usr/bin/env bash
services=$ORVINTA_ROOT/var/lib/orvinta/services
[[ $* == "--service --remove" && -f $services/supervisor.lock ]] || exit 1
! flock -n "$services/supervisor.lock" true || exit 1
rm -f "$services/velmora-host-service.service"
EOF_GRUNVEL
  chmod +x "$1/bin/Grunvel"
  cp "$(command -v bash)" "$1/bin/orvinta-supervisor"
  printf 'bin/Grunvel\nbin/orvinta-supervisor\nbin/orvinta-uninstall\n' \
    >"$1/share/orvinta/installed-files"
}

# The supervisor program |1| run on the root |2| in the background, as the supervisor does: it
# takes the table's lock (or ends), makes its socket, and ends on SIGTERM. Sets started.
start_supervisor() {
  mkdir -p "$2/var/lib/orvinta/services"
  ORVINTA_ROOT=$2 "$1" -c '
    services=$ORVINTA_ROOT/var/lib/orvinta/services
    exec 9>>"$services/supervisor.lock"
    flock -n 9 || exit 1
    : >"$services/supervisor.sock"
    trap "kill \$sleeper 2>/dev/null; exit 0" TERM
    sleep 600 9>&- &
    sleeper=$!
    wait "$sleeper"' &
  started=$!
  supervisors+=("$started")
  # It makes its socket once it holds the lock. The wait looks for the socket and never takes the
  # lock itself: a stand-in that tried for it in that moment would end, as a second supervisor does.
  local socket=$2/var/lib/orvinta/services/supervisor.sock tick
  for ((tick = 0; tick < 200; tick++)); do
    [[ -e $socket ]] && return 0
    [[ -r /proc/$started/exe ]] || break
    sleep 0.05
  done
  fail "the stand-in supervisor on $2 did not take its lock"
}

# The service's entry in the supervisor's table of root |1|, running program |2|, as the
# supervisor writes it: name, display name, description, type, start type, error control,
# restart delay, argument count, then the command, with % TAB LF CR written %XX.
service_entry() {
  local program=${2//%/%25}
  program=${program//$'\t'/%09}
  mkdir -p "$1/var/lib/orvinta/services"
  printf 'velmora-host-service\tOrvinta host\t\t16\t2\t1\t0\t2\t%s\t--service\n' "$program" \
    >"$1/var/lib/orvinta/services/velmora-host-service.service"
}

# A pipe folder and a log.
other_files() {
  mkdir -p "$1/run/orvinta-ipc" "$1/var/log/orvinta"
  : >"$1/var/log/orvinta/Grunvel-20260101-000000.000.0.log"
}

# The uninstaller |2| run on the root |1|; with |crontab_line| set, in a mount namespace where
# root's crontab holds that line.
crontab_line=
uninstall() {
  local root=$1 program=$2
  if [[ -n $crontab_line ]]; then
    ORVINTA_ROOT=$root unshare --mount --propagation private bash -c '
      mount -t tmpfs tmpfs /var/spool && mkdir -p /var/spool/cron/crontabs &&
        printf "%s\n" "$1" >/var/spool/cron/crontabs/root && exec "$2"' _ "$crontab_line" \
      "$program" 2>&1 || echo "(exit $?)"
  else
    ORVINTA_ROOT=$root "$program" 2>&1 || echo "(exit $?)"
  fi
}

alive() {
  [[ -r /proc/$1/exe ]]
}

# A stand-in installation in the scratch folder's |1|: its files at |3| (opt/orvinta there when not
# given), a root of its own there whose supervisor's table names the Grunvel at |2|, and its
# supervisor running; then the installation's uninstaller is run. Sets root, prefix, supervisor
# and said.
uninstall_stand_in() {
  root=$scratch/$1/root
  prefix=${3:-$scratch/$1/opt/orvinta}
  [[ -e $prefix/bin/orvinta-uninstall ]] || install_at "$prefix"
  service_entry "$root" "$2"
  other_files "$root"
  start_supervisor "$prefix/bin/orvinta-supervisor" "$root"
  supervisor=$started
  said=$(uninstall "$root" "$prefix/bin/orvinta-uninstall")
}

# What an uninstall that removed everything of its own leaves: its supervisor ended, and nothing
# of it in its root nor in its prefix but the logs, which are named.
check_all_gone() {
  alive "$supervisor" && fail "the installation's supervisor runs on after the uninstall"
  [[ ! -e $root/var/lib/orvinta ]] ||
    fail "left in /var/lib/orvinta: $(cd "$root/var/lib/orvinta" && find . -mindepth 1 | paste -sd' ')"
  [[ ! -e $root/run/orvinta-ipc ]] || fail "the empty pipe folder stays"
  [[ ! -e $prefix ]] || fail "the installation stays: $(cd "$prefix" && find . | paste -sd' ')"
  [[ $said == *"stays: the logs in $root/var/log/orvinta"* ]] || fail "the logs are not named: $said"
}

# 1. Its own service named through a link, with its supervisor running: everything goes but the
#    logs, which are named.
mkdir "$scratch/one"
ln -s "$scratch/one/opt/orvinta" "$scratch/one/current"
uninstall_stand_in one "$scratch/one/current/bin/Grunvel"
[[ $said != *"(exit "* ]] || fail "the uninstaller failed: $said"
check_all_gone

# 2. Another installation whose path holds this one's whole (/usr/local/opt/orvinta beside
#    /opt/orvinta): its service, and the supervisor that serves it, stay.
uninstall_stand_in two "$scratch/two/usr/local$scratch/two/opt/orvinta/bin/Grunvel"
[[ $said != *"(exit "* ]] || fail "the uninstaller beside another installation failed: $said"
[[ -e $root/var/lib/orvinta/services/velmora-host-service.service ]] ||
  fail "the uninstall of $prefix removed the service of $scratch/two/usr/local$prefix"
alive "$supervisor" || fail "the supervisor that serves another installation's service was stopped"
[[ -e $root/var/lib/orvinta/services/supervisor.lock ]] || fail "a running supervisor's lock went"
[[ $said == *"stays: the supervisor (process $supervisor) runs on: 1 other service(s)"* ]] ||
  fail "the supervisor that stays is not named: $said"
[[ ! -e $prefix ]] || fail "the installation stays: $(cd "$prefix" && find . | paste -sd' ')"

# 3. Two installations whose paths differ only in a backslash escape, each with a % and a TAB
#    too: the table writes the path's backslash as it is, so the uninstall of the plain one
#    leaves the other's service, and the uninstall of the one with the backslash removes its own.
escaped=$scratch/three/'x\x41%'$'\t'
plain=$scratch/three/'xA%'$'\t'
uninstall_stand_in three "$escaped/bin/Grunvel" "$plain"
[[ $said != *"(exit "* ]] || fail "the uninstaller of a plain path failed: $said"
[[ -e $root/var/lib/orvinta/services/velmora-host-service.service ]] ||
  fail "the uninstall of $plain removed the service of $escaped"
rm -rf "$scratch/three"
uninstall_stand_in three "$escaped/bin/Grunvel" "$escaped"
[[ $said != *"(exit "* ]] || fail "the uninstaller of a path with a backslash failed: $said"
check_all_gone

# 4. A copy of the installation's supervisor that someone runs on a root of their own, and has
#    stopped: it holds no lock of this installation, so the uninstall neither waits for it nor
#    fails, and leaves it alone.
install_at "$scratch/four/opt/orvinta"
start_supervisor "$scratch/four/opt/orvinta/bin/orvinta-supervisor" "$scratch/four/theirs"
theirs=$started
kill -STOP "$theirs"
uninstall_stand_in four "$scratch/four/opt/orvinta/bin/Grunvel"
[[ $said != *"(exit "* ]] || fail "the uninstaller beside a stopped copy of its supervisor failed: $said"
check_all_gone
alive "$theirs" || fail "the uninstall ended a copy of its supervisor that was not its own"

# 5. A boot line is named when it starts this installation's supervisor, not when it starts
#    another's whose path ends with this one's.
if [[ $(id -u) == 0 && -d /var/spool ]] && unshare --mount --propagation private true 2>/dev/null
then
  crontab_line="@reboot setsid -f $scratch/five/usr/local$scratch/five/opt/orvinta/bin/orvinta-supervisor"
  uninstall_stand_in five "$scratch/five/opt/orvinta/bin/Grunvel"
  [[ $said != *"(exit "* ]] || fail "the uninstaller with another's boot line failed: $said"
  [[ $said != *"at boot"* ]] || fail "another installation's boot line is named: $said"
  rm -rf "$scratch/five"
  crontab_line="@reboot setsid -f $scratch/five/opt/orvinta/bin/orvinta-supervisor"
  uninstall_stand_in five "$scratch/five/opt/orvinta/bin/Grunvel"
  [[ $said == *"the line of /var/spool/cron/crontabs/root that starts"*"remove it by hand"* ]] ||
    fail "the installation's own boot line is not named: $said"
  crontab_line=
else
  echo "check_uninstall: the boot-line case needs root and a mount namespace; not checked"
fi

if ((failures > 0)); then
  exit 1
fi
echo "the uninstaller removed its own service, supervisor and folders, and left another's service"
