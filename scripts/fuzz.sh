#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each from its seed corpus in fuzz/corpus/ for a bounded time, all at once.
#
#   scripts/fuzz.sh                 every target; CI runs this
#   scripts/fuzz.sh region 600      one target, for ten minutes
#
# ORVINTA_FUZZ_SECONDS sets the time of each target (default: 60 s, shortened so that the whole
# run stays within ORVINTA_FUZZ_BUDGET seconds of wall time, default 150, on the cores given by
# ORVINTA_JOBS). The seeds in the tree are only read; what the fuzzer finds goes to a scratch
# folder. A crash keeps its input under build/fuzz/crashes/ and fails the run.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_options "$@"
cd "$(dirname "$0")/.."

build=${ORVINTA_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${ORVINTA_JOBS:-$(nproc)}
# ORVINTA_COMPACT_DEBUG_INFO=ON (set by .ci/run) builds with line tables only, compressed.
compact=${ORVINTA_COMPACT_DEBUG_INFO:-OFF}

export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVINTA_FUZZ=ON -DORVINTA_BUILD_TESTS=OFF -DORVINTA_COMPACT_DEBUG_INFO="$compact" >/dev/null
start=$SECONDS
cmake --build "$build" -j "$jobs" --target orvinta_fuzzers
# .ci/run lists every stage's time at its end.
if [ -n "${ORVINTA_STAGE_TIMES:-}" ]; then
  echo "$((SECONDS - start)) fuzz build" >>"$ORVINTA_STAGE_TIMES"
fi

if [ $# -gt 0 ]; then
  targets=("$1")
  seconds=${2:-${ORVINTA_FUZZ_SECONDS:-60}}
else
  mapfile -t targets < <(cd fuzz && ls ./*_fuzzer.cc | sed 's|^\./||; s|_fuzzer\.cc$||')
  budget=${ORVINTA_FUZZ_BUDGET:-150}
  # Each target is one process on one core: n targets on j cores take n/j rounds.
  rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
  seconds=${ORVINTA_FUZZ_SECONDS:-$(( budget / rounds < 60 ? budget / rounds : 60 ))}
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
crashes="$build/crashes"
mkdir -p "$crashes"

run_one() {
  local name=$1 seconds=$2 build=$3 scratch=$4 crashes=$5
  mkdir -p "$scratch/$name"
  local seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=
  # New inputs go to the scratch folder (first), the seeds in the tree are only read.
  if "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/${name}-" \
       "$scratch/$name" $seeds >"$scratch/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$name.log" |
      grep -o '[0-9]*$') runs in ${seconds}s, no crash"
  else
    tail -n 60 "$scratch/$name.log"
    echo "fuzz: $name FAILED; the input is in $crashes/ (rerun: $build/fuzz/${name}_fuzzer FILE)"
    return 1
  fi
}
export -f run_one

echo "fuzz: ${#targets[@]} target(s), ${seconds}s each, $jobs at a time"
start=$SECONDS
status=0
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$scratch" "$crashes" ||
  status=$?
if [ -n "${ORVINTA_STAGE_TIMES:-}" ]; then
  echo "$((SECONDS - start)) fuzzers (${#targets[@]} targets, ${seconds} s each)" >>"$ORVINTA_STAGE_TIMES"
fi
exit "$status"
