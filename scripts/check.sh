#!/usr/bin/env bash
# The hygiene gates on the lines a change touches (against its merge base with main, uncommitted
# work included): clang-format, then clang-tidy with the checks in .clang-tidy. Lines nobody
# touched are left as they are.
#
#   scripts/check.sh [BUILD_DIR]    BUILD_DIR holds compile_commands.json (default build/test)
#
# ORVINTA_CHECK_BASE names another base. Fix the format with:
#   git diff -U0 --no-color $(git merge-base main HEAD) | clang-format-diff -p1 -i
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_options "$@"
cd "$(dirname "$0")/.."

build=${1:-build/test}
jobs=${ORVINTA_JOBS:-$(nproc)}
base_ref=${ORVINTA_CHECK_BASE:-main}
# A clone that holds only the branch under test still knows the remote's main.
if ! git rev-parse -q --verify "$base_ref^{commit}" >/dev/null &&
   git rev-parse -q --verify "origin/$base_ref^{commit}" >/dev/null; then
  base_ref=origin/$base_ref
fi

if ! base=$(git merge-base "$base_ref" HEAD 2>/dev/null); then
  echo "check: no '$base_ref' to compare with; nothing checked"
  exit 0
fi

paths=(':(glob)**/*.cc' ':(glob)**/*.h')
diff=$(git diff -U0 --no-color "$base" -- "${paths[@]}")
if [ -z "$diff" ]; then
  echo "check: no C++ lines changed since $(git rev-parse --short "$base")"
  exit 0
fi

status=0

format=$(clang-format-diff -p1 <<<"$diff" || true)
if [ -n "$format" ]; then
  echo "$format"
  echo "check: FAILED: the changed lines above are not formatted as .clang-format says; fix with" >&2
  echo "check:   git diff -U0 --no-color $base | clang-format-diff -p1 -i" >&2
  status=1
else
  echo "check: format of the changed lines: ok"
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check: FAILED: $build/compile_commands.json is missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 1
fi
# Test files compiled several to a unit (orvinta_tests' unity build) appear in the build's
# compile_commands.json only as their units; clang-tidy gets an entry of their own for each, its
# unit's command with the file in the unit's place.
commands=$(mktemp -d)
trap 'rm -rf "$commands"' EXIT
python3 - "$build/compile_commands.json" "$commands/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for unit in [e for e in entries if "/Unity/unity_" in e["file"]]:
    for line in open(unit["file"]):
        included = re.match(r'#include "(.*)"', line)
        if included:
            entries.append(dict(unit, file=included[1],
                                command=unit["command"].replace(unit["file"], included[1])))
json.dump(entries, open(sys.argv[2], "w"), indent=0)
PY
# The changed sources that the build compiles (a header's changed lines are checked through the
# sources that include it; the fuzz targets are built by another compiler, in another build).
sources=()
while read -r file; do
  if grep -qF "\"file\": \"$PWD/$file\"" "$commands/compile_commands.json"; then
    sources+=("$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$file")")
  fi
done < <(git diff --name-only --diff-filter=d "$base" -- ':(glob)**/*.cc')
tidy=
if [ ${#sources[@]} -gt 0 ]; then
  regex=$(IFS='|'; echo "(${sources[*]})")
  tidy=$(clang-tidy-diff -p1 -path "$commands" -j "$jobs" -quiet -regex "$regex" <<<"$diff" 2>&1 || true)
fi
if grep -qE '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' <<<"$tidy"; then
  echo "$tidy"
  echo "check: FAILED: clang-tidy findings on the changed lines above (checks in .clang-tidy;" >&2
  echo "check: a deliberate form takes // NOLINT(check-name) with the reason)" >&2
  status=1
else
  echo "check: clang-tidy on the changed lines: ok"
fi
exit $status
