# GoogleTest for the Windows build: Debian ships its sources, so they are
# built here with the cross compiler, as GTest::gtest and GTest::gtest_main
# like the Linux package provides them. The test programs then run under
# Wine through the toolchain's emulator (tools/windows/wine-run.sh).
#
# Included after GoogleTest's module, whose test discovery it replaces.
set(QMX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
if(NOT EXISTS ${QMX_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${QMX_GOOGLETEST_SOURCE}: "
                      "tools/windows/install-deps.sh installs them")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QMX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Not our code: its warnings are not ours to fix.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)

# Each test program runs as one test, in one Wine process, instead of one
# process per test case: every Wine start costs time, and Wine itself now
# and then stumbles while a process ends, so fewer processes make a faster
# and steadier run. The output still names every test case.
function(gtest_discover_tests target)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
endfunction()
