# Runs PROGRAM --version and checks that it prints NAME and the version of
# the build's qmx_version.h (HEADER), read now: the header is written at
# every build, so a version known when configuring may be stale.
file(STRINGS ${HEADER} line REGEX "^#define QMX_VERSION_STRING ")
string(REGEX REPLACE "^#define QMX_VERSION_STRING \"(.*)\"$" "\\1" version "${line}")
execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "${NAME} ${version}\n")
  message(FATAL_ERROR "'${PROGRAM} --version' printed '${out}${err}' (exit status ${status}), "
                      "expected '${NAME} ${version}'")
endif()
