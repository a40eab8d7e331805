#!/usr/bin/env bash
# The Windows side in one step: installs what it needs (install-deps.sh),
# cross-builds the product QMX7K.dll, the simulated driver ftd2xx.dll, the
# Windows test host and the tests into build-win/ with warnings as errors,
# and runs every test of that build under Wine: the DLL's export table,
# the in-process and end-to-end tests, the platform layer, and the dialog
# on a virtual X display (which leaves its screenshot in
# build-win/dialog-test/diagnostics-dialog.png).
#
# The product: build-win/bin/QMX7K.dll. Touches nothing outside build-win/
# but the package database; stops the Wine servers of its own prefixes.
set -euo pipefail
cd "$(dirname "$0")/../.."
tools/windows/install-deps.sh
jobs=$(nproc)
dir=build-win

stop_wine() {
  for prefix in "$dir/wine-prefix" "$dir/wine-prefix-gui"; do
    [ -d "$prefix" ] && WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true
  done
}
trap stop_wine EXIT

echo "=== $dir: build (mingw-w64, 32-bit)" >&2
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQMX_WERROR=ON -DQMX_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$jobs" >/dev/null
echo "=== $dir: test under Wine" >&2
(cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300)
echo "Windows DLL: $dir/bin/QMX7K.dll; dialog screenshot: $dir/dialog-test/diagnostics-dialog.png" >&2
