#!/usr/bin/env bash
# Runs one test command in a processor-accounting group of its own and appends to the file named
# by ORVINTA_TEST_CPU_LOG what everything it started used: the X servers, window managers,
# compositors, agents and helper programs it starts count with the test itself, also when they
# outlive it. scripts/test_launcher.sh runs each test through this script when
# ORVINTA_TEST_CPU_LOG is set (a run as root with cgroup v1's cpuacct); scripts/test_cost.py sums
# the file up. A line of the file, tab-separated:
#   user-seconds  system-seconds  wall-seconds  status  programs  stale-sockets  command...
# where programs lists "name:seconds" per program seen in the group (sampled twice a second, so
# programs that live less than that are missing from the list but not from the totals), and
# stale-sockets lists the X display sockets that a process of the test listened on and that are
# still there, with nobody listening, once everything of the test has ended.
#
#   ORVINTA_TEST_CPU_LOG=FILE bash scripts/test_cpu.sh COMMAND [ARG...]
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_command "$@"

log=${ORVINTA_TEST_CPU_LOG:-}
if [ -z "$log" ]; then
  echo "test_cpu.sh: ORVINTA_TEST_CPU_LOG names no file to write to (--help says more)" >&2
  exit 2
fi
unset ORVINTA_TEST_CPU_LOG
accounting=/sys/fs/cgroup/cpuacct
group=$accounting/orvinta-test-$$
if ! mkdir "$group" 2>/dev/null; then
  echo "test_cpu: no accounting group at $group; the test runs unmeasured" >&2
  exec -- "$@"
  exit 127
fi
trap 'rmdir "$group" 2>/dev/null' EXIT

start=$EPOCHREALTIME
# The test enters the group before it runs; this script stays outside, so its sampling is not
# counted.
bash -c 'echo $$ >"$1/cgroup.procs" && shift && exec -- "$@"' test_cpu "$group" "$@" &
child=$!

declare -A seconds=() names=() sockets=()
ticks=$(getconf CLK_TCK)
sample() {
  local pid line rest name fields folders=() inode path
  while read -r pid; do
    line=
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    rest=${line##*) }
    name=${line#*(}
    name=${name%) *}
    read -ra fields <<<"$rest"
    # utime and stime are the 12th and 13th fields after the name.
    seconds[$pid]=$((fields[11] + fields[12]))
    names[$pid]=$name
    folders+=("/proc/$pid/fd")
  done <"$group/cgroup.procs"
  # The X display sockets a process of the test listens on (mutter makes Xwayland's itself).
  local -A paths=()
  while read -r _ _ _ _ _ _ inode path; do
    [[ "$path" == /tmp/.X11-unix/X* ]] && paths[$inode]=$path
  done </proc/net/unix
  [ "${#paths[@]}" -gt 0 ] && [ "${#folders[@]}" -gt 0 ] || return 0
  while read -r inode; do
    inode=${inode#socket:[}
    inode=${inode%]}
    [ -n "${paths[$inode]:-}" ] && sockets[${paths[$inode]}]=1
  done < <(find "${folders[@]}" -maxdepth 1 -lname 'socket:*' -printf '%l\n' 2>/dev/null)
}

while kill -0 "$child" 2>/dev/null; do
  sample
  sleep 0.5
done
wait "$child"
status=$?
# What outlives the test (a server on its way out) still counts: wait for the group to empty.
for ((i = 0; i < 40; i++)); do
  [ -s "$group/cgroup.procs" ] || break
  sample
  sleep 0.25
done
wall=$(bc <<<"$EPOCHREALTIME - $start")
user=$(($(<"$group/cpuacct.usage_user") / 1000000))
system=$(($(<"$group/cpuacct.usage_sys") / 1000000))

declare -A by_name=()
for pid in "${!seconds[@]}"; do
  by_name[${names[$pid]}]=$((${by_name[${names[$pid]}]:-0} + seconds[$pid]))
done
programs=
for name in "${!by_name[@]}"; do
  programs+="${programs:+ }${name// /_}:$(bc <<<"scale=2; ${by_name[$name]} / $ticks")"
done
stale=
listening=$(ss -xlH 2>/dev/null)
for socket in "${!sockets[@]}"; do
  if [ -S "$socket" ] && ! grep -qF " $socket " <<<"$listening"; then
    stale+="${stale:+ }$socket"
  fi
done
printf '%d.%03d\t%d.%03d\t%s\t%d\t%s\t%s\t%s\n' $((user / 1000)) $((user % 1000)) \
  $((system / 1000)) $((system % 1000)) "$wall" "$status" "$programs" "$stale" "$*" >>"$log"
exit "$status"
