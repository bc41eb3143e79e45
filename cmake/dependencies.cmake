# Every dependency comes from a Debian package (scripts/setup.sh installs them all).

find_package(Threads REQUIRED)

# Boost 1.81 (libboost1.81-dev): Asio, Beast and System are header-only. Beast's string_view is
# boost::core::string_view, which converts to and from std::string_view by itself in C++17 and
# later (its successor to BOOST_BEAST_USE_STD_STRING_VIEW, which now only prints a deprecation
# note in every file that includes Beast).
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
add_library(orvinta_boost INTERFACE)
target_link_libraries(orvinta_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(orvinta_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)

# The updater: libcurl (libcurl4-openssl-dev) for its HTTPS requests, nlohmann-json3-dev for its
# JSON files.
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# The updater's command line: CLI11 (libcli11-dev), header-only.
find_package(CLI11 REQUIRED)

# The launcher: OpenJDK 17 (openjdk-17-jdk-headless) gives jni.h and javac; its libjvm is loaded
# at run time from the installation's own runtime, never linked. Named exactly: other JDKs may sit
# beside it.
set(ORVINTA_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "The JDK the launcher builds against")
# A build without tests or benchmarks (the demo's) may lack the JDK: it leaves the launcher out.
if(ORVINTA_BUILD_TESTS OR ORVINTA_BUILD_BENCH)
  find_path(ORVINTA_JNI_INCLUDE_DIR jni.h PATHS ${ORVINTA_JAVA_HOME}/include NO_DEFAULT_PATH REQUIRED)
else()
  find_path(ORVINTA_JNI_INCLUDE_DIR jni.h PATHS ${ORVINTA_JAVA_HOME}/include NO_DEFAULT_PATH)
endif()
if(ORVINTA_JNI_INCLUDE_DIR)
  add_library(orvinta_jni INTERFACE)
  target_include_directories(orvinta_jni SYSTEM INTERFACE
    ${ORVINTA_JNI_INCLUDE_DIR} ${ORVINTA_JNI_INCLUDE_DIR}/linux)
endif()
# The launcher's error report carries a stack trace (libboost-stacktrace1.81-dev, libbacktrace
# back end: function names and source lines without running another program).
find_package(boost_stacktrace_backtrace 1.81.0 EXACT REQUIRED CONFIG)
add_library(orvinta_stacktrace INTERFACE)
target_link_libraries(orvinta_stacktrace INTERFACE Boost::stacktrace_backtrace ${CMAKE_DL_LIBS})
target_compile_definitions(orvinta_stacktrace INTERFACE BOOST_STACKTRACE_LINK)

find_package(PkgConfig REQUIRED)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Tests record what a sink plays with the simple API.
pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
# WebM recordings are muxed by libavformat (Debian ships no libwebm muxer).
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
# sd-login: the login sessions where logind runs.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# X11 and the extensions that screen capture uses: MIT-SHM (xext), DAMAGE, XFIXES and RANDR.
# Xlib's XCB side (x11-xcb, xcb-shm) hands MIT-SHM the descriptors of our own shared memory.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr x11-xcb xcb-shm)
# Input injection and observation (XTEST, XInput2) and the text of the remote cursor windows (Xft,
# whose per-display settings are fontconfig patterns).
pkg_check_modules(X11_INPUT REQUIRED IMPORTED_TARGET xtst xi xft fontconfig)
# A pkg-config module, or a stop that names the Debian packages it comes in: the build has no
# optional parts, and a desktop left out in silence would show up only as a missing program.
function(orvinta_require_modules prefix packages)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  if(NOT ${prefix}_FOUND)
    list(JOIN ARGN ", " modules)
    message(FATAL_ERROR "pkg-config finds no ${modules}: install ${packages} "
      "(bash scripts/setup.sh installs every package the build and the tests need)")
  endif()
endfunction()

# GNOME on Wayland: the screen cast's pictures come as PipeWire streams (libpipewire-0.3-dev, with
# libspa-0.2-dev for the stream formats).
orvinta_require_modules(PIPEWIRE "libpipewire-0.3-dev libspa-0.2-dev" libpipewire-0.3 libspa-0.2)

# libyuv ships no pkg-config file on Debian.
find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(YUV_LIBRARY yuv REQUIRED)
add_library(orvinta_yuv INTERFACE)
target_include_directories(orvinta_yuv INTERFACE ${YUV_INCLUDE_DIR})
target_link_libraries(orvinta_yuv INTERFACE ${YUV_LIBRARY})

if(ORVINTA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # libwebm's parser reads recordings back in tests; it ships no pkg-config file.
  find_path(WEBM_INCLUDE_DIR webm/webm_parser.h REQUIRED)
  find_library(WEBM_LIBRARY webm REQUIRED)
  add_library(orvinta_webm_parser INTERFACE)
  target_include_directories(orvinta_webm_parser INTERFACE ${WEBM_INCLUDE_DIR})
  target_link_libraries(orvinta_webm_parser INTERFACE ${WEBM_LIBRARY})
endif()
if(ORVINTA_BUILD_BENCH OR ORVINTA_BUILD_TESTS)
  find_package(benchmark REQUIRED)
endif()
# zlib deflates the PNG screenshots of the live session's driver.
find_package(ZLIB REQUIRED)
