#!/usr/bin/env bash
# Builds everything and runs every test: the plain build with warnings as
# errors, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in its own
# build directory, the formatting check, each fuzz program for a bounded
# time (tools/fuzz.sh), the Windows DLL under Wine, and the release
# package built and checked (tools/release.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)

build_and_test() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  echo "=== $dir: build" >&2
  cmake -S . -B "$dir" -DQMX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $dir: test" >&2
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300)
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_BUILD_BENCH=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=address -DQMX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=thread -DQMX_BUILD_BENCH=OFF

echo "=== formatting" >&2
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"

echo "=== fuzzing" >&2
tools/fuzz.sh

if [ -x tools/windows/test.sh ]; then
  echo "=== Windows DLL under Wine" >&2
  tools/windows/test.sh
fi

echo "=== release package" >&2
tools/release.sh
echo "All builds and tests passed."
