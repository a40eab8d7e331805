# Checks that the plug-in's dynamic symbol table defines exactly the 21
# entry points the host resolves, and nothing else.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected Config DoDwell Home InitControl JogOff JogOn Notify PostInitControl Probe Purge Reset
    SetCode SetDoButton SetGetDRO SetGetLED SetGetMenuRange SetProName SetSetDRO SetSetLED StopPlug
    Update)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "QMX7K.so exports exactly the 21 entry points")
