#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${ORVINTA_TEST_BUILD_DIR:-build/test}
jobs=${ORVINTA_JOBS:-$(nproc)}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_SANITIZE=ON -DORVINTA_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

# Tests never touch the real system folders: logs, pipes and state go to a scratch folder.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" "$scratch/root" "$scratch/ipc"
# Tests that drop to another user still reach the pipes and temporary files.
chmod 0755 "$scratch"
chmod 1777 "$scratch/tmp" "$scratch/ipc"
export TMPDIR="$scratch/tmp" ORVINTA_ROOT="$scratch/root" ORVINTA_IPC_DIR="$scratch/ipc"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test that fails is run once more, and the failure stays in the output: timing tests on a
# loaded machine must not turn the run red, but their flakes must stay visible.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2

# Tests that use up every descriptor run in a build without the sanitizers, which need descriptors
# of their own and abort falsely when none are left (the sanitized build skips these tests).
plain=${ORVINTA_PLAIN_TEST_BUILD_DIR:-build/test-plain}
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_BUILD_TESTS=ON
cmake --build "$plain" -j "$jobs" --target base_ipc_unittests ipc_test_helper base_peer_unittests
ctest --test-dir "$plain" --output-on-failure -j "$jobs" -R DescriptorExhaustion
