#!/usr/bin/env bash
# The main job: builds the plug-in and the simulator, then runs a G-code job
# through the plug-in on the simulated card and mill and prints what the
# machine did. Without arguments it runs the default job, examples/demo.ngc
# (home, jog, a few streamed moves, a dwell and a probe). Arguments go to
# qmx7k-sim: a job file, --machine FILE.toml, --trace, --plot (try --help).
# File arguments are taken from the directory it is run in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/install-deps.sh" --minimal
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target qmx7k-sim qmx7k ftd2xx_sim >/dev/null
exec "$root/build/bin/qmx7k-sim" "$@"
