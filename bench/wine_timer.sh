#!/usr/bin/env bash
# Timer accuracy of the Windows build's multimedia timer path under Wine, as
# a sanity check of that path (Wine's timer is not Windows' timer): builds
# bench/timer_accuracy.cpp with the 32-bit mingw cross compiler against the
# Win32 platform into build-win-bench and runs it there through
# tools/windows/wine-run.sh. Arguments go to timer_accuracy (the default,
# 10000 ticks idle and loaded, takes 500 s; try --ticks=2000).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-win-bench
command -v wine >/dev/null || { echo "wine_timer.sh: wine is not installed (tools/windows/install-deps.sh)" >&2; exit 1; }
cmake -S bench/wine -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target timer_accuracy >/dev/null
exec tools/windows/wine-run.sh "$dir/bin/timer_accuracy.exe" "$@"
