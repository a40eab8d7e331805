# Runs qmx7k-sim with ARGS (separated by '|') and checks its exit status
# and that PATTERN (a plain text, not a regular expression) appears in what
# it printed, and ABSENT (when given) does not.
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args}
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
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
