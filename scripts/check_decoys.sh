#!/usr/bin/env bash
# Runs the tests that look for the processes they started beside decoys: processes of the same
# programs, users and switches that the tests did not start, as another run of the suite on the
# machine would have. A test that searches the whole machine instead of asking what it started
# picks a decoy and fails. New decoys start all along the run, so that some are newer than what the
# tests start. Each decoy is ended by its pid at the end.
#
#   bash scripts/check_decoys.sh BUILD_DIR    from a shell that sourced scripts/test_env.sh
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_build_folder "$@"
script_needs_test_env
build=$1
if [ "$(id -u)" != 0 ]; then
  echo "check_decoys.sh: skipped: the decoys of another user's agents need root"
  exit 0
fi

# The programs the tests look for, by name: copies of the shell, so that a decoy's name is the
# program's and its command line carries the switches the tests look for.
decoys=$(mktemp -d "$ORVINTA_TEST_SCRATCH/decoys.XXXXXX")
chmod 0755 "$decoys"
for program in Skevi Dorsk Grunvel; do cp /bin/bash "$decoys/$program"; done
pids=()

start_decoys() {
  # nobody's file agent, as another run's user session starts it.
  setsid setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$decoys/Skevi" -c 'while :; do sleep 600; done' Skevi --files </dev/null >/dev/null 2>&1 &
  pids+=($!)
  # Agents and services of another run's host, not children of this run's.
  for program in Dorsk Skevi Grunvel; do
    setsid "$decoys/$program" -c 'while :; do sleep 600; done' "$program" </dev/null \
      >/dev/null 2>&1 &
    pids+=($!)
  done
}

end_decoys() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pids=()
}
trap 'end_decoys; rm -rf "$decoys"' EXIT

# binary : filter of the tests that find processes.
runs=(
  "source/host/service/host_service_unittests:UserSessionTest.FileRequestsRunInAFileAgentThatEndsWithTheSession"
  "apps/apps_unittests:LiveSessionTest.TheHostServiceServesTheSession:LiveSessionTest.AKilledAgentIsStartedAgainAndKillEndsEverything"
)

status=0
for run in "${runs[@]}"; do
  binary=$build/${run%%:*}
  filter=${run#*:}
  if [ ! -x "$binary" ]; then
    echo "check_decoys.sh: FAILED: $binary is not built" >&2
    status=1
    continue
  fi
  start_decoys
  # As ctest runs a test: named when it leaves a block or a process behind.
  bash "$(dirname "$0")/test_launcher.sh" "$binary" --gtest_filter="$filter" &
  test_pid=$!
  # Newer decoys, while the tests run (a bounded number).
  for ((i = 0; i < 40; i++)); do
    sleep 0.5
    kill -0 "$test_pid" 2>/dev/null || break
    start_decoys
  done
  if ! wait "$test_pid"; then
    echo "check_decoys.sh: FAILED: $filter failed beside the decoys" >&2
    status=1
  fi
  end_decoys
done
exit "$status"
