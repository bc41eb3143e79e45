#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; each prints its figure beside its baseline.
#
#   bash scripts/bench.sh [--benchmark_...=VALUE...]   Google Benchmark's options, given to every
#                                                      benchmark (--benchmark_filter=REGEX, say)
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
# The switches are read before anything is set up or built.
for argument in "$@"; do
  if [[ $argument != --benchmark_* ]]; then
    echo "bench.sh: takes only Google Benchmark's --benchmark_... options, not '$argument' (--help says more)" >&2
    exit 2
  fi
done
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${ORVINTA_BENCH_BUILD_DIR:-build/bench}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVINTA_BUILD_TESTS=OFF -DORVINTA_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"

# Each benchmark makes its own installation root, pipe folder and temporary folder, below this
# run's scratch folder; run_isolated.sh fails the run when one leaves a process, socket or
# shared-memory block behind.
source scripts/test_env.sh
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  bash scripts/run_isolated.sh "$b" "$@"
done
