#!/usr/bin/env bash
# Installs a build into a scratch folder, moves the installation elsewhere, and checks that the
# installed programs find the product's libraries relative to themselves only: every RUNPATH
# entry starts at $ORIGIN and stays inside the installation, every library a program needs
# resolves inside it, and Grunvel runs from it. The build tree's own programs and libraries are
# checked too: no RUNPATH entry of theirs is empty or relative, which the loader would read
# against the folder the program is started from.
#
# Usage: scripts/check_install.sh BUILD_DIR [CMAKE]
set -euo pipefail

source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_options "$@"

build=$(cd "${1:?usage: check_install.sh BUILD_DIR [CMAKE]}" && pwd -P)
cmake=${2:-cmake}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# "0x... (RUNPATH)  Library runpath: [a:b]" gives a and b, an empty entry as an empty line.
runpath_entries() {
  readelf -d "$1" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' |
    tr ':' '\n'
}

is_elf() {
  [[ $(head -c 4 "$1" 2>/dev/null) == $'\x7fELF' ]]
}

# The build tree: every program and shared library CMake made (its own probes aside).
built=0
while IFS= read -r -d '' file; do
  is_elf "$file" || continue
  built=$((built + 1))
  mapfile -t entries < <(runpath_entries "$file")
  for entry in "${entries[@]}"; do
    case $entry in
      '$ORIGIN' | '$ORIGIN/'* | /*) ;;
      *)
        fail "${file#"$build"/}: RUNPATH $(IFS=:; echo "${entries[*]}") has an empty or relative" \
          "entry, which the loader reads against the current folder"
        break
        ;;
    esac
  done
done < <(find "$build" -path '*/CMakeFiles' -prune -o -type f \( -perm -u+x -o -name '*.so*' \) -print0)
((built > 0)) || fail "no program was found in the build tree $build"

"$cmake" --install "$build" --prefix "$scratch/installed" >/dev/null
# Moved: nothing may depend on where the installation was made either.
mv "$scratch/installed" "$scratch/moved"
prefix=$(cd "$scratch/moved" && pwd -P)

files=("$prefix"/bin/* "$prefix"/lib/*)
for name in bin/Grunvel bin/Dorsk bin/Skevi bin/Pallik bin/updater bin/orvinta-supervisor bin/bcdedit bin/orvinta-bus-check \
  lib/libVenkor.so lib/libTirsel.so; do
  [[ -f $prefix/$name ]] || fail "$name was not installed"
done

for file in "${files[@]}"; do
  origin=$(dirname "$file")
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
  done < <(runpath_entries "$file")
done

# What the dynamic loader would really load: the product's libraries from the installation, and
# nothing from the build tree.
for file in "$prefix"/bin/*; do
  is_elf "$file" || continue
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

# The uninstaller removes the service entry that runs this installation's Grunvel (the
# supervisor's, none running) and exactly the installed files: a file of the user's in bin/ stays,
# and so do its folder and the prefix, while lib/ and share/ go.
root=$scratch/root
entries=$root/var/lib/orvinta/services
mkdir -p "$entries"
# An entry as the supervisor writes it: name, display name, description, type, start type, error
# control, restart delay, argument count, then the command.
service_entry() {
  printf 'velmora-host-service\tOrvinta host\t\t16\t2\t1\t0\t2\t%s\t--service\n' "$1" \
    >"$entries/velmora-host-service.service"
}
# Named through a link to the installation, as a service may have been made.
ln -s "$prefix" "$scratch/current"
service_entry "$scratch/current/bin/Grunvel"
echo "kept" >"$prefix/bin/notes.txt"
if ! uninstalled=$(ORVINTA_ROOT=$root ASAN_OPTIONS=detect_leaks=0 "$prefix/bin/orvinta-uninstall" 2>&1); then
  fail "orvinta-uninstall failed: $uninstalled"
fi
left=$(cd "$prefix" && find . -mindepth 1 | sort | paste -sd' ')
[[ $left == "./bin ./bin/notes.txt" ]] || fail "after orvinta-uninstall the installation holds: $left"
[[ ! -e $entries/velmora-host-service.service ]] ||
  fail "orvinta-uninstall left the service entry that runs its Grunvel (through a link)"

# README's start and removal where systemd does not run, its lines as written and in their order
# (with the installation's folder for /opt/orvinta), in a root of their own (ORVINTA_ROOT): the
# supervisor started in the background first, the service installed and started, stopped, and the
# uninstaller, after which no program of the installation runs and only the logs stay.
readme=$(cd "$(dirname "$0")/.." && pwd -P)/README.md
walk=$scratch/walk
"$cmake" --install "$build" --prefix "$walk/opt/orvinta" >/dev/null
walk_prefix=$(cd "$walk/opt/orvinta" && pwd -P)
walk_root=$walk/root
mkdir -p "$walk_root"
# The processes that run a program of the walk's installation (also once it is deleted): the
# folder is this check's own, so nothing else on the machine is found.
walk_processes() {
  local exe target
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink -- "$exe" 2>/dev/null) || continue
    [[ ${target% (deleted)} == "$walk_prefix"/* ]] && basename -- "$(dirname -- "$exe")"
  done
  return 0
}
end_walk() {
  local pids
  mapfile -t pids < <(walk_processes)
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  rm -rf "$scratch"
}
trap end_walk EXIT
mapfile -t lines < <(sed -n '/^### Installing/,/^## /{/^```sh/,/^```/p}' "$readme" |
  grep '^/opt/orvinta/\|^setsid' | sed 's/[[:space:]]*#.*//')
expected=("setsid -f /opt/orvinta/bin/orvinta-supervisor"
  "/opt/orvinta/bin/Grunvel --service --install && /opt/orvinta/bin/Grunvel --service --start"
  "/opt/orvinta/bin/Grunvel --service --stop" "/opt/orvinta/bin/orvinta-uninstall")
if ((${#lines[@]} != ${#expected[@]})); then
  fail "README's install and start lines are not the $((${#expected[@]})) this check walks: ${lines[*]}"
fi
for ((i = 0; i < ${#lines[@]} && i < ${#expected[@]}; i++)); do
  [[ ${lines[i]} == "${expected[i]}"* ]] ||
    fail "README's line $((i + 1)) of the install is '${lines[i]}', not '${expected[i]}...'"
done
if ((failures > 0)); then
  :
elif [[ $(id -u) != 0 ]]; then
  echo "README's start and removal not walked: the service is installed as root"
else
  for line in "${lines[@]}"; do
    if ! said=$(cd "$walk" && env -u ORVINTA_IPC_DIR ORVINTA_ROOT="$walk_root" \
      ASAN_OPTIONS=detect_leaks=0 bash -c "${line//\/opt\/orvinta/$walk_prefix}" 2>&1); then
      fail "README's line '$line' failed: $said"
      break
    fi
    case $line in
      setsid*)
        for ((tick = 0; tick < 100; tick++)); do
          [[ -S $walk_root/var/lib/orvinta/services/supervisor.sock ]] && break
          sleep 0.1
        done
        ;;
      *--start)
        [[ -n $(walk_processes) ]] || fail "after '$line' no program of the installation runs"
        ;;
    esac
  done
  [[ -z $(walk_processes) ]] ||
    fail "after README's uninstall, programs of the installation run: $(walk_processes | paste -sd' ')"
  # The root's own folders (run, var/lib, var/log) are the system's on a machine.
  left=$(cd "$walk_root" && find . -mindepth 1 -not -path ./run -not -path ./var \
    -not -path ./var/lib -not -path ./var/log -not -path './var/log/orvinta' \
    -not -path './var/log/orvinta/*' | sort | paste -sd' ')
  [[ -z $left ]] || fail "after README's uninstall the root holds: $left"
  [[ ! -e $walk_prefix ]] || fail "after README's uninstall $walk_prefix stays"
fi

if ((failures > 0)); then
  exit 1
fi
echo "installation in ${#files[@]} files: RUNPATH \$ORIGIN only, libraries from the installation;" \
  "the uninstaller removed them and the service; README's start and removal, walked, left the logs"
