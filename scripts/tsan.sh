#!/usr/bin/env bash
# ThreadSanitizer over the code that crosses threads: the message loops and their task runners,
# the cross-thread queue, the IPC channel and its proxy, the network channel, its proxy and the
# peers, and the host, the client and what they share built on them (the agents' capture, input
# and pipe threads, the service's sessions, the client's sessions and file workers, the drag
# thread). Those binaries run whole, their X11 and audio tests included: each X connection of ours
# lives on one thread, and libX11's own slip when a server goes away is suppressed in
# scripts/tsan.supp, which says why. Only those test binaries are built, so the run stays cheap;
# the other binaries (capture, codecs, audio devices, the launcher's JVM) are left to the
# AddressSanitizer run.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_arguments "$@"
cd "$(dirname "$0")/.."

build=${ORVINTA_TSAN_BUILD_DIR:-build/tsan}
jobs=${ORVINTA_JOBS:-$(nproc)}
# ORVINTA_COMPACT_DEBUG_INFO=ON (set by .ci/run) builds with line tables only, compressed.
compact=${ORVINTA_COMPACT_DEBUG_INFO:-OFF}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}

targets=(base_unittests base_ipc_unittests base_net_unittests base_peer_unittests
  host_shared_unittests host_task_manager_unittests host_desktop_agent_unittests
  host_service_unittests client_unittests common_unittests)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_TSAN=ON -DORVINTA_BUILD_TESTS=ON \
  -DORVINTA_COMPACT_DEBUG_INFO="$compact" >/dev/null
start=$SECONDS
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
# .ci/run lists every stage's time at its end.
if [ -n "${ORVINTA_STAGE_TIMES:-}" ]; then
  echo "$((SECONDS - start)) ThreadSanitizer build" >>"$ORVINTA_STAGE_TIMES"
fi

source scripts/test_env.sh
# A copy in the scratch folder: the tests that drop to another user start programs that must
# read it too, and the checkout may be a private folder.
install -m 0644 scripts/tsan.supp "$scratch/tsan.supp"
export TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$scratch/tsan.supp"
# Each test carries its binary's name as label.
labels=$(IFS='|'; echo "^(${targets[*]})\$")
# The slow-viewer test measures frame rates against the wall clock: ThreadSanitizer's slowdown of
# the encoder starves its fast viewer as well (it failed so on a loaded machine), so its figures
# say nothing here; the AddressSanitizer run keeps it.
excluded='^SlowViewerTest\.'
# As in scripts/test.sh, a failed test runs once more and its failure stays in the output: a
# timing test on a loaded machine must not turn the run red. A data race is reported on every
# run that meets it, so a second run does not hide one that happens each time.
start=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "$labels" -E "$excluded" --repeat until-pass:2 ||
  status=$?
if [ -n "${ORVINTA_STAGE_TIMES:-}" ]; then
  echo "$((SECONDS - start)) ThreadSanitizer tests" >>"$ORVINTA_STAGE_TIMES"
fi
if [ "$status" -ne 0 ]; then
  echo "tsan.sh: FAILED: ThreadSanitizer or a test failed above (build: $build)" >&2
  exit 1
fi
