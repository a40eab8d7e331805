#!/usr/bin/env bash
# Builds the libFuzzer programs with clang (in build-fuzz, with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each one for a bounded time on
# its committed seed corpus: QMX_FUZZ_SECONDS per program, 30 by default.
# Inputs the fuzzer finds go to a scratch corpus in the build directory, so
# the repository is never written; a crash leaves its input in
# build-fuzz/crashes/<program>/ and fails the script. Prints the number of
# inputs each program ran.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QMX_FUZZ_SECONDS:-30}
dir=${QMX_FUZZ_BUILD_DIR:-build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

echo "=== $dir: build" >&2
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_WERROR=ON \
  -DQMX_BUILD_FUZZ=ON -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_all >/dev/null

total=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  program="$dir/bin/fuzz_$target"
  [ -x "$program" ] || { echo "fuzz: no program for corpus $target" >&2; exit 1; }
  work="$dir/corpus/$target"
  crashes="$dir/crashes/$target"
  log="$dir/fuzz_$target.log"
  mkdir -p "$work" "$crashes"
  echo "=== fuzz $target: ${seconds} s" >&2
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz $target: FAILED; the input is in $crashes/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz $target: ${runs:-0} inputs in ${seconds} s, no crash" >&2
  total=$((total + ${runs:-0}))
done
echo "fuzz: $total inputs in all, no crash" >&2
