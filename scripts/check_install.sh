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

# README's list of what an installation holds is whole: it names every file of the installed-file
# list (and the list), and nothing else. Its lines give a folder's first file whole, then others
# of that folder after commas, then what they are.
readme=$(cd "$(dirname "$0")/.." && pwd -P)/README.md
named=()
while read -r -a words; do
  folder=$(dirname "${words[0]}")
  folder=${folder#/opt/orvinta/}
  for ((i = 0; i < ${#words[@]}; i++)); do
    named+=("$folder/$(basename "${words[i]%,}")")
    [[ ${words[i]} == *, ]] || break
  done
done < <(sed -n '/^### Installing/,/^## /p' "$readme" |
  awk '/^```/ { fence = !fence; plain = ($0 == "```"); next } fence && plain && /^\/opt\/orvinta\//')
listed=$( (cat "$prefix/share/orvinta/installed-files"; echo share/orvinta/installed-files) |
  sort | paste -sd' ')
in_readme=$(printf '%s\n' "${named[@]}" | sort | paste -sd' ')
[[ $listed == "$in_readme" ]] ||
  fail "README's list of installed files is not the installation's: README names '$in_readme'," \
    "the installation holds '$listed'"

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

# README's start and removal where systemd does not run, its commands as written and in their
# order (with the installation's folder for /opt/orvinta), in a root of their own (ORVINTA_ROOT):
# the supervisor started, the service installed and started, stopped, and the uninstaller, after
# which no program of the installation runs and only the logs stay. They are walked twice: as
# under sysvinit's init, with a stand-in for it that reads the walk's own inittab when told
# (telinit q) and starts each respawn entry again whenever it ends; and as where no init would
# start the supervisor. Either way exactly one supervisor runs, and none of init's ends.
walk_processes() {
  local exe target
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink -- "$exe" 2>/dev/null) || continue
    [[ ${target% (deleted)} == "$walk_prefix"/* ]] && basename -- "$(dirname -- "$exe")"
  done
  return 0
}
supervisors() {
  local pid count=0
  for pid in $(walk_processes); do
    [[ $(readlink -- "/proc/$pid/exe" 2>/dev/null) == "$walk_prefix/bin/orvinta-supervisor"* ]] &&
      count=$((count + 1))
  done
  echo "$count"
}
# The stand-in's keepers, each in a session of its own, by the pids they wrote.
end_keepers() {
  local keeper
  for keeper in "$1"/keepers/*; do
    [[ -e $keeper ]] || continue
    kill -KILL "$(cat "$keeper")" 2>/dev/null
    rm -f "$keeper"
  done
}
end_walk() {
  local pids walk
  for walk in "$scratch"/w[sn]; do
    [[ -d $walk/init ]] && end_keepers "$walk/init"
  done
  mapfile -t pids < <(walk_prefix=$scratch walk_processes)
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  rm -rf "$scratch"
}
trap end_walk EXIT
cat >"$scratch/telinit" <<'INIT'
#!/usr/bin/env bash
# What "telinit q" has sysvinit's init do, for $WALK_INIT/inittab: a keeper for each new respawn
# entry runs its command and runs it again whenever it ends (each end noted in $WALK_INIT/ends);
# the keeper of an entry no longer there is ended with its program.
set -uo pipefail
[[ ${1:-} == q ]] || { echo "telinit: the stand-in knows only q" >&2; exit 1; }
dir=$WALK_INIT
mkdir -p "$dir/keepers"
declare -A listed=()
while IFS=: read -r id _ action command; do
  [[ $action == respawn ]] || continue
  listed[$id]=1
  [[ -e $dir/keepers/$id ]] && continue
  setsid bash -c '
    echo $$ >"$3/keepers/$2"
    trap "kill -TERM \$program 2>/dev/null; wait \$program; exit 0" TERM
    while :; do
      sh -c "exec $1" & program=$!
      wait "$program"
      echo "$2 ended: $?" >>"$3/ends"
      sleep 0.5
    done' keeper "$command" "$id" "$dir" </dev/null >/dev/null 2>&1 &
  for ((tick = 0; tick < 50; tick++)); do [[ -s $dir/keepers/$id ]] && break; sleep 0.1; done
done <"$dir/inittab"
for keeper in "$dir"/keepers/*; do
  [[ -e $keeper && -z ${listed[$(basename "$keeper")]:-} ]] || continue
  pid=$(cat "$keeper")
  kill -TERM "$pid" 2>/dev/null
  for ((tick = 0; tick < 100; tick++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$keeper"
done
INIT
chmod +x "$scratch/telinit"

# The commands: each sh block of the install after the build's, comments left out, a command
# being the lines up to where the shell has a whole one.
mapfile -t lines < <(sed -n '/^### Installing/,/^## /p' "$readme" |
  awk '/^```/ { fence = !fence; shell = ($0 == "```sh"); next } fence && shell' |
  sed 's/[[:space:]]\+# .*//; /^#/d; /^[[:space:]]*$/d')
commands=()
command=
for line in "${lines[@]}"; do
  command+=${command:+$'\n'}$line
  if bash -n -c "$command" 2>/dev/null; then
    commands+=("$command")
    command=
  fi
done
# The build's block comes first, made by this check itself.
while ((${#commands[@]} > 0)) && [[ ${commands[0]} != *"/run/initctl"* ]]; do
  commands=("${commands[@]:1}")
done
expected=("if [ -p /run/initctl ]" "for try in" "/opt/orvinta/bin/Grunvel --service --install &&"
  "/opt/orvinta/bin/Grunvel --service --stop" "if [ -p /run/initctl ]"
  "/opt/orvinta/bin/orvinta-uninstall")
if ((${#commands[@]} != ${#expected[@]})); then
  fail "README's start and removal are not the ${#expected[@]} commands this check walks:" \
    "$(printf '[%s] ' "${commands[@]}")"
fi
for ((i = 0; i < ${#commands[@]} && i < ${#expected[@]}; i++)); do
  [[ ${commands[i]} == "${expected[i]}"* ]] ||
    fail "README's command $((i + 1)) of the start and removal is '${commands[i]}', not" \
      "'${expected[i]}...'"
done
if ((failures > 0)); then
  :
elif [[ $(id -u) != 0 ]]; then
  echo "README's start and removal not walked: the service is installed as root"
else
  for init in sysvinit none; do
    # Short: the supervisor's socket lies below it, and a socket's path has at most 107 bytes.
    walk=$scratch/w${init:0:1}
    "$cmake" --install "$build" --prefix "$walk/opt/orvinta" >/dev/null
    walk_prefix=$(cd "$walk/opt/orvinta" && pwd -P)
    walk_root=$walk/root
    mkdir -p "$walk_root" "$walk/init"
    if [[ $init == sysvinit ]]; then
      mkfifo "$walk/init/initctl"
      echo "id:2:initdefault:" >"$walk/init/inittab"
    fi
    for command in "${commands[@]}"; do
      run=${command//\/var\/lib\/orvinta/$walk_root/var/lib/orvinta}
      run=${run//\/etc\/inittab/$walk/init/inittab}
      run=${run//\/run\/initctl/$walk/init/initctl}
      run=${run//telinit /$scratch/telinit }
      run=${run//\/opt\/orvinta/$walk_prefix}
      if ! said=$(cd "$walk" && env -u ORVINTA_IPC_DIR ORVINTA_ROOT="$walk_root" \
        WALK_INIT="$walk/init" ASAN_OPTIONS=detect_leaks=0 bash -c "$run" 2>&1); then
        fail "($init) README's command '$command' failed: $said"
        break
      fi
      case $command in
        for\ try*)
          # A second supervisor beside the first would fail at once, and init would start it
          # again: a moment shows either.
          sleep 1.5
          [[ $(supervisors) == 1 ]] ||
            fail "($init) after README's start, $(supervisors) supervisors run, not 1"
          ;;
        *--start)
          [[ -n $(walk_processes) ]] || fail "($init) after '$command' no program of the installation runs"
          ;;
      esac
    done
    [[ ! -s $walk/init/ends ]] ||
      fail "($init) a supervisor init started ended: $(paste -sd' ' "$walk/init/ends")"
    [[ -z $(ls -A "$walk/init/keepers" 2>/dev/null) ]] ||
      fail "($init) after README's removal init still keeps: $(ls "$walk/init/keepers")"
    end_keepers "$walk/init"
    [[ -z $(walk_processes) ]] ||
      fail "($init) after README's uninstall, programs of the installation run: $(walk_processes | paste -sd' ')"
    # The root's own folders (run, var/lib, var/log) are the system's on a machine.
    left=$(cd "$walk_root" && find . -mindepth 1 -not -path ./run -not -path ./var \
      -not -path ./var/lib -not -path ./var/log -not -path './var/log/orvinta' \
      -not -path './var/log/orvinta/*' | sort | paste -sd' ')
    [[ -z $left ]] || fail "($init) after README's uninstall the root holds: $left"
    [[ ! -e $walk_prefix ]] || fail "($init) after README's uninstall $walk_prefix stays"
  done
fi

if ((failures > 0)); then
  exit 1
fi
echo "installation in ${#files[@]} files: RUNPATH \$ORIGIN only, libraries from the installation;" \
  "the uninstaller removed them and the service; README's start and removal, walked, left the logs"
