#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (a
# warning fails the run), checks the changed lines' format and clang-tidy findings, and runs every
# test. .ci/run then runs the fuzzers (scripts/fuzz.sh).
#
#   bash scripts/test.sh    takes no arguments; ORVINTA_JOBS and ORVINTA_TEST_BUILD_DIR steer it
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_arguments "$@"
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${ORVINTA_TEST_BUILD_DIR:-build/test}
jobs=${ORVINTA_JOBS:-$(nproc)}
# ORVINTA_COMPACT_DEBUG_INFO=ON (set by .ci/run) builds with line tables only, compressed.
compact=${ORVINTA_COMPACT_DEBUG_INFO:-OFF}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_SANITIZE=ON -DORVINTA_BUILD_TESTS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DORVINTA_COMPACT_DEBUG_INFO="$compact"
# Warnings are errors: the gate reads the build's output, so a file that warns fails the run
# (a fresh CI build compiles, and so checks, everything; ccache replays a cached file's warnings).
# -DORVINTA_WERROR=ON does the same in the compiler, for a build of one's own.
log="$build/build.log"
if ! cmake --build "$build" -j "$jobs" 2>&1 | tee "$log"; then
  echo "test.sh: FAILED: the build failed (errors above)" >&2
  exit 1
fi
warnings=$(grep -aE '^[^ ]+:[0-9]+:[0-9]+: warning: ' "$log" | sort -u || true)
if [ -n "$warnings" ]; then
  echo >&2
  echo "$warnings" >&2
  echo "test.sh: FAILED: the build warns, and warnings are errors here; fix the warnings above" >&2
  # Built files keep their warnings to the next run, which otherwise would not compile them again.
  root=$PWD
  grep -aoE '^[^ :]+' <<<"$warnings" | sort -u | while read -r file; do
    path=$(cd "$build" && realpath -q "$file") || continue
    if [[ "$path" == "$root"/* ]]; then touch "$path"; fi
  done
  exit 1
fi

bash scripts/check.sh "$build"

source scripts/test_env.sh
# A test that fails is run once more, and the failure stays in the output: timing tests on a
# loaded machine must not turn the run red, but their flakes must stay visible. run_isolated.sh
# fails the run when the tests leave a process, socket or shared-memory block behind.
bash scripts/run_isolated.sh \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2

# Tests that use up every descriptor run in a build without the sanitizers, which need descriptors
# of their own and abort falsely when none are left (the sanitized build skips these tests).
plain=${ORVINTA_PLAIN_TEST_BUILD_DIR:-build/test-plain}
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_BUILD_TESTS=ON \
  -DORVINTA_COMPACT_DEBUG_INFO="$compact"
cmake --build "$plain" -j "$jobs" --target base_ipc_unittests ipc_test_helper base_peer_unittests
bash scripts/run_isolated.sh \
  ctest --test-dir "$plain" --output-on-failure -j "$jobs" -R DescriptorExhaustion
