#!/usr/bin/env bash
# The main job: builds the plug-in and the simulator, then runs a G-code job
# through the plug-in on the simulated card and mill and prints what the
# machine did. Without arguments it runs the default job, examples/demo.ngc
# (home, jog, a few streamed moves, a dwell and a probe). Arguments go to
# qmx7k-sim: a job file, --machine FILE.toml, --trace, --plot (try --help).
# File arguments are taken from the directory it is run in.
#
# Installing and building show one line each; their output goes to
# build/install-deps.log and build/build.log, shown where they fail.
# QMX_BUILD_DIR names another build directory than build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir=${QMX_BUILD_DIR:-$root/build}
. "$root/tools/logged.sh"
QMX_INSTALL_LOG=$dir/install-deps.log "$root/tools/install-deps.sh" --minimal
build() {
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_BUILD_BENCH=OFF &&
    cmake --build "$dir" -j"$(nproc)" --target qmx7k-sim qmx7k ftd2xx_sim
}
logged "$dir/build.log" "Building the plug-in and the simulator" build
exec "$dir/bin/qmx7k-sim" "$@"
