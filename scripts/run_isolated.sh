#!/usr/bin/env bash
# Runs a command of the tests (from a shell that sourced scripts/test_env.sh), then lists what the
# run left behind and fails if anything is left:
# - processes of the run: as root, the run has a mount namespace of its own, and every process in
#   it is the run's; otherwise (and also then) the processes whose environment points into the
#   run's scratch folder, which every program the tests start inherits or is given;
# - shared-memory blocks: as root, the run has a private /dev/shm, so every block in it is the
#   run's (other runs on the machine keep theirs, and the run cannot touch them);
# - sockets left in the run's scratch folder;
# - what scripts/test_launcher.sh found left by a single test (it gives each test a /dev/shm of
#   its own and names the test), even when the test passed on its second try.
# Other runs on the same machine are never listed: nothing here goes by a program's name.
# Leftover processes are listed, then ended by their pid.
# As root the script mounts and ends things only in the mount namespace it made itself, and
# refuses, with one line, to run as the first process of one it did not make.
# usage: bash scripts/run_isolated.sh COMMAND [ARG...]
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_command "$@"
script_needs_test_env
scratch=$ORVINTA_TEST_SCRATCH

# Set only for the process unshare runs, never handed on to the command.
mark=${ORVINTA_TEST_NAMESPACE:-}
unset ORVINTA_TEST_NAMESPACE
# Once: the namespace's first process is this script again, which then mounts the private folder.
if [ -z "$mark" ] && [ "$(id -u)" = 0 ] &&
   unshare --mount --propagation private true 2>/dev/null; then
  ORVINTA_TEST_NAMESPACE=$BASHPID exec unshare --mount --propagation private bash "$0" "$@"
fi
namespace=false
private_shm=false
if [ -n "$mark" ]; then
  if ! script_in_own_namespace "$mark"; then
    echo "run_isolated.sh: refused: ORVINTA_TEST_NAMESPACE is set, but this is not the private" \
      "mount namespace the script made for itself" >&2
    exit 2
  fi
  namespace=true
  if mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm; then
    private_shm=true
  fi
fi

# This shell and the shells that started it carry the scratch folder too; they are not leftovers.
declare -A ours=()
pid=$$
while [ "$pid" -gt 1 ] 2>/dev/null; do
  ours[$pid]=1
  ppid=
  while read -r key value _; do
    if [ "$key" = "PPid:" ]; then ppid=$value; break; fi
  done 2>/dev/null <"/proc/$pid/status"
  pid=${ppid:-0}
done

# Only shell built-ins below: a process of the check itself must not list itself.
leftover_processes() {
  local entry pid variables variable
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ -n "${ours[$pid]:-}" ] || [ -n "${before[$pid]:-}" ] || [ "$pid" = "$BASHPID" ] &&
      continue
    if $namespace && [[ "$entry/ns/mnt" -ef "/proc/$$/ns/mnt" ]]; then
      echo "$pid"
      continue
    fi
    variables=()
    mapfile -d "" variables 2>/dev/null <"$entry/environ" || continue
    for variable in "${variables[@]}"; do
      if [[ "$variable" == *"=$scratch/"* || "$variable" == *"=$scratch" ]]; then
        echo "$pid"
        break
      fi
    done
  done
}

describe_process() {
  local command_line=()
  mapfile -d "" command_line 2>/dev/null <"/proc/$1/cmdline"
  echo "  pid $1: ${command_line[*]:-(ended)}"
}

# What ran before the command (a pipeline beside this script, say) is not the run's.
declare -A before=()
for pid in $(leftover_processes); do before[$pid]=1; done

"$@"
status=$?

# A program that is just ending is not left behind: the list must hold twice, a moment apart.
processes=$(leftover_processes)
if [ -n "$processes" ]; then
  sleep 2
  processes=$(leftover_processes)
fi
blocks=
if $private_shm; then
  blocks=$(ls -A /dev/shm)
fi
sockets=$(find "$scratch" -type s 2>/dev/null)
by_test=
if [ -s "$scratch/left-behind" ]; then
  by_test=$(cat "$scratch/left-behind")
fi

left=false
if [ -n "$processes" ]; then
  left=true
  echo "run_isolated: processes of the run are still running:" >&2
  for pid in $processes; do describe_process "$pid" >&2; done
  for pid in $processes; do kill -KILL "$pid" 2>/dev/null; done
fi
if [ -n "$blocks" ]; then
  left=true
  echo "run_isolated: shared-memory blocks of the run are left in /dev/shm:" >&2
  sed 's/^/  /' <<<"$blocks" >&2
fi
if [ -n "$sockets" ]; then
  left=true
  echo "run_isolated: sockets of the run are left:" >&2
  sed 's/^/  /' <<<"$sockets" >&2
  # Said once: a later run in the same scratch folder (the next stage of scripts/test.sh) reports
  # only what it leaves itself.
  while read -r socket; do rm -f "$socket"; done <<<"$sockets"
fi
if [ -n "$by_test" ]; then
  left=true
  echo "run_isolated: tests left things behind (each test's own /dev/shm and processes):" >&2
  sed 's/^/  /' <<<"$by_test" >&2
  mv -f "$scratch/left-behind" "$scratch/left-behind.reported"
fi
if ! $private_shm; then
  echo "run_isolated: shared-memory blocks not checked: a private /dev/shm needs root and mount"
fi
if $left; then
  echo "run_isolated: FAILED: the run left the things above behind" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
