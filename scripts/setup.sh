#!/usr/bin/env bash
# Installs the Debian packages that one command needs, and says what it does as it goes.
# Idempotent: when everything is present it installs nothing and does not touch the network.
#
#   bash scripts/setup.sh [demo|tests]
#
# demo: what scripts/demo.sh needs (the build tools, the libraries, Xvfb, openssl, PipeWire and
# mutter); tests (the default): everything the build, the tests, the gates, the fuzzers and the
# benchmarks need.
set -euo pipefail
source "$(dirname "$0")/usage.sh"
script_help "$@"
script_no_options "$@"

profile=${1:-tests}
if [ $# -gt 1 ] || { [ "$profile" != demo ] && [ "$profile" != tests ]; }; then
  echo "setup: takes one profile, demo or tests, not '$*' (--help says what each holds)" >&2
  exit 2
fi

# The demo's Release build of the session's programs, and the session itself. Without a JDK the
# build leaves the launcher out, which the demo does not run.
demo_packages=(
  build-essential cmake ninja-build pkg-config ccache lld
  libboost1.81-dev libboost-stacktrace1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
  libvpx-dev libyuv-dev libzstd-dev libopus-dev libpulse-dev
  libsystemd-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev
  libx11-xcb-dev libxcb-shm0-dev
  libxtst-dev libxi-dev libxft-dev fonts-dejavu-core
  libavformat-dev libavcodec-dev libavutil-dev
  libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev zlib1g-dev
  xvfb openssl
  # the session on GNOME's compositor (--desktop wayland): the screen cast's PipeWire streams, the
  # daemon and session manager that carry them, the compositor run headless and the Wayland
  # client that draws the moving picture there
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber mutter
  libwayland-dev wayland-protocols dbus-daemon
)

# Everything: the tests' profile.
packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  ccache
  # the linker of the build (CMakeLists.txt): links the large sanitized test programs fastest
  lld
  # gates and fuzzing: clang-format, clang-tidy, clang with libFuzzer and the sanitizer runtimes
  clang clang-format clang-tidy libclang-rt-14-dev
  # libraries
  libboost1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
  libvpx-dev libyuv-dev libzstd-dev libopus-dev libwebm-dev libpulse-dev
  libsystemd-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev
  libx11-xcb-dev libxcb-shm0-dev
  libxtst-dev libxi-dev libxft-dev fonts-dejavu-core
  libavformat-dev libavcodec-dev libavutil-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  libcli11-dev
  # GNOME on Wayland: the screen cast's PipeWire streams; the tests' own Wayland client
  libpipewire-0.3-dev libspa-0.2-dev libwayland-dev wayland-protocols libxkbcommon-dev
  zlib1g-dev
  # the launcher: jni.h, javac and the libjvm the tests embed (/usr/lib/jvm/java-17-openjdk-amd64),
  # the JavaFX modules the tests start, stack traces of its errors
  openjdk-17-jdk-headless libopenjfx-java libboost-stacktrace1.81-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl tinyproxy microsocks
  # a reverse proxy in front of the test relay, with its default time limits; the tests start
  # their own, never the system's
  nginx
  xvfb xclip
  # a small window manager on a test's private Xvfb, as an X desktop has one: the display-mode
  # changes' tests
  openbox
  pulseaudio pulseaudio-utils
  ffmpeg
  python3
  # private system and session buses with logind, systemd and settings played by dbusmock's
  # templates (the tests of the desktop host on a real Linux desktop)
  dbus-daemon python3-dbusmock
  # GNOME's settings store, run on a private session bus: the desktop switches' tests
  dconf-service libglib2.0-bin gsettings-desktop-schemas
  # reads the crash dumps back
  elfutils
  # GNOME's compositor, run headless with Xwayland as GNOME on Wayland runs them: the tests that
  # a Wayland session that also names an X display gets no desktop agent
  mutter xwayland
  # the daemon and session manager that carry the compositor's screen casts (without WirePlumber
  # no stream links): the tests of the Wayland desktop
  pipewire pipewire-bin wireplumber
  # GNOME Shell on that compositor, run headless: the Wayland desktop's tests with the Shell's
  # overview and screen-sharing indicator
  gnome-shell
)

if [ "$profile" = demo ]; then
  packages=("${demo_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: the ${#packages[@]} packages of the $profile profile are installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "setup: the $profile profile needs ${#missing[@]} of its ${#packages[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Installing a server (nginx) starts it as a system service where the machine runs one; nothing
# here wants that. A policy that forbids starts is put in place for the install when there is
# none, and taken away after it.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Put here by scripts/setup.sh for one install: no service starts.\nexit 101\n' \
    | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
echo "setup: reading the package lists (apt-get update)"
$sudo apt-get update -q
echo "setup: installing ${#missing[@]} packages and what they need; apt-get reports each"
# Without the packages' recommendations: what the build and the tests use is listed above by
# name. Those of the Wayland desktop's packages were checked: wireplumber (recommended by
# pipewire-bin) is listed; dbus-user-session, rtkit, pipewire-pulse, libpipewire-0.3-common (its
# translations), xfonts-base and xauth are not needed by a compositor run headless on a private bus;
# openbox's (obconf, scrot) not by a window manager that a test starts with its default settings.
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
# Nor at boot: the tests start nginx themselves, with their own configuration and port.
if [[ " ${missing[*]} " == *" nginx "* ]] && command -v systemctl >/dev/null &&
  [ -d /run/systemd/system ]; then
  $sudo systemctl disable --now nginx >/dev/null 2>&1 || true
fi
echo "setup: done"
