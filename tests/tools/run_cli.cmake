# Runs qmx7k-sim with ARGS (separated by '|') and checks its exit status
# and that PATTERN (a plain text, not a regular expression) appears in what
# it printed, and ABSENT (when given) does not. With NAME, the program runs
# with ENV (NAME=value items separated by '|') in its environment and
# TMPDIR a fresh directory of the test's own, which it must leave empty;
# the directory is removed.
string(REPLACE "|" ";" args "${ARGS}")
set(command ${PROGRAM} ${args})
if(DEFINED NAME AND NOT NAME STREQUAL "")
  string(REPLACE "|" ";" env "${ENV}")
  set(tmp "${WORKDIR}/${NAME}.tmp")
  file(REMOVE_RECURSE "${tmp}")
  file(MAKE_DIRECTORY "${tmp}")
  set(command ${CMAKE_COMMAND} -E env "TMPDIR=${tmp}" ${env} ${command})
endif()
execute_process(COMMAND ${command}
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(DEFINED tmp)
  file(GLOB_RECURSE left LIST_DIRECTORIES true "${tmp}/*")
  file(REMOVE_RECURSE "${tmp}")
endif()
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
string(FIND "${out}${err}" "${PATTERN}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "'${PATTERN}' not printed\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED ABSENT AND NOT ABSENT STREQUAL "")
  string(FIND "${out}${err}" "${ABSENT}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "'${ABSENT}' printed\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endif()
if(left)
  message(FATAL_ERROR "left behind in TMPDIR: ${left}")
endif()
