#!/usr/bin/env bash
# Runs one Windows program under Wine, quietly and without a display, in a
# Wine prefix of the build tree's own: QMX_WINEPREFIX, or wine-prefix beside
# the program's bin folder. Creates the prefix on first use. The emulator
# of the Windows build (cmake/mingw-i686.cmake), so CTest runs the .exe
# files through it.
#
# Exits with the program's exit code (its low 8 bits, as Wine reports it);
# never touches a prefix elsewhere.
set -euo pipefail
program=$1
shift
bin=$(cd "$(dirname "$program")" && pwd)
export WINEPREFIX=${QMX_WINEPREFIX:-$(dirname "$bin")/wine-prefix}
export WINEARCH=win32
# Wine names Unix files in the Unix locale's character set: under a C or
# unset locale a Windows file name such as café.xml cannot be made at all.
# Every run takes the same UTF-8 locale, whatever the machine's.
export LC_ALL=C.UTF-8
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
      # Windows draw their own frames and captions (there is no window
      # manager on a virtual display), and the dialog font falls back to a
      # Chinese font for the characters it lacks.
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1 || true
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run.sh: no Wine prefix in $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.qmx-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A Windows program's own crash ends it with (the low byte of) a Windows
# exception code; status 139 means a segmentation fault of Wine itself,
# which Wine 8 suffers now and then as a process ends under heavy load.
# That run says nothing about the program, so it runs once more.
set +e
wine "$program" "$@"
rc=$?
if [ "$rc" -eq 139 ]; then
  echo "wine-run.sh: Wine itself died (status $rc); running $(basename "$program") once more" >&2
  wine "$program" "$@"
  rc=$?
fi
exit "$rc"
