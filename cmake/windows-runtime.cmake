# The compiler's runtime DLLs beside the Windows test programs. The test
# host and the simulated driver library share one C++ runtime (and so one
# heap, one threads library and one unwinder) through these DLLs; only the
# plug-in itself links its runtime in statically.
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE QMX_RUNTIME_DLL OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${QMX_RUNTIME_DLL}" OR NOT EXISTS "${QMX_RUNTIME_DLL}")
    message(FATAL_ERROR "The compiler's ${dll} was not found")
  endif()
  file(COPY ${QMX_RUNTIME_DLL} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()
