#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors), checks the changed lines' format and clang-tidy findings, and runs every
# test. .ci/run adds the ThreadSanitizer run (scripts/tsan.sh) and the fuzzers (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${ORVINTA_TEST_BUILD_DIR:-build/test}
jobs=${ORVINTA_JOBS:-$(nproc)}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVINTA_SANITIZE=ON -DORVINTA_BUILD_TESTS=ON \
  -DORVINTA_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
if ! cmake --build "$build" -j "$jobs"; then
  echo >&2
  echo "test.sh: the build failed. Warnings are errors here (-Werror): fix each 'error:' and" >&2
  echo "test.sh: '[-Werror=...]' above; -DORVINTA_WERROR=OFF builds without the gate locally." >&2
  exit 1
fi

bash scripts/check.sh "$build"

source scripts/test_env.sh
ctest --test-dir "$build" --output-on-failure -j "$jobs"
