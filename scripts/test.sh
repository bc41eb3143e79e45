#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (a
# warning fails the run), checks the changed lines' format and clang-tidy findings, and runs every
# test. .ci/run then runs the fuzzers (scripts/fuzz.sh).
#
#   bash scripts/test.sh    takes no arguments; ORVINTA_JOBS and ORVINTA_TEST_BUILD_DIR steer it
set -uo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_arguments "$@"
cd "$(dirname "$0")/.." || exit 1

# Every stage runs, whatever an earlier one did (a stage that needs the build says it was skipped
# when the build failed); each stage's result is listed at the end, and the run fails if any did.
results=()
failed=false
stage() {
  local name=$1
  shift
  local start=$SECONDS status=0
  echo "test.sh: stage: $name"
  "$@" || status=$?
  local seconds=$((SECONDS - start))
  # .ci/run lists every stage's time at its end.
  if [ -n "${ORVINTA_STAGE_TIMES:-}" ]; then echo "$seconds $name" >>"$ORVINTA_STAGE_TIMES"; fi
  if [ "$status" -eq 0 ]; then
    results+=("passed  $name ($seconds s)")
  else
    results+=("FAILED  $name ($seconds s)")
    failed=true
    return 1
  fi
}
skip() {
  results+=("skipped $1: $2")
  failed=true
}

build=${ORVINTA_TEST_BUILD_DIR:-build/test}
jobs=${ORVINTA_JOBS:-$(nproc)}
# ORVINTA_COMPACT_DEBUG_INFO=ON (set by .ci/run) builds with line tables only, compressed.
compact=${ORVINTA_COMPACT_DEBUG_INFO:-OFF}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}

build_sanitized() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_SANITIZE=ON \
    -DORVINTA_BUILD_TESTS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DORVINTA_COMPACT_DEBUG_INFO="$compact" || return 1
  # Warnings are errors: the gate reads the build's output, so a file that warns fails the run
  # (a fresh CI build compiles, and so checks, everything; ccache replays a cached file's
  # warnings). -DORVINTA_WERROR=ON does the same in the compiler, for a build of one's own.
  local log="$build/build.log"
  if ! cmake --build "$build" -j "$jobs" 2>&1 | tee "$log"; then
    echo "test.sh: FAILED: the build failed (errors above)" >&2
    return 1
  fi
  local warnings
  warnings=$(grep -aE '^[^ ]+:[0-9]+:[0-9]+: warning: ' "$log" | sort -u || true)
  if [ -n "$warnings" ]; then
    echo >&2
    echo "$warnings" >&2
    echo "test.sh: FAILED: the build warns, and warnings are errors here; fix the warnings above" >&2
    # Built files keep their warnings to the next run, which otherwise would not compile them again.
    local root=$PWD file path
    grep -aoE '^[^ :]+' <<<"$warnings" | sort -u | while read -r file; do
      path=$(cd "$build" && realpath -q "$file") || continue
      if [[ "$path" == "$root"/* ]]; then touch "$path"; fi
    done
    return 1
  fi
}

# A test that fails is run once more, and the failure stays in the output: timing tests on a
# loaded machine must not turn the run red, but their flakes must stay visible. run_isolated.sh
# fails the run when the tests leave a process, socket or shared-memory block behind.
# One test per core, though a test waits on timers, peers and X servers: the waits do not leave
# the cores idle. Measured on two cores with ORVINTA_TEST_CPU_LOG (scripts/test_cpu.sh, summed
# up by scripts/test_cost.py), each binary's tests kept 0.4 to 0.75 of a core busy with the
# programs they start, and with ctest and the launcher the two cores were 83 % busy; three tests
# at once kept them 95 % busy, yet the tests then took a quarter more processor time (waits that
# poll cost more the longer they last, most likely), and the stage took 1,989 s instead of
# 1,903 s (both runs measured so). Measure again before running more tests at once.
run_tests() {
  bash scripts/run_isolated.sh \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2
}

# Tests that use up every descriptor run in a build without the sanitizers, which need descriptors
# of their own and abort falsely when none are left (the sanitized build skips these tests).
plain=${ORVINTA_PLAIN_TEST_BUILD_DIR:-build/test-plain}
build_plain() {
  cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_BUILD_TESTS=ON \
    -DORVINTA_COMPACT_DEBUG_INFO="$compact" &&
    cmake --build "$plain" -j "$jobs" --target base_ipc_unittests ipc_test_helper base_peer_unittests
}
run_plain_tests() {
  bash scripts/run_isolated.sh \
    ctest --test-dir "$plain" --output-on-failure -j "$jobs" -R DescriptorExhaustion
}

if stage "setup" bash scripts/setup.sh; then
  built=false
  stage "sanitized build" build_sanitized && built=true
  stage "format and clang-tidy on the changed lines" bash scripts/check.sh "$build"
  source scripts/test_env.sh
  if $built; then
    stage "tests" run_tests
    stage "tests beside decoys of their processes" \
      bash scripts/run_isolated.sh bash scripts/check_decoys.sh "$build"
    stage "each binary's tests in one process, shuffled" \
      env ORVINTA_JOBS="$jobs" bash scripts/run_isolated.sh bash scripts/run_shuffled.sh "$build"
  else
    skip "tests" "the sanitized build failed"
    skip "each binary's tests in one process, shuffled" "the sanitized build failed"
    skip "tests beside decoys of their processes" "the sanitized build failed"
  fi
  if stage "plain build" build_plain; then
    stage "descriptor exhaustion tests" run_plain_tests
  else
    skip "descriptor exhaustion tests" "the plain build failed"
  fi
else
  skip "everything else" "the setup failed"
fi

echo
echo "test.sh: stages:"
printf '  %s\n' "${results[@]}"
if $failed; then
  echo "test.sh: FAILED (stages above)" >&2
  exit 1
fi
echo "test.sh: passed"
