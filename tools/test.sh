#!/usr/bin/env bash
# Builds everything and runs every test: the plain build with warnings as
# errors, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in its own
# build directory, each fuzz program for a bounded time (tools/fuzz.sh),
# the Windows DLL under Wine, and the release package built and checked
# (tools/release.sh). First of all the formatting and the layers of the
# includes (tools/check-layers.sh) are checked; clang-tidy runs on src/
# after the plain build.
#
# --quick: the two checks, then only the plain build in build/ (no
# benchmarks) and its tests but the fault matrix, the soak and the fuzz
# corpus replay. QMX_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case ${1:-} in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: tools/test.sh [--quick]" >&2 && exit 2 ;;
esac
tools/install-deps.sh
jobs=${QMX_JOBS:-$(nproc)}
exclude=  # ctest -E: tests to leave out

build_and_test() {  # dir, extra cmake arguments...
  local dir=$1
  shift
  echo "=== $dir: build" >&2
  cmake -S . -B "$dir" -DQMX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $dir: test" >&2
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300 ${exclude:+-E "$exclude"})
}

# clang-tidy (.clang-tidy) over src/'s files in a build's compilation database.
tidy() {  # build dir
  local files
  mapfile -t files < <(sed -n "s|^ *\"file\": \"\($PWD/src/[^\"]*\)\",\{0,1\}\$|\1|p" \
    "$1/compile_commands.json" | sort -u)
  echo "=== clang-tidy: src/, ${#files[@]} files" >&2
  printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" clang-tidy -p "$1" --quiet 2>&1 |
    { grep -v 'warnings\? generated\.$' || true; }
}

echo "=== formatting" >&2
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
echo "=== layers" >&2
tools/check-layers.sh

if $quick; then
  # The same as the test preset "quick" (CMakePresets.json).
  exclude='FaultMatrixTest|SoakTest|FuzzCorpusTest'
  build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_BUILD_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  echo "Quick build and tests passed (tools/test.sh runs them all)."
  exit 0
fi

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_BUILD_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
tidy build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=address -DQMX_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build-tsan -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=thread -DQMX_BUILD_BENCH=OFF

echo "=== fuzzing" >&2
tools/fuzz.sh

if [ -x tools/windows/test.sh ]; then
  echo "=== Windows DLL under Wine" >&2
  tools/windows/test.sh
fi

echo "=== release package" >&2
tools/release.sh
echo "All builds and tests passed."
