#!/usr/bin/env bash
# The main job: builds the plug-in and the simulator, then runs the plug-in
# on the simulated card and mill and prints what the machine did. Extra
# arguments go to qmx7k-sim (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --minimal
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_BUILD_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target qmx7k-sim qmx7k ftd2xx_sim >/dev/null
exec build/bin/qmx7k-sim "$@"
