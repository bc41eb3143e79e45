#!/usr/bin/env bash
# Runs one test process (ctest starts every test binary through this script) and names the test
# that leaves something behind. As root in a run of the tests (a shell that sourced
# scripts/test_env.sh), the test runs in a mount namespace the script makes for it, with a
# /dev/shm and an X display socket folder (/tmp/.X11-unix) of its own: a shared-memory block or
# an X display socket left there, or a process still running in the namespace once the test has
# ended, is listed under the test's command line, the process is ended by its pid, and the test
# fails. Only the processes of that namespace are looked at: a process is in it only when the
# test's command or one of its descendants started it. The script mounts and ends nothing
# anywhere else, and refuses, with one line, to run as the namespace's first process when it did
# not make the namespace itself. scripts/run_isolated.sh also fails the run on the list, which a
# test passed on its second try would otherwise hide. Elsewhere (not root, no scratch folder, no
# namespaces, as when the build lists a binary's tests) the command runs as it is.
#
#   bash scripts/test_launcher.sh COMMAND [ARG...]
set -uo pipefail
# Built-ins where a program would do: this runs once per test, and every program it starts costs
# the run a fork and an exec.
here=${0%/*}
[ "$here" != "$0" ] || here=.
source "$here/usage.sh"
script_help "$@"
script_command "$@"

scratch=${ORVINTA_TEST_SCRATCH:-}
# A run that measures the tests' processor time (scripts/test_cpu.sh) runs each test through the
# measuring script, which unsets the variable before it starts this script again.
if [ -n "${ORVINTA_TEST_CPU_LOG:-}" ]; then
  exec bash "$here/test_cpu.sh" bash "$0" "$@"
fi
# Set only for the process unshare runs, never handed on to the test.
mark=${ORVINTA_TEST_LAUNCHER_NAMESPACE:-}
unset ORVINTA_TEST_LAUNCHER_NAMESPACE
if [ -z "$mark" ]; then
  # Whether namespaces can be made is asked once per run: each one made costs a third of a second.
  if [ -n "$scratch" ] && [ -d "$scratch" ] && [ "$EUID" = 0 ] &&
     { [ -e "$scratch/.test-namespaces" ] ||
       { unshare --mount --propagation private true 2>/dev/null &&
         : >"$scratch/.test-namespaces"; }; }; then
    ORVINTA_TEST_LAUNCHER_NAMESPACE=$BASHPID exec unshare --mount --propagation private \
      bash "$0" "$@"
  fi
  exec -- "$@"
  exit 127
fi
if ! script_in_own_namespace "$mark"; then
  echo "test_launcher.sh: refused: ORVINTA_TEST_LAUNCHER_NAMESPACE is set, but this is not" \
    "the private mount namespace the script made for itself" >&2
  exit 2
fi
if ! mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm; then
  echo "test_launcher: no /dev/shm of the test's own; the run's is checked at its end" >&2
  exec -- "$@"
  exit 127
fi
# X servers make their display sockets here. A server killed at once (its test crashed, and the
# kernel ended the server with it) cannot remove its socket; in a folder of the test's own it is
# listed under the test and goes with the namespace, instead of staying on the machine for good.
x_sockets=/tmp/.X11-unix
if ! mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$x_sockets"; then
  echo "test_launcher: no X socket folder of the test's own; X sockets are not checked" >&2
  x_sockets=
fi

"$@"
status=$?

# Only shell built-ins: the check must not find a process of its own.
leftover_processes() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    [[ "$entry/ns/mnt" -ef "/proc/$$/ns/mnt" ]] && echo "$pid"
  done
}

# A process that is just ending is not left behind: a compositor or a sanitized program on a
# loaded machine may take seconds to end once the test has told it to, so the list must hold for
# 10 s.
processes=$(leftover_processes)
for ((i = 0; i < 20; i++)); do
  [ -n "$processes" ] || break
  sleep 0.5
  processes=$(leftover_processes)
done
shopt -s nullglob dotglob
blocks=(/dev/shm/*)
sockets=()
[ -z "$x_sockets" ] || sockets=("$x_sockets"/*)
[ -z "$processes" ] && [ "${#blocks[@]}" = 0 ] && [ "${#sockets[@]}" = 0 ] && exit "$status"

{
  echo "test_launcher: the test left things behind: $*"
  for pid in $processes; do
    command_line=()
    mapfile -d "" command_line 2>/dev/null <"/proc/$pid/cmdline"
    # Its state and parent tell a process stuck in its end from one that was never ended.
    state=
    parent=
    while read -r key value rest; do
      case $key in
        State:) state="$value $rest" ;;
        PPid:) parent=$value ;;
      esac
    done 2>/dev/null <"/proc/$pid/status"
    echo "  process $pid (${state:-ended}, parent ${parent:-?}): ${command_line[*]:-(ended)}"
  done
  for block in "${blocks[@]}"; do echo "  shared-memory block: ${block#/dev/shm/}"; done
  for socket in "${sockets[@]}"; do echo "  X display socket: $socket"; done
} | tee -a "$scratch/left-behind" >&2
for pid in $processes; do kill -KILL "$pid" 2>/dev/null; done
[ "$status" -ne 0 ] || status=1
exit "$status"
