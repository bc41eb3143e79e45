#!/usr/bin/env bash
# Sets up the machine, builds the project in Release and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${ORVINTA_DEMO_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVINTA_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
echo "demo: build finished in $build"
