#!/usr/bin/env bash
# snapshot-outputs.sh BUILD_DIR OUT_DIR
#
# Runs every example job and every job of tests/tools/jobs through
# BUILD_DIR's qmx7k-sim and keeps its report, trace and plot in OUT_DIR,
# one set per job, so that two builds can be compared byte for byte
# (diff -r) when a change must not change what the program does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
out=$(cd "$out" && pwd)
sim="$build/bin/qmx7k-sim"
cd "$root"
for job in examples/*.ngc tests/tools/jobs/*.ngc; do
  name=$(basename "$job" .ngc)
  machine=()
  [ -f "examples/$name.toml" ] && machine=(--machine "examples/$name.toml")
  status=0
  "$sim" "$job" "${machine[@]}" --no-progress --trace "$out/$name.csv" --plot "$out/$name.svg" \
    >"$out/$name.report" 2>"$out/$name.stderr" || status=$?
  # The report names the trace and plot by path; keep only their names.
  sed -i "s|$out/||g" "$out/$name.report" "$out/$name.stderr"
  echo "exit $status" >>"$out/$name.report"
done
# The faults machine with the job its faults are timed for.
"$sim" examples/pocket.ngc --machine examples/faults.toml --no-progress >"$out/faults.report" 2>&1 ||
  echo "exit $?" >>"$out/faults.report"
"$sim" --no-progress >"$out/default.report" 2>&1 || echo "exit $?" >>"$out/default.report"
echo "snapshot of $(ls "$out" | wc -l) files in $out"
