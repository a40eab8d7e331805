# Runs qmx7k-sim as run_cli.cmake does, with ENV (NAME=value items separated
# by '|') in its environment and TMPDIR a fresh directory of the test's own,
# and checks that the run left nothing there; the directory is removed.
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" env "${ENV}")
set(tmp "${WORKDIR}/${NAME}.tmp")
file(REMOVE_RECURSE "${tmp}")
file(MAKE_DIRECTORY "${tmp}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${tmp}" ${env} ${PROGRAM} ${args}
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB_RECURSE left LIST_DIRECTORIES true "${tmp}/*")
file(REMOVE_RECURSE "${tmp}")
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
string(FIND "${out}${err}" "${PATTERN}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "'${PATTERN}' not printed\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(left)
  message(FATAL_ERROR "left behind in TMPDIR: ${left}")
endif()
