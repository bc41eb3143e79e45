#!/usr/bin/env bash
# Checks what scripts/uninstall.sh (an installation's bin/orvinta-uninstall) removes and what it
# leaves, on small stand-in installations in a scratch folder (a root of their own through
# ORVINTA_ROOT, so systemd and the machine's folders are never touched): the service entry of its
# own Grunvel goes, also when the entry names it through a link, and the entry of another
# installation whose path holds this one's stays; where the supervisor is the service layer, the
# installation's running supervisor is stopped and its lock, socket, table folder and the empty
# pipe folder go, unless other services are in its table; the logs stay and are named. The
# supervisor is played by a copy of sleep under the supervisor's name.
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
    kill "$pid" 2>/dev/null || true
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

# A stand-in installation at |1|: the uninstaller, Grunvel (which fails, as with no service layer
# to talk to) and the supervisor, in the list of installed files.
install_at() {
  mkdir -p "$1/bin" "$1/share/orvinta"
  install -m 0755 "$uninstaller" "$1/bin/orvinta-uninstall"
  printf '#!/bin/sh\nexit 1\n' >"$1/bin/Grunvel"
  chmod +x "$1/bin/Grunvel"
  cp "$(command -v sleep)" "$1/bin/orvinta-supervisor"
  printf 'bin/Grunvel\nbin/orvinta-supervisor\nbin/orvinta-uninstall\n' \
    >"$1/share/orvinta/installed-files"
}

# The service's entry in the supervisor's table of root |1|, running program |2|, as the
# supervisor writes it: name, display name, description, type, start type, error control,
# restart delay, argument count, then the command.
service_entry() {
  mkdir -p "$1/var/lib/orvinta/services"
  printf 'velmora-host-service\tOrvinta host\t\t16\t2\t1\t0\t2\t%s\t--service\n' "$2" \
    >"$1/var/lib/orvinta/services/velmora-host-service.service"
}

# The supervisor's own files while it runs, and a pipe folder.
supervisor_files() {
  : >"$1/var/lib/orvinta/services/supervisor.lock"
  : >"$1/var/lib/orvinta/services/supervisor.sock"
  mkdir -p "$1/run/orvinta-ipc" "$1/var/log/orvinta"
  : >"$1/var/log/orvinta/Grunvel-20260101-000000.000.0.log"
}

uninstall() {
  local root=$1 program=$2
  ORVINTA_ROOT=$root "$program" 2>&1 || echo "(exit $?)"
}

alive() {
  [[ -r /proc/$1/exe ]]
}

# A stand-in installation in the scratch folder's |1|: its files at opt/orvinta there, a root of
# its own there whose supervisor's table names the Grunvel at |2|, and its supervisor running; then
# the installation's uninstaller is run. Sets root, prefix, supervisor and said.
uninstall_stand_in() {
  root=$scratch/$1/root
  prefix=$scratch/$1/opt/orvinta
  install_at "$prefix"
  service_entry "$root" "$2"
  supervisor_files "$root"
  "$prefix/bin/orvinta-supervisor" 600 &
  supervisor=$!
  supervisors+=("$supervisor")
  said=$(uninstall "$root" "$prefix/bin/orvinta-uninstall")
}

# 1. Its own service named through a link, with its supervisor running: everything goes but the
#    logs, which are named.
mkdir "$scratch/one"
ln -s "$scratch/one/opt/orvinta" "$scratch/one/current"
uninstall_stand_in one "$scratch/one/current/bin/Grunvel"
[[ $said != *"(exit "* ]] || fail "the uninstaller failed: $said"
alive "$supervisor" && fail "the installation's supervisor runs on after the uninstall"
[[ ! -e $root/var/lib/orvinta ]] ||
  fail "left in /var/lib/orvinta: $(cd "$root/var/lib/orvinta" && find . -mindepth 1 | paste -sd' ')"
[[ ! -e $root/run/orvinta-ipc ]] || fail "the empty pipe folder stays"
[[ ! -e $prefix ]] || fail "the installation stays: $(cd "$prefix" && find . | paste -sd' ')"
[[ $said == *"stays: the logs in $root/var/log/orvinta"* ]] || fail "the logs are not named: $said"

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

if ((failures > 0)); then
  exit 1
fi
echo "the uninstaller removed its own service, supervisor and folders, and left another's service"
