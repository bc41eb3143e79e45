# Helpers that keep every folder's CMakeLists short.
#
# One folder, one target: the folder that holds a CMakeLists.txt is a library named after its path
# (source/base/net is base_net), made of every *.cc of the folder and of its `win` sub-folder,
# except *_unittest.cc, which make the folder's test binary. A `test` sub-folder holds the
# folder's test support, a target of its own. docs/architecture.md has the recipe for a new
# folder and the rules on which folder may include which.

set(ORVINTA_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/source)

# Headers are included by their path from source/ ("base/logging.h"), or, for the top-level
# folders beside it (native, updater, launcher), from the project root ("native/path.h").
function(_orvinta_include_root out)
  cmake_path(IS_PREFIX ORVINTA_SOURCE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE in_source)
  if(in_source)
    set(${out} ${ORVINTA_SOURCE_ROOT} PARENT_SCOPE)
  else()
    set(${out} ${PROJECT_SOURCE_DIR} PARENT_SCOPE)
  endif()
endfunction()

# The folders of the library made in the current CMakeLists: the DIRS given to orvinta_library
# (relative to source/), or else the current folder and its `win` sub-folder.
function(_orvinta_folders out)
  if(ARGN)
    list(TRANSFORM ARGN PREPEND ${ORVINTA_SOURCE_ROOT}/ OUTPUT_VARIABLE folders)
  else()
    set(folders ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/win)
  endif()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

function(_orvinta_glob out pattern)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/${pattern})
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# orvinta_unity_build(TARGET)
# Compiles a target's files eight to a translation unit (CMake's unity build), a library's and a
# test binary's alike, in the order of their paths: the files of one sub-folder, which include the
# same headers, share units. Files that include Boost.Asio, Beast or protobuf and instantiate the
# same coroutines and templates otherwise parse and generate them again for every file, which a
# sanitized build pays dearly for. So the helpers in the anonymous namespaces of one target's
# files need names of their own: a second `fail` or `kTimeout` is a redefinition error. A file
# that must stay alone sets SKIP_UNITY_BUILD_INCLUSION, with the reason beside it: one whose
# classes hold a type of its anonymous namespace, for instance, which GCC warns of
# (-Wsubobject-linkage) once the file is included in another.
function(orvinta_unity_build target)
  # Eight files to a unit: on two cores the units of the larger targets still build side by side,
  # and a change to one file recompiles only its unit.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# orvinta_library(NAME [DIRS dir...] [DEPS target...] [NO_UNITY_BUILD])
# The library of the current folder. DIRS (relative to source/) replaces the default folders; only
# the base runtime, whose sub-folders are parts of one library, needs it. Its files are compiled
# as a unity build (orvinta_unity_build); NO_UNITY_BUILD compiles each file alone, for a library
# whose files still share such names or where a unit does not pay.
function(orvinta_library name)
  cmake_parse_arguments(ARG "NO_UNITY_BUILD" "" "DIRS;DEPS" ${ARGN})
  _orvinta_folders(folders ${ARG_DIRS})
  # orvinta_tests in the same CMakeLists looks in the same folders.
  set(ORVINTA_FOLDERS ${folders} PARENT_SCOPE)

  _orvinta_include_root(include_root)
  _orvinta_glob(sources "*.cc" ${folders})
  list(FILTER sources EXCLUDE REGEX "_unittest\\.cc$")
  if(NOT sources)
    # A folder whose code has not been written yet still links.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${include_root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # A unit of one file gains nothing.
  list(LENGTH sources count)
  if(count GREATER 1 AND NOT ARG_NO_UNITY_BUILD)
    orvinta_unity_build(${name})
  endif()
endfunction()

# orvinta_tests(NAME [DIRS dir...] [DEPS target...] [SECONDS_PER_TEST s] [COMPOSITOR])
# One GoogleTest binary of the *_unittest.cc in the library's folders and their `test` sub-folders
# (or in DIRS, relative to source/), every test registered with CTest.
#
# SECONDS_PER_TEST, for a binary whose tests take long: about how long one of them takes in a
# loaded run. CTest starts the tests of the higher figures first (their COST), so that a run on
# few cores does not end on a long test started last while the other cores idle; binaries
# without the figure follow. A fresh build has no timings of its own, and CTest keeps a COST given
# here over the timings it learns. COMPOSITOR: the binary's tests (all or nearly all) run a test
# compositor, which the tests of a run take in turns (base/test/headless_mutter.h); CTest then
# runs no two of them at once (RESOURCE_LOCK), rather than one waiting for the other in a place
# that another test could use.
#
# The binary's test files are compiled several to a translation unit (CMake's unity build): they
# include the same headers (GoogleTest, Boost.Asio, protobuf) and instantiate the same templates,
# which a sanitized build would otherwise parse and generate again for every file (seven test
# files of one binary took 63 CPU-seconds one by one and 19 together). So the helpers in the
# anonymous namespaces of one binary's test files need names of their own: a second `readFile`
# or `kTimeout` is a redefinition error. A helper that several test files need belongs in the
# test support (base/test and the `test` folders), once.
function(orvinta_tests name)
  if(NOT ORVINTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "COMPOSITOR" "SECONDS_PER_TEST" "DIRS;DEPS" ${ARGN})
  if(ARG_DIRS)
    _orvinta_folders(folders ${ARG_DIRS})
  elseif(ORVINTA_FOLDERS)
    set(folders ${ORVINTA_FOLDERS})
  else()
    _orvinta_folders(folders)
  endif()
  set(test_folders ${folders})
  list(TRANSFORM test_folders APPEND /test)
  _orvinta_glob(sources "*_unittest.cc" ${folders} ${test_folders})
  list(REMOVE_DUPLICATES sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  orvinta_unity_build(${name})
  # A test file that includes Xlib compiles alone: Xlib's macros (None, Status, CursorShape)
  # would break the protobuf and other headers of the files after it in its unit. Read when
  # CMake runs, as the glob above is.
  foreach(source IN LISTS sources)
    file(STRINGS ${source} xlib LIMIT_COUNT 1
      REGEX "^#include (<X11/|\"host/shared/test/input_test_window.h\")")
    if(xlib)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # Each test process runs through the launcher, which gives it a /dev/shm of its own in a run of
  # the suite as root and names the test that leaves a block or a process behind. CMake before
  # 3.28 starts discovered tests through CROSSCOMPILING_EMULATOR, 3.29 and later through
  # TEST_LAUNCHER.
  set(launcher bash ${PROJECT_SOURCE_DIR}/scripts/test_launcher.sh)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}"
                                           TEST_LAUNCHER "${launcher}")
  set(schedule)
  if(ARG_SECONDS_PER_TEST)
    list(APPEND schedule COST ${ARG_SECONDS_PER_TEST})
  endif()
  if(ARG_COMPOSITOR)
    list(APPEND schedule RESOURCE_LOCK test_compositor)
  endif()
  # Each test carries its binary's name as label, so that a run can pick binaries (ctest -L).
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name} ${schedule})
endfunction()

# Every *.cc under the listed top-level folders must be built by some target: a folder without a
# CMakeLists.txt of its own would otherwise be skipped in silence, its tests with it.
function(orvinta_check_sources)
  set(all_targets)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all_targets ${targets})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
  endwhile()

  set(built)
  foreach(target IN LISTS all_targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${target_dir}/${source})
      endif()
      cmake_path(NORMAL_PATH source)
      list(APPEND built ${source})
    endforeach()
  endforeach()

  set(unbuilt)
  foreach(top IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${top}/*.cc)
    foreach(source IN LISTS found)
      if(NOT source IN_LIST built)
        list(APPEND unbuilt ${source})
      endif()
    endforeach()
  endforeach()

  if(unbuilt)
    list(TRANSFORM unbuilt REPLACE "^${PROJECT_SOURCE_DIR}/" "  ")
    list(JOIN unbuilt "\n" text)
    message(FATAL_ERROR "These sources belong to no target (give their folder a CMakeLists.txt, "
                        "see docs/architecture.md):\n${text}")
  endif()
endfunction()

# orvinta_install(DESTINATION dir TARGETS target... [RUNPATH path])
# Installs programs and shared libraries into DESTINATION of the prefix, their RUNPATH set to
# RUNPATH in the installed copy, or removed without it. install(TARGETS) would serve, but CMake
# then links every installed target with its build RUNPATH padded by empty entries (room for
# the installed one to be written in place), and the loader reads an empty entry as the current
# folder: the build's programs would load a library from wherever they are started. A build
# RUNPATH of a program that loads the product's libraries names their folders, so it is longer
# than RUNPATH and the installed one fits in its place.
function(orvinta_install)
  cmake_parse_arguments(ARG "" "DESTINATION;RUNPATH" "TARGETS" ${ARGN})
  foreach(target IN LISTS ARG_TARGETS)
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${ARG_DESTINATION})
    set(installed
      "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ARG_DESTINATION}/$<TARGET_FILE_NAME:${target}>")
    if(ARG_RUNPATH)
      install(CODE "file(RPATH_SET FILE \"${installed}\" NEW_RPATH \"${ARG_RUNPATH}\")")
    else()
      install(CODE "file(RPATH_REMOVE FILE \"${installed}\")")
    endif()
  endforeach()
endfunction()
