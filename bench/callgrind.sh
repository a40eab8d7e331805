#!/usr/bin/env bash
# Instructions per control cycle, counted by callgrind: each case of
# cycle_bench runs for N and for 3N cycles, and the difference of the two
# counts divided by 2N is one cycle's cost, free of start-up, connection
# and benchmark-library overhead. Counts do not depend on the machine's
# load, so they are the figure to compare between commits.
#
# Per cycle case the count is split into the simulated time passing (the
# card playing its FIFO, World AdvanceUs), the whole TimerTick, the
# simulated card's driver calls made from it (FT_*), and the plug-in alone
# (TimerTick minus the driver calls).
#
# Usage: bench/callgrind.sh [build-dir] [N]   (defaults: build, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-1000}
bin="$build/bin/cycle_bench"
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "callgrind.sh: $bin not built (cmake --build $build --target cycle_bench)" >&2; exit 1; }
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
case "$type" in
  Release | RelWithDebInfo | MinSizeRel) ;;
  *) echo "callgrind.sh: WARNING: $build has CMAKE_BUILD_TYPE '$type', not an optimised build" >&2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"

# Inclusive counts of the functions of interest in one callgrind profile:
# "total timer ft world". A function's whole inclusive count is the line
# that names its object file; the lines without one are the parts of it
# inlined from other source files, already inside the whole. Run from an
# empty directory: from the source tree, callgrind_annotate lists a file
# found by its relative name a second time.
counts() {
  (cd "$work/empty" && callgrind_annotate --inclusive=yes --threshold=100 "$1") 2>/dev/null | awk '
    function value(s) { gsub(/,/, "", s); return s + 0 }
    /PROGRAM TOTALS/ { total = value($1); next }
    /^ *[0-9,]+ \(/ {
      line = $0
      v = value($1)
      sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", line)  # the count and share
      if (sub(/ \[[^]]*\]$/, "", line) == 0) next     # an inlined part
      fn = substr(line, index(line, ":") + 1)        # after the source file
      if (fn == "qmx::Plugin::TimerTick(unsigned int)") { timer += v }
      if (fn ~ /^FT_[A-Za-z]+$/) { ft += v }
      if (fn == "qmx::sim::World::Access::AdvanceUs(unsigned long)") { world += v }
    }
    END { printf "%d %d %d %d\n", total, timer, ft, world }'
}

run() {  # case, cycles -> profile path
  local out="$work/$1.$2"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$bin" --cycles="$2" \
    --benchmark_filter="^$1(/|\$)" >/dev/null 2>"$out.log" ||
    { cat "$out.log" >&2; exit 1; }
  echo "$out"
}

cycle_cases=(BM_CycleIdle BM_CycleStreaming25 BM_CycleJogPacket BM_CycleHoming BM_CycleProbe)
alone_cases=(BM_SendJogPacket BM_StreamTrajectoryAlone)

echo "Instructions per cycle (callgrind, ($((3 * n)) - $n cycles) / $((2 * n)))"
printf '%-26s %12s %12s %12s %12s %12s\n' case "whole cycle" "sim time" TimerTick "driver (sim)" "plug-in"
for c in "${cycle_cases[@]}"; do
  read -r t1 k1 d1 w1 < <(counts "$(run "$c" "$n")")
  read -r t3 k3 d3 w3 < <(counts "$(run "$c" $((3 * n)))")
  per() { echo $(((($2) - ($1) + n) / (2 * n))); }  # rounded
  printf '%-26s %12d %12d %12d %12d %12d\n' "$c" "$(per "$t1" "$t3")" "$(per "$w1" "$w3")" \
    "$(per "$k1" "$k3")" "$(per "$d1" "$d3")" "$(per "$((k1 - d1))" "$((k3 - d3))")"
done
echo
echo "Plug-in alone, the write accepted at once (instructions per call)"
for c in "${alone_cases[@]}"; do
  read -r t1 _ < <(counts "$(run "$c" "$n")")
  read -r t3 _ < <(counts "$(run "$c" $((3 * n)))")
  printf '%-26s %12d\n' "$c" $(((t3 - t1 + n) / (2 * n)))
done
