#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need on Debian 12:
# the 32-bit mingw-w64 cross compiler, Wine with its 32-bit half (which
# needs the i386 architecture), GoogleTest's sources, Xvfb for the dialog
# test, fonts that cover the dialog's Chinese texts, and zip for the
# release package (tools/release.sh).
#
# Safe to run again: it only adds what is missing. Runs apt-get as root
# directly, otherwise through sudo; never touches anything but the package
# database. Shows one line while it installs; apt-get's output goes to
# build/install-deps-windows.log (or $QMX_INSTALL_LOG).
set -euo pipefail

packages=(
  cmake make                                 # the build
  g++-mingw-w64-i686 binutils-mingw-w64-i686 # the cross toolchain and windres
  googletest                                 # GoogleTest sources, built with mingw
  wine wine32:i386                           # runs the 32-bit programs
  xvfb xauth                                 # headless display for the dialog test
  fonts-wine fonts-wqy-microhei              # dialog fonts: Latin and Chinese
  zip unzip                                  # the release package and its check
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
install_missing() {
  { dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386; } &&
    as_root apt-get update -q &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tools/logged.sh"
logged "${QMX_INSTALL_LOG:-$root/build/install-deps-windows.log}" "Installing ${missing[*]}" install_missing
