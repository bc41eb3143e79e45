#!/usr/bin/env bash
# Installs a build into a scratch folder, moves the installation elsewhere, and checks that the
# installed programs find the product's libraries relative to themselves only: every RUNPATH
# entry starts at $ORIGIN and stays inside the installation, every library a program needs
# resolves inside it, and Grunvel runs from it.
#
# Usage: scripts/check_install.sh BUILD_DIR [CMAKE]
set -euo pipefail

build=$(cd "${1:?usage: check_install.sh BUILD_DIR [CMAKE]}" && pwd -P)
cmake=${2:-cmake}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$scratch/installed" >/dev/null
# Moved: nothing may depend on where the installation was made either.
mv "$scratch/installed" "$scratch/moved"
prefix=$(cd "$scratch/moved" && pwd -P)

files=("$prefix"/bin/* "$prefix"/lib/*)
for name in bin/Grunvel bin/Dorsk bin/Skevi bin/Pallik lib/libVenkor.so lib/libTirsel.so; do
  [[ -f $prefix/$name ]] || fail "$name was not installed"
done

for file in "${files[@]}"; do
  origin=$(dirname "$file")
  # "0x... (RUNPATH)  Library runpath: [a:b]" gives a and b.
  while IFS= read -r entry; do
    [[ -n $entry ]] || continue
    case $entry in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *)
        fail "${file#"$prefix"/}: RUNPATH entry $entry does not start at \$ORIGIN"
        continue
        ;;
    esac
    resolved=$(realpath -m "$origin${entry#'$ORIGIN'}")
    [[ $resolved == "$prefix" || $resolved == "$prefix"/* ]] ||
      fail "${file#"$prefix"/}: RUNPATH entry $entry leads out of the installation ($resolved)"
  done < <(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n')
done

# What the dynamic loader would really load: the product's libraries from the installation, and
# nothing from the build tree.
for file in "$prefix"/bin/*; do
  libraries=$(ldd "$file")
  if grep -q 'not found' <<<"$libraries"; then
    fail "${file#"$prefix"/}: $(grep 'not found' <<<"$libraries" | tr -s ' \t' ' ')"
  fi
  if grep -qF "$build" <<<"$libraries"; then
    fail "${file#"$prefix"/}: loads from the build tree: $(grep -F "$build" <<<"$libraries" | tr -s ' \t' ' ')"
  fi
  while read -r library _ path _; do
    [[ $(realpath -m "$path") == "$prefix/lib/$library" ]] ||
      fail "${file#"$prefix"/}: $library resolves to $path, not to the installation's lib/"
  done < <(grep -E '^\s*lib(Venkor|Tirsel)\.so' <<<"$libraries")
done
grep -qE '^\s*libVenkor\.so => /' <(ldd "$prefix/bin/Grunvel") ||
  fail "Grunvel does not load libVenkor.so"

# Only the loading is checked here: a leak report at the exit of a sanitized build is not ours.
if ! version=$(ASAN_OPTIONS=detect_leaks=0 "$prefix/bin/Grunvel" --version 2>&1) ||
  [[ -z $version ]]; then
  fail "the installed Grunvel --version failed: $version"
fi

if ((failures > 0)); then
  exit 1
fi
echo "installation in ${#files[@]} files: RUNPATH \$ORIGIN only, libraries from the installation"
