#!/usr/bin/env bash
# The install case of the updater's commands benchmark stops the product's programs of its own
# scratch installation only: programs of the same names elsewhere on the machine keep running.
# usage: check_bench_product_stop.sh <updater_commands_bench>
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_options "$@"
bench=${1:?usage: check_bench_product_stop.sh <updater_commands_bench>}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-product-stop.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Programs named as the product's, outside the benchmark's scratch root.
names=(Grunvel Dorsk Skevi Pallik)
for name in "${names[@]}"; do
  cp "$(command -v sleep)" "$work/$name"
  "$work/$name" 600 &
  pids+=("$!")
done

# The smoke sizes: a few small files, one round of each case.
if ! ORVINTA_BENCH_SMOKE=1 "$bench" --benchmark_filter='^BM_Install' >"$work/bench.out" 2>&1; then
  cat "$work/bench.out"
  echo "check_bench_product_stop.sh: FAILED: the benchmark failed (output above)" >&2
  exit 1
fi
if grep -q 'ERROR OCCURRED' "$work/bench.out" || ! grep -q 'BM_InstallUpdate' "$work/bench.out"; then
  cat "$work/bench.out"
  echo "check_bench_product_stop.sh: FAILED: the install case did not run to its end" >&2
  exit 1
fi

status=0
for i in "${!names[@]}"; do
  if ! kill -0 "${pids[$i]}" 2>/dev/null; then
    echo "check_bench_product_stop.sh: FAILED: ${names[$i]} outside the benchmark's scratch root was ended" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "every program outside the benchmark's scratch root kept running"
exit "$status"
