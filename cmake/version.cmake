# One source for what a build is: the version of every native file, and the git branch and commit
# it was built from. The target build_version holds them for the programs' logs
# (base/build_version.h); orvinta_program() gives each program a version note with the same
# version.

set(ORVINTA_VERSION 0.7.0.14149)
set(ORVINTA_COMPANY_NAME "Kestrava LLC" CACHE STRING "Company named in the programs' version notes")
set(ORVINTA_LEGAL_COPYRIGHT "Copyright (C) Kestrava LLC" CACHE STRING
    "Legal text of the programs' version notes")

set(ORVINTA_VERSION_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# The branch and the commit change without CMake running again, so they are read at every build;
# the source is rewritten only when they changed.
set(_build_version_source ${PROJECT_BINARY_DIR}/generated/base/build_version.cc)
add_custom_target(build_version_source
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${_build_version_source}
          -DVERSION=${ORVINTA_VERSION} -DTEMPLATE=${ORVINTA_VERSION_TEMPLATES}/build_version.cc.in
          -P ${ORVINTA_VERSION_TEMPLATES}/build_version.cmake
  BYPRODUCTS ${_build_version_source}
  VERBATIM)
add_library(build_version STATIC ${_build_version_source})
add_dependencies(build_version build_version_source)
target_include_directories(build_version PUBLIC ${PROJECT_SOURCE_DIR}/source)

# Text for a string of the assembler (or C): backslashes and double quotes escaped.
function(_orvinta_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# orvinta_program(NAME SOURCES file... [LIBRARIES target...])
# A program named NAME whose ELF note "Orvinta" (readelf -n) carries the version block: the file
# and product version, the description and names, the program's own file name, and the company
# and legal texts.
function(orvinta_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})

  _orvinta_escape(NOTE_VERSION "${ORVINTA_VERSION}")
  _orvinta_escape(NOTE_ORIGINAL_FILENAME "${name}")
  _orvinta_escape(NOTE_COMPANY_NAME "${ORVINTA_COMPANY_NAME}")
  _orvinta_escape(NOTE_LEGAL_COPYRIGHT "${ORVINTA_LEGAL_COPYRIGHT}")
  set(note ${CMAKE_CURRENT_BINARY_DIR}/${name}_version_note.cc)
  configure_file(${ORVINTA_VERSION_TEMPLATES}/version_note.cc.in ${note} @ONLY)

  add_executable(${name} ${ARG_SOURCES} ${note})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
endfunction()
