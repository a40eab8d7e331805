#!/usr/bin/env bash
# Installs the Debian packages the Linux build, its tests and the simulator
# need, when they are missing: as root directly, otherwise through sudo.
# Safe to run again. Shows one line while it installs; apt-get's output
# goes to build/install-deps.log (or $QMX_INSTALL_LOG), whose end it shows
# on failure.
set -euo pipefail

packages=(
  cmake make g++ pkg-config                  # the build
  libgtest-dev libgmock-dev libbenchmark-dev # tests and benchmarks
  libpugixml-dev libcli11-dev                # XML profile, command line
  libtomlplusplus-dev                        # the simulator's machine files
  linuxcnc-uspace                            # rs274, the simulator's G-code interpreter
  clang-format clang-tidy                    # the formatting check, the static checks
  valgrind                                   # instruction counts of the benchmarks
  clang libclang-rt-14-dev                   # the fuzz programs (tools/fuzz.sh)
  g++-mingw-w64-i686 binutils-mingw-w64-i686 # windres, its headers and preprocessor: the dialog template test
  librsvg2-bin libpng-dev                    # rsvg-convert renders the plot, libpng reads it back
  libftdi1-dev libusb-1.0-0-dev              # libqmx_d2xx.so, the D2XX calls over libftdi
  umockdev libumockdev-dev                   # the USB chip emulated below libusb (tests/usb)
)
[ "${1:-}" = "--minimal" ] && packages=(cmake make g++ pkg-config libpugixml-dev libcli11-dev
  libtomlplusplus-dev libgtest-dev linuxcnc-uspace)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
install_missing() {
  as_root apt-get update -q &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/logged.sh"
export DEBIAN_FRONTEND=noninteractive
logged "${QMX_INSTALL_LOG:-$root/build/install-deps.log}" "Installing ${missing[*]}" install_missing
