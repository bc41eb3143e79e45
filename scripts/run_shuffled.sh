#!/usr/bin/env bash
# Runs each test binary whole, in one process, its tests in a random order: a test that leans on
# what an earlier one left in the process (the desktop backend, the log's settings, a registry)
# fails here, where the one-test-per-process run of ctest cannot see it. A binary that fails is
# run once more with the same order: a failure that comes back is an order fault (or a plain
# one) and fails the run; one that does not is a flake, shown but not counted, as ctest's second
# try does. Each failure names the seed that repeats its order (--gtest_random_seed=N). The
# orders that once failed are run too, as they stand, so that their faults cannot come back
# unseen.
#
#   bash scripts/run_shuffled.sh BUILD_DIR    from a shell that sourced scripts/test_env.sh;
#                                             ORVINTA_JOBS binaries run at once
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_build_folder "$@"
script_needs_test_env
build=$1
jobs=${ORVINTA_JOBS:-$(nproc)}

# The binaries whose tests are known to pass in any order in one process. A binary joins the
# list once it passes here repeatedly (--gtest_repeat); the others still run one test per
# process under ctest. The longest come first, so that on few cores the run ends soon after its
# longest binary (a sanitized run on a loaded machine: apps about 9 minutes, host service 5,
# updater commands 4, client 3, the rest 2 or less).
binaries=(
  apps/apps_unittests
  source/host/service/host_service_unittests
  updater/commands/updater_commands_unittests
  source/client/client_unittests
  source/host/desktop_agent/host_desktop_agent_unittests
  source/base/base_unittests
  source/base/desktop/base_desktop_unittests
  source/supervisor/supervisor_unittests
  source/common/common_unittests
  updater/service/updater_service_unittests
  launcher/launcher_unittests
  updater/http/updater_http_unittests
  source/host/task_manager/host_task_manager_unittests
  source/host/shared/host_shared_unittests
  native/native_unittests
  source/proto/proto_unittests
  updater/data/updater_data_unittests
  updater/util/updater_util_unittests
)

# Orders that once failed, each run as it stands (in the binary's own order) beside the shuffled
# runs, so that the fault they showed is caught whatever the seeds: binary, then the filter.
orders=(
  # The DXGI tests' X servers ended under what the mirror capturer's test then asked.
  "source/host/desktop_agent/host_desktop_agent_unittests:ScreenCapturerDxgi*:DxgiDuplicatorController*:ScreenCapturerMirror*"
)

# Each binary runs as ctest runs a test: with a /dev/shm of its own, naming it when it leaves a
# block or a process behind.
launcher=$(dirname "$0")/test_launcher.sh
out=$(mktemp -d "$ORVINTA_TEST_SCRATCH/shuffled.XXXXXX")

run_one() {
  local binary=$1 name seed status
  name=$(basename "$binary")
  seed=$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))
  bash "$launcher" "$build/$binary" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 \
    >"$out/$name.log" 2>&1
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "run_shuffled: $name passed (seed $seed)"
    return 0
  fi
  bash "$launcher" "$build/$binary" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 \
    >"$out/$name.again.log" 2>&1
  if [ $? -eq 0 ]; then
    echo "run_shuffled: $name failed once and passed again in the same order (seed $seed), a flake:"
    grep -E '^\[  FAILED  \]' "$out/$name.log" | sort -u | sed 's/^/  /'
    return 0
  fi
  echo "run_shuffled: FAILED: $name fails in the order of --gtest_shuffle --gtest_random_seed=$seed:"
  tail -n 60 "$out/$name.again.log" | sed 's/^/  /'
  return 1
}

run_order() {
  local binary=${1%%:*} filter=${1#*:} name
  name=$(basename "$binary")
  if bash "$launcher" "$build/$binary" --gtest_filter="$filter" --gtest_brief=1 \
    >"$out/$name.order.log" 2>&1; then
    echo "run_shuffled: $name passed in the order of --gtest_filter='$filter'"
    return 0
  fi
  echo "run_shuffled: FAILED: $name fails in the order of --gtest_filter='$filter':"
  tail -n 60 "$out/$name.order.log" | sed 's/^/  /'
  return 1
}

status=0
pids=()
names=()
for i in "${!orders[@]}"; do
  binary=${orders[i]%%:*}
  if [ ! -x "$build/$binary" ]; then
    echo "run_shuffled: FAILED: $build/$binary is not built" >&2
    status=1
    continue
  fi
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_order "${orders[i]}" >"$out/order-$i.result" &
  pids+=($!)
  names+=("order-$i")
done
for binary in "${binaries[@]}"; do
  if [ ! -x "$build/$binary" ]; then
    echo "run_shuffled: FAILED: $build/$binary is not built" >&2
    status=1
    continue
  fi
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_one "$binary" >"$out/$(basename "$binary").result" &
  pids+=($!)
  names+=("$(basename "$binary")")
done
for i in "${!pids[@]}"; do
  wait "${pids[i]}" || status=1
  cat "$out/${names[i]}.result"
done
exit "$status"
