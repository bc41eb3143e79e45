#!/usr/bin/env bash
# Writes the screen-content corpus that the media benchmarks use (rendered glyph text, windows
# with borders and title bars, a document page scrolled from picture to picture) as raw 32-bit
# ARGB files, so the pictures can be looked at or fed to other tools. The benchmarks render the
# same pictures in memory with the same code.
#
# Usage: bench/make_screen_corpus.sh [out-dir] [count] [width] [height]
# Defaults: build/screen-corpus, 30 pictures, 1920 x 1080.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/screen-corpus}
count=${2:-30}
width=${3:-1920}
height=${4:-1080}

build=${ORVINTA_CORPUS_BUILD_DIR:-build/corpus-tool}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVINTA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target make_screen_corpus >/dev/null

mkdir -p "$out"
"$build/source/base/desktop/make_screen_corpus" "$out" "$count" "$width" "$height"
