#!/usr/bin/env bash
# Removes an installation that `cmake --install` made (installed as PREFIX/bin/orvinta-uninstall):
# first the host service "velmora-host-service" when it runs this installation's Grunvel (stopped,
# then its systemd unit or its entry in the supervisor's table removed), then every file of the
# installation's list (PREFIX/share/orvinta/installed-files), the list, and the installation's
# folders that are left empty. Files it did not install stay, and so does a service that runs
# another installation's Grunvel.
#
#   PREFIX/bin/orvinta-uninstall          the installation it belongs to
#   bash scripts/uninstall.sh PREFIX      the installation at PREFIX
set -euo pipefail

case ${1:-} in
  -h | --help)
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
    exit 0
    ;;
  -*)
    echo "uninstall: unknown option $1 (--help says what it takes)" >&2
    exit 2
    ;;
esac
if (($# > 1)); then
  echo "uninstall: takes one installation folder, not '$*' (--help says what it takes)" >&2
  exit 2
fi

if (($# == 1)); then
  prefix=$(cd "$1" 2>/dev/null && pwd -P) || {
    echo "uninstall: no folder $1" >&2
    exit 1
  }
else
  prefix=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd -P)
fi
list=$prefix/share/orvinta/installed-files
if [[ ! -f $list ]]; then
  echo "uninstall: $prefix holds no installation (no share/orvinta/installed-files)" >&2
  exit 1
fi

# The service, where the service layer keeps it: systemd's unit, or the supervisor's table entry
# (ORVINTA_ROOT moves the supervisor's folder, and then systemd is not used, as the programs do).
service=velmora-host-service
grunvel=$prefix/bin/Grunvel
if [[ -z ${ORVINTA_ROOT:-} && -d /run/systemd/system ]]; then
  entry=/etc/systemd/system/$service.service
else
  entry=${ORVINTA_ROOT:-}/var/lib/orvinta/services/$service.service
fi
# The program the entry |1| runs, decoded into |program|: the first word of the unit's ExecStart=
# (quoted, with backslash escapes and doubled % and $), or the supervisor entry's ninth
# tab-separated field, in which the supervisor writes % TAB LF CR and NUL as %XX and nothing else
# (a backslash there is a backslash of the path). Empty when the entry names none, or names it
# damaged.
service_program() {
  local line word="" c i
  program=
  if grep -q '^ExecStart=' "$1"; then
    line=$(sed -n 's/^ExecStart=//p' "$1" | head -n 1)
    [[ ${line:0:1} == '"' ]] || {
      program=${line%% *}
      return 0
    }
    for ((i = 1; i < ${#line}; i++)); do
      c=${line:i:1}
      case $c in
        '"') break ;;
        \\)
          i=$((i + 1))
          word+=${line:i:1}
          ;;
        '%' | '$')
          [[ ${line:i+1:1} == "$c" ]] && i=$((i + 1))
          word+=$c
          ;;
        *) word+=$c ;;
      esac
    done
  else
    line=$(head -n 1 "$1" | cut -f 9)
    for ((i = 0; i < ${#line}; i++)); do
      c=${line:i:1}
      if [[ $c == % ]]; then
        # A NUL ends no path that the table could hold.
        [[ ${line:i+1:2} =~ ^[0-9A-Fa-f]{2}$ && ${line:i+1:2} != 00 ]] || return 0
        printf -v c %b "\\x${line:i+1:2}"
        i=$((i + 2))
      fi
      word+=$c
    done
  fi
  program=$word
}

# Compared whole, with links resolved: another installation's path may hold this one's as a part
# (/usr/local/opt/orvinta/bin/Grunvel and /opt/orvinta/bin/Grunvel).
runs_this_grunvel() {
  service_program "$1"
  [[ -n $program && $(readlink -m -- "$program") == "$(readlink -m -- "$grunvel")" ]]
}

# What is gone already, for a message that stops the uninstall later.
done_so_far="nothing was removed"
if [[ -f $entry ]] && runs_this_grunvel "$entry"; then
  echo "uninstall: removing the service $service ($entry)"
  if "$grunvel" --service --remove; then
    done_so_far="the service $service was removed, nothing else"
  else
    lock=$(dirname "$entry")/supervisor.lock
    # With no supervisor running (none holds its lock), its table is ours to change.
    if [[ $entry == */var/lib/orvinta/services/* ]] && exec 9>>"$lock" && flock -n 9; then
      rm -f "$entry"
      exec 9>&-
      echo "uninstall: no supervisor runs; its entry $entry is removed"
      done_so_far="the service $service was removed, nothing else"
    else
      echo "uninstall: the service $service could not be removed; nothing was removed" >&2
      exit 1
    fi
  fi
fi

# Where systemd does not run, the service layer is this installation's supervisor. It ends with
# the installation when its table holds no other service (it would stop them), and then its
# lock, its socket, its table's folder and the pipe folder go too, each only when nothing else is
# in it. What stays is said at the end, with the reason.
stays=()
supervisor=$prefix/bin/orvinta-supervisor
services=${ORVINTA_ROOT:-}/var/lib/orvinta/services
lock=$services/supervisor.lock
# How long the supervisor may take to end: it gives its services 20 s after SHUTDOWN.
supervisor_wait=30
# The processes of |2| (also once deleted) that have the lock file |1| open: the supervisor that
# holds it, not a copy that someone runs with a folder of their own. The programs of all
# processes are read in one go: a program started per process took seconds on a busy machine.
lock_holders() {
  local found=() i fd
  mapfile -d '' found < <(find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' \
    -printf '%h\0%l\0' 2>/dev/null)
  for ((i = 0; i + 1 < ${#found[@]}; i += 2)); do
    [[ ${found[i + 1]% (deleted)} == "$2" ]] || continue
    for fd in "${found[i]}"/fd/*; do
      if [[ $fd -ef $1 ]]; then
        basename -- "${found[i]}"
        break
      fi
    done
  done
  return 0
}
if [[ $entry == "$services"/* ]]; then
  others=$(find "$services" -maxdepth 1 -name '*.service' 2>/dev/null | wc -l)
  running=()
  locked=false
  if [[ -f $lock ]] && ! flock -n "$lock" true 2>/dev/null; then
    locked=true
    mapfile -t running < <(lock_holders "$lock" "$supervisor")
  fi
  if ((others > 0)); then
    ! $locked ||
      stays+=("the supervisor${running:+ (process ${running[*]})} runs on: $others other service(s) in $services")
  elif $locked && ((${#running[@]} == 0)); then
    stays+=("$services: a supervisor of another installation holds its lock")
  else
    if ((${#running[@]} > 0)); then
      echo "uninstall: stopping the supervisor (process ${running[*]})"
      kill -TERM "${running[@]}" 2>/dev/null || true
      # It lets go of its lock when it ends; the wait is bounded in time, not in looks.
      exec 8>>"$lock"
      if ! flock -w "$supervisor_wait" 8; then
        echo "uninstall: the supervisor (process ${running[*]}) did not end within" \
          "$supervisor_wait s; $done_so_far" >&2
        exit 1
      fi
    fi
    rm -f -- "$services/supervisor.lock" "$services/supervisor.sock"
    rmdir -- "$services" "$(dirname -- "$services")" 2>/dev/null || true
    [[ ! -d $services ]] || stays+=("$services holds files this installation did not make")
    # The pipe folder the programs made (a folder chosen by ORVINTA_IPC_DIR is its chooser's).
    if [[ -z ${ORVINTA_IPC_DIR:-} ]]; then
      ipc=${ORVINTA_ROOT:-}/run/orvinta-ipc
      rmdir -- "$ipc" 2>/dev/null || true
      [[ ! -d $ipc ]] || stays+=("$ipc is not empty: a program of another installation may use it")
    fi
  fi
fi
# Whether a line of the file |1| names the program |2| whole: not as the end of a longer path
# (/usr/local/opt/orvinta/...) nor as the start of a longer name.
names_program() {
  local line rest before after
  while IFS= read -r line || [[ -n $line ]]; do
    rest=$line
    while [[ $rest == *"$2"* ]]; do
      before=${rest%%"$2"*}
      after=${rest#*"$2"}
      if [[ (-z $before || $before == *[[:space:]\"\':=\;\&\|\(]) &&
        (-z $after || $after == [[:space:]\"\'\;\&\|\)]*) ]]; then
        return 0
      fi
      rest=$after
    done
  done <"$1"
  return 1
}
for boot in /etc/inittab /etc/crontab /var/spool/cron/crontabs/root; do
  if [[ -f $boot ]] && names_program "$boot" "$supervisor" 2>/dev/null; then
    stays+=("the line of $boot that starts $supervisor at boot: remove it by hand")
  fi
done
logs=${ORVINTA_ROOT:-}/var/log/orvinta
[[ ! -d $logs ]] || stays+=("the logs in $logs, kept for reading: remove them with rm -r $logs")

removed=0
while IFS= read -r path; do
  # Only paths inside the installation: the list is the installation's own, but checked anyway.
  case /$path/ in
    */../* | *//* | /./*) echo "uninstall: $path in the list is skipped (not inside $prefix)" >&2 ;;
    *)
      if [[ -e $prefix/$path || -L $prefix/$path ]]; then
        rm -f -- "${prefix:?}/$path"
        removed=$((removed + 1))
      fi
      ;;
  esac
done <"$list"
rm -f -- "$list"
rmdir -- "$prefix/share/orvinta" 2>/dev/null || true
# The other folders only when the prefix was the installation's alone (/opt/orvinta): a shared
# prefix (/usr/local) keeps its bin/ and lib/ even when they are left empty.
if [[ -z $(find "$prefix" -mindepth 1 -maxdepth 1 ! -name bin ! -name lib ! -name share) ]]; then
  for folder in share lib bin; do
    rmdir -- "$prefix/$folder" 2>/dev/null || true
  done
  rmdir -- "$prefix" 2>/dev/null || true
fi
echo "uninstall: $removed files removed from $prefix"
for left in "${stays[@]}"; do
  echo "uninstall: stays: $left"
done
