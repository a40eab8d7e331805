# Proves that the message tables' check catches drift: changes the guide's
# copy of one message (in the table of messages, or in the table of how
# they look on a Western Windows), or declares a message the table does
# not describe, and fails unless message_table --check then fails.
#
#   cmake -DTOOL=... -DGUIDE=... -DMESSAGES=... -DCASE=guide|western|header -DOUT=dir
#         -P drift_test.cmake
cmake_minimum_required(VERSION 3.20)
file(READ ${GUIDE} guide)
file(READ ${MESSAGES} messages)
if(CASE STREQUAL "guide")
  string(REPLACE "`Data Send Failed！`" "`Data Sent Failed！`" changed "${guide}")
  set(original "${guide}")
  set(guide "${changed}")
elseif(CASE STREQUAL "western")
  # Only the Western Windows table has this form of the text.
  string(REPLACE "`Data Send Failed£¡`" "`Data Send Failed!`" changed "${guide}")
  set(original "${guide}")
  set(guide "${changed}")
elseif(CASE STREQUAL "header")
  string(REPLACE "}  // namespace qmx::msg"
                 "inline constexpr char kUndocumented[] = \"new\";\n}  // namespace qmx::msg"
                 changed "${messages}")
  set(original "${messages}")
  set(messages "${changed}")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
if(changed STREQUAL original)
  message(FATAL_ERROR "case ${CASE}: nothing to change; the test no longer matches the files")
endif()
file(WRITE ${OUT}/guide-${CASE}.md "${guide}")
file(WRITE ${OUT}/messages-${CASE}.h "${messages}")
execute_process(COMMAND ${TOOL} --check ${OUT}/guide-${CASE}.md ${OUT}/messages-${CASE}.h
                RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the check passed a guide that differs from the constants")
endif()
