# Helpers that keep every layer's CMakeLists short.
#
# Sources are picked up by folder: every *.cc of the listed folders (not their
# sub-folders) belongs to the library, except *_unittest.cc, which belongs to
# the layer's test binary. Folders are named from source/, or from the project
# root with ROOT ${PROJECT_SOURCE_DIR} (the updater and the launcher live beside
# source/ and include their headers by path from there).

set(ORVINTA_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/source)

function(_orvinta_glob out pattern root)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${root}/${dir}/${pattern})
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# orvinta_library(NAME DIRS dir... [DEPS target...] [ROOT folder])
function(orvinta_library name)
  cmake_parse_arguments(ARG "" "ROOT" "DIRS;DEPS" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${ORVINTA_SOURCE_ROOT})
  endif()
  _orvinta_glob(sources "*.cc" ${ARG_ROOT} ${ARG_DIRS})
  list(FILTER sources EXCLUDE REGEX "_unittest\\.cc$")
  if(NOT sources)
    # A layer whose code has not been written yet still links.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${ARG_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvinta_tests(NAME DIRS dir... [DEPS target...] [ROOT folder])
# One GoogleTest binary per library, every test registered with CTest.
function(orvinta_tests name)
  if(NOT ORVINTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "ROOT" "DIRS;DEPS" ${ARGN})
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${ORVINTA_SOURCE_ROOT})
  endif()
  _orvinta_glob(sources "*_unittest.cc" ${ARG_ROOT} ${ARG_DIRS})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
