#!/usr/bin/env bash
# The main job: one live remote-desktop session of the real programs on this machine.
#
# Sets up the machine, builds in Release what the session needs, then starts a private Xvfb with
# a moving test picture, the TLS test relay (with a certificate authority made for the run), the
# host (Grunvel in process mode, which starts the desktop agent Dorsk and the clipboard agent
# Skevi) and the client engine (Pallik), both driven by a stand-in for the desktop application.
# After the session it prints frames per second, the drawing-to-frame latency (p50, p95) and the
# bytes per second the client received, and leaves the session's WebM recording and a PNG of the
# application's last frame in demo-out/ (demo-out-wayland/ for --desktop wayland, so that one
# desktop's run never overwrites the other's). Everything it started is stopped by its pid, also on
# failure or Ctrl-C: Ctrl-C ends the session early, in order, with its summary. The programs run
# in sessions of their own, so that the terminal's Ctrl-C reaches only this script, which stops
# them one by one: the session first, while its display and relay still run.
#
#   bash scripts/demo.sh [--seconds N] [--encoding vp8|vp9|zstd] [--out FOLDER]
#                        [--desktop x11|wayland] [--build-dir DIR --no-setup]
#
# --desktop wayland serves a GNOME session on Wayland instead of Xvfb: a private session bus,
# PipeWire, WirePlumber and mutter headless (1280x720, no Xwayland) on a runtime folder of the run,
# the moving picture drawn by the tests' Wayland client; the desktop agent reaches it through the
# compositor's remote-desktop and screen-cast services.
# --build-dir uses the programs of an existing build (the tests run the short form this way)
# instead of building build/release; --no-setup skips the package check.
set -euo pipefail

source "$(dirname "$0")/usage.sh"
script_help "$@"
fail_usage() {
  echo "demo: $1 (--help says what it takes)" >&2
  exit 2
}

seconds=20
encoding=vp8
desktop=x11
# Empty: the desktop's own folder, demo-out or demo-out-wayland.
out=""
build=""
setup=1
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds | --encoding | --out | --build-dir | --desktop)
      [ $# -ge 2 ] || fail_usage "$1 needs a value"
      case "$1" in
        --seconds) seconds=$2 ;;
        --desktop) desktop=$2 ;;
        --encoding) encoding=$2 ;;
        --out) out=$2 ;;
        --build-dir) build=$2 ;;
      esac
      shift 2 ;;
    --no-setup) setup=0; shift ;;
    *) fail_usage "unknown option: $1" ;;
  esac
done
# Every option is checked before anything is set up, built or started.
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] ||
  fail_usage "--seconds takes a whole number of seconds above 0, not '$seconds'"
case "$encoding" in vp8 | vp9 | zstd) ;; *) fail_usage "--encoding takes vp8, vp9 or zstd, not '$encoding'" ;; esac
case "$desktop" in x11 | wayland) ;; *) fail_usage "--desktop takes x11 or wayland, not '$desktop'" ;; esac
if [ -z "$out" ]; then
  out=demo-out
  [ "$desktop" = x11 ] || out=demo-out-$desktop
fi
# Paths on the command line are read against the folder the demo was started from.
here=$PWD
[[ "$out" = /* ]] || out="$here/$out"
if [ -n "$build" ]; then
  [[ "$build" = /* ]] || build="$here/$build"
  [ -x "$build/apps/orvinta_live_session" ] ||
    fail_usage "--build-dir: $build holds no built orvinta_live_session"
fi
cd "$(dirname "$0")/.."

# While |pid| runs, prints every 10 s the last line of |log| that matches |pattern|, or, with no
# log, the seconds gone by.
show_progress() {
  local pid=$1 log=$2 pattern=$3 line tick=0
  while sleep 1 && kill -0 "$pid" 2>/dev/null; do
    tick=$((tick + 1))
    [ $((tick % 10)) -eq 0 ] || continue
    if [ -z "$log" ]; then
      echo "   ... ${tick} s"
    else
      line=$(grep -aoE "$pattern" "$log" 2>/dev/null | tail -n 1 || true)
      [ -z "$line" ] || echo "   ... $line"
    fi
  done
}

if [ "$setup" = 1 ]; then
  bash scripts/setup.sh demo
fi

if [ -z "$build" ]; then
  build=build/release
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  echo "== building the session's programs in Release ($build)"
  mkdir -p "$build"
  # The compiler's output goes to a log, shown when the build fails.
  show_progress $$ "$build/demo-build.log" '^\[[0-9]+/[0-9]+\]' &
  reporter=$!
  if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVINTA_BUILD_TESTS=OFF &&
    cmake --build "$build" -j "${ORVINTA_JOBS:-$(nproc)}" --target Grunvel Dorsk Skevi Pallik \
      orvinta_test_relay orvinta_live_session; } >"$build/demo-build.log" 2>&1; then
    kill "$reporter" 2>/dev/null || true
    tail -n 40 "$build/demo-build.log" >&2
    echo "demo: the build failed (the whole log: $build/demo-build.log)" >&2
    exit 1
  fi
  kill "$reporter" 2>/dev/null || true
fi
build=$(cd "$build" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Everything the programs write (logs, pipes, the session table, certificates) goes to a scratch
# folder of the run; only the recording and the screenshot go to $out.
run=$(mktemp -d "${TMPDIR:-/tmp}/orvinta-demo.XXXXXX")
pids=()
stop_all() {
  local status=$?
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ "$status" -eq 130 ] || [ "$status" -eq 143 ]; then
    echo "demo: stopped; the programs' logs are in $run/logs" >&2
  elif [ "$status" -ne 0 ]; then
    echo "demo: failed; the programs' logs are in $run/logs" >&2
  else
    rm -rf "$run"
  fi
  exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$run/tmp" "$run/root" "$run/ipc" "$run/certs"
chmod 0755 "$run"
chmod 1777 "$run/tmp" "$run/ipc"
export TMPDIR="$run/tmp" ORVINTA_ROOT="$run/root" ORVINTA_IPC_DIR="$run/ipc"

# A certificate authority made for this run, and the relay's certificate for localhost.
certs="$run/certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 1 \
  -subj "/CN=Orvinta demo CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$certs/openssl.log"
openssl req -newkey rsa:2048 -nodes -keyout "$certs/relay.key" -out "$certs/relay.csr" \
  -subj "/CN=localhost" 2>>"$certs/openssl.log"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$certs/relay.ext"
openssl x509 -req -in "$certs/relay.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
  -CAcreateserial -out "$certs/relay.pem" -days 1 -extfile "$certs/relay.ext" 2>>"$certs/openssl.log"
# Grunvel and Pallik trust this authority for the relay.
export ORVINTA_CA_FILE="$certs/ca.pem"

# Waits until |file| holds a line matching |pattern|, or the process |pid| ended.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 1 300); do
    if grep -qE "$pattern" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

if [ "$desktop" = x11 ]; then
  # Xvfb picks a free display number and writes it to descriptor 3.
  echo "== starting Xvfb"
  setsid Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 &
  pids+=($!)
  if ! wait_for_line "$run/display" '^[0-9]+$' "${pids[-1]}"; then
    echo "demo: Xvfb did not start (see $run/xvfb.log)" >&2
    exit 1
  fi
  display=":$(cat "$run/display")"
  echo "display $display (pid ${pids[-1]})"
  desktop_option=(--display="$display")
else
  # GNOME's compositor as a GNOME session on Wayland runs it, on a runtime folder and a session
  # bus of the run's own; the programs started from here on are its session's.
  echo "== starting GNOME's compositor (headless mutter on Wayland)"
  runtime="$run/runtime"
  mkdir -m 0700 "$runtime" "$run/home"
  setsid dbus-daemon --session --nofork --address="unix:path=$runtime/bus" --print-address=3 \
    3>"$run/bus" >"$run/dbus.log" 2>&1 &
  pids+=($!)
  if ! wait_for_line "$run/bus" '^unix:' "${pids[-1]}"; then
    echo "demo: the session bus did not start (see $run/dbus.log)" >&2
    exit 1
  fi
  export XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime" HOME="$run/home" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" GSETTINGS_BACKEND=memory \
    XDG_CONFIG_HOME="$run/home/.config" XDG_STATE_HOME="$run/home/.local/state" \
    XDG_DATA_HOME="$run/home/.local/share"
  unset DISPLAY XAUTHORITY WAYLAND_DISPLAY
  setsid pipewire >"$run/pipewire.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do [ -S "$runtime/pipewire-0" ] && break; sleep 0.1; done
  # Without its session manager no stream links.
  setsid wireplumber >"$run/wireplumber.log" 2>&1 &
  pids+=($!)
  setsid mutter --headless --wayland --no-x11 --virtual-monitor 1280x720 >"$run/mutter.log" 2>&1 &
  pids+=($!)
  wayland=""
  for _ in $(seq 1 300); do
    if busctl --user list 2>/dev/null | grep -q '^org.gnome.Mutter.RemoteDesktop ' &&
      busctl --user list 2>/dev/null | grep -q '^org.gnome.Mutter.ScreenCast '; then
      wayland=$(cd "$runtime" && ls -1 | grep -E '^wayland-[0-9]+$' | head -n 1 || true)
      [ -z "$wayland" ] || break
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$wayland" ]; then
    echo "demo: mutter did not start its services (see $run/mutter.log)" >&2
    exit 1
  fi
  echo "Wayland display $wayland (mutter pid ${pids[-1]})"
  desktop_option=(--wayland="$wayland")
fi

echo "== starting the test relay (TLS)"
setsid "$build/source/base/net/orvinta_test_relay" --address=127.0.0.1 --port=0 \
  --cert="$certs/relay.pem" --key="$certs/relay.key" >"$run/relay.out" 2>&1 &
pids+=($!)
if ! wait_for_line "$run/relay.out" '^listening on [0-9]+$' "${pids[-1]}"; then
  echo "demo: the relay did not start (see $run/relay.out)" >&2
  exit 1
fi
port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$run/relay.out")
echo "relay on localhost:$port (pid ${pids[-1]})"

echo "== a $seconds-second session"
setsid "$build/apps/orvinta_live_session" --grunvel="$build/apps/Grunvel" --client="$build/apps/Pallik" \
  "${desktop_option[@]}" --address=localhost --port="$port" --seconds="$seconds" \
  --encoding="$encoding" --out="$out" --logs="$run/logs" --log-level="${VELMORA_PYX_LOGS:-1}" &
pids+=($!)
show_progress "${pids[-1]}" "" "" &
wait "${pids[-1]}"
