#!/usr/bin/env bash
# Runs one Windows program under Wine, quietly and without a display, in a
# Wine prefix of the build tree's own: QMX_WINEPREFIX, or wine-prefix beside
# the program's bin folder. Creates the prefix on first use. The emulator
# of the Windows build (cmake/mingw-i686.cmake), so CTest and GoogleTest's
# test discovery run the .exe files through it.
#
# Exits with the program's exit code; never touches a prefix elsewhere.
set -euo pipefail
program=$1
shift
bin=$(cd "$(dirname "$program")" && pwd)
export WINEPREFIX=${QMX_WINEPREFIX:-$(dirname "$bin")/wine-prefix}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no desktop integration.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}

if [ ! -f "$WINEPREFIX/.qmx-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    # Parallel test runs create the prefix once.
    flock 9
    if [ ! -f "$WINEPREFIX/.qmx-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run.sh: no Wine prefix in $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.qmx-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$program" "$@"
