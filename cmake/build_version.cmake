# Script mode: writes OUTPUT from TEMPLATE with VERSION and the git branch and commit of
# SOURCE_DIR. Outside a checkout (or without git) the branch is "unknown" and the commit 40 zeros.

set(GIT_BRANCH "unknown")
set(GIT_COMMIT "0000000000000000000000000000000000000000")

find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --abbrev-ref HEAD
    OUTPUT_VARIABLE branch RESULT_VARIABLE branch_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE commit RESULT_VARIABLE commit_result
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(branch_result EQUAL 0 AND NOT branch STREQUAL "")
    set(GIT_BRANCH "${branch}")
  endif()
  if(commit_result EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    string(LENGTH "${commit}" commit_length)
    if(commit_length EQUAL 40)
      set(GIT_COMMIT "${commit}")
    endif()
  endif()
endif()

string(REPLACE "\\" "\\\\" GIT_BRANCH "${GIT_BRANCH}")
string(REPLACE "\"" "\\\"" GIT_BRANCH "${GIT_BRANCH}")

# Left untouched when nothing changed, so nothing is rebuilt.
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
