#!/usr/bin/env bash
# Sets up the machine, builds the project in Release and runs the main job.
#
# The host service and the viewer are not built yet, so the main job is a loopback tour of what
# exists, on real parts: two processes talking over a pipe, two peers meeting through the test
# relay over TLS, task loops under cross-thread load, the block differ and the VP8, VP9 and zstd
# encoders on 1920 x 1080 screen content, audio resampling, Opus encoding and capture from a
# private PulseAudio daemon, then the client engine driven through one round of sessions by a fake
# desktop application. Each figure is printed beside a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

min_time=${ORVINTA_DEMO_MIN_TIME:-0.1}
bash scripts/bench.sh --benchmark_min_time="$min_time"

# The client engine: a fake desktop application drives Pallik through one round of sessions on a
# TLS test relay of its own and prints what the client reports.
build=${ORVINTA_BENCH_BUILD_DIR:-build/bench}
echo "== client engine"
"$build/source/client/orvinta_fake_app" --client="$build/apps/Pallik"
