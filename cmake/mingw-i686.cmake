# Cross build of the Windows product with Debian's 32-bit mingw-w64.
#
# The posix-thread variants of the compilers: the code uses std::thread and
# std::mutex, which the win32-thread variant of this GCC (12) lacks. The
# plug-in links that thread runtime (winpthreads) in statically; its one
# import newer than Windows XP has a stand-in in the DLL
# (src/platform/runtime_xp_win32.cpp). Programs built here run on the build
# machine through Wine (the emulator below).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QMX_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QMX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QMX_MINGW_PREFIX}-windres)
set(CMAKE_AR ${QMX_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QMX_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# Doubles in SSE2 registers, as on x86-64: the x87 unit's 80-bit
# intermediates would truncate speeds and positions differently from the
# Linux build (a jog target of 14 instead of 15 steps per slice). Callers
# compiled elsewhere (the host, the system's timer and window threads)
# guarantee only 4-byte stack alignment, so none more is assumed. The
# product DLL's entry point alone is compiled without SSE: it refuses a
# processor without SSE2 before any of this code runs (src/CMakeLists.txt).
set(QMX_MINGW_FLAGS "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
set(CMAKE_C_FLAGS_INIT ${QMX_MINGW_FLAGS})
set(CMAKE_CXX_FLAGS_INIT ${QMX_MINGW_FLAGS})

set(CMAKE_FIND_ROOT_PATH /usr/${QMX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's discovery) run under Wine in a prefix of
# the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run.sh)
