#!/usr/bin/env bash
# Builds the release package build-release/QMX7K-<version>-win32.zip and
# checks it:
#
#   tools/release.sh              build the package, then check it
#   tools/release.sh --check ZIP  check a package only
#
# The build is a plain cross build of the DLL alone (the qmx7k target, no
# tests) in build-release/ (or $QMX_RELEASE_DIR), with warnings as errors.
# The version is the one tools/version.sh wrote into that build's
# qmx_version.h: the release, such as 1.1.0, only from a clean checkout of
# the commit that dated the changelog's top section; otherwise a
# pre-release that names its commit, such as 1.1.0-dev.3+g1234abc, which
# the package's name then carries too. The package holds one folder,
# QMX7K-<version>-win32/,
# with the DLL, the user guide and the screenshot it shows, the licence,
# the third-party notices, the changelog and SHA256SUMS.txt. Text files get
# Windows line ends, so that every Windows editor shows them.
#
# The check unpacks the zip and fails unless it holds exactly those files,
# every checksum matches, the DLL is a 32-bit Windows DLL without a symbol
# table whose version resource is the package's version (numbers, texts
# and flags: tools/windows/check-version-resource.sh), the changelog's top
# section is that release (or, for a pre-release, it has an entry for the
# release it follows), the guide's picture is in the
# package and the guide's list of the package's files names every file.
#
# Installs the cross compiler and zip when missing (tools/windows/
# install-deps.sh); touches nothing outside build-release/ but the package
# database.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

dir=${QMX_RELEASE_DIR:-build-release}
mingw=i686-w64-mingw32
files=(QMX7K.dll user-guide.md diagnostics-dialog.png LICENSE.txt THIRD-PARTY-NOTICES.txt
  CHANGELOG.md SHA256SUMS.txt)

fail() {
  echo "release: $*" >&2
  exit 1
}

# Unix line ends to Windows ones; a file that has them already stays as is.
crlf() {  # source, target
  sed 's/\r$//; s/$/\r/' "$1" >"$2"
}

check() {  # zip
  local zip=$1 name version release tmp
  [ -f "$zip" ] || fail "no such package: $zip"
  name=$(basename "$zip" .zip)
  [[ $name =~ ^QMX7K-(([0-9]+\.[0-9]+\.[0-9]+)([-+][0-9A-Za-z.+-]*)?)-win32$ ]] ||
    fail "$zip: not named QMX7K-<version>-win32.zip"
  version=${BASH_REMATCH[1]}
  release=${BASH_REMATCH[2]}

  local expected actual
  expected=$(printf '%s\n' "$name/" "${files[@]/#/$name/}" | sort)
  actual=$(unzip -Z1 "$zip" | sort)
  [ "$expected" = "$actual" ] || fail "$zip holds other files than expected:
$(diff <(echo "$expected") <(echo "$actual") || true)"

  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  unzip -q "$zip" -d "$tmp"
  (
    cd "$tmp/$name"
    # Every file but the checksums themselves, each once.
    listed=$(sed 's/\r$//; s/^[0-9a-f]\{64\}  //' SHA256SUMS.txt | sort)
    others=$(printf '%s\n' "${files[@]}" | grep -vx SHA256SUMS.txt | sort)
    [ "$listed" = "$others" ] || fail "SHA256SUMS.txt does not list exactly the other files"
    sed 's/\r$//' SHA256SUMS.txt | sha256sum --quiet -c - || fail "a checksum does not match"

    "$mingw-objdump" -f QMX7K.dll | grep -q 'file format pei-i386' ||
      fail "QMX7K.dll is not a 32-bit Windows DLL"
    # Stripped: the symbols stay with the build's QMX7K.dll.debug.
    "$mingw-objdump" -t QMX7K.dll | grep -x 'no symbols' >/dev/null ||
      fail "QMX7K.dll carries a symbol table"
    "$root/tools/windows/check-version-resource.sh" "$mingw-windres" QMX7K.dll "$version" >/dev/null ||
      fail "QMX7K.dll's version resource is not that of $version"

    local heading="^## \[${release//./\\.}\] - [0-9]{4}-[0-9]{2}-[0-9]{2}"
    if [ "$version" = "$release" ]; then
      sed 's/\r$//' CHANGELOG.md | grep -m1 '^## \[' | grep -qE "$heading" ||
        fail "CHANGELOG.md's top section is not the release $version"
    else
      sed 's/\r$//' CHANGELOG.md | grep -qE "$heading" || fail "CHANGELOG.md has no entry for $release"
    fi
    grep -qF '](diagnostics-dialog.png)' user-guide.md || fail "the guide does not show the screenshot"
    # The guide's table of the package's files names each of them.
    for f in "${files[@]}"; do
      grep -qF "| \`$f\` |" user-guide.md || fail "the guide's list of the package's files lacks $f"
    done
  )
  echo "release: $zip checked: ${#files[@]} files, checksums match, DLL version $version" >&2
  [ "$version" = "$release" ] ||
    echo "release: $version is a pre-release build, not the release $release" >&2
}

if [ "${1:-}" = "--check" ]; then
  [ $# -eq 2 ] || fail "usage: tools/release.sh [--check ZIP]"
  check "$2"
  exit 0
fi
[ $# -eq 0 ] || fail "usage: tools/release.sh [--check ZIP]"

tools/windows/install-deps.sh
echo "=== $dir: QMX7K.dll (mingw-w64, 32-bit)" >&2
cmake -S . -B "$dir" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQMX_WERROR=ON -DQMX_BUILD_TESTS=OFF -DQMX_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target qmx7k >/dev/null
version=$(sed -n 's/^#define QMX_VERSION_STRING "\(.*\)"$/\1/p' "$dir/generated/qmx_version.h")
[ -n "$version" ] || fail "no version in $dir/generated/qmx_version.h"

name=QMX7K-$version-win32
stage=$dir/package/$name
rm -rf "$dir/package"
mkdir -p "$stage"
cp "$dir/bin/QMX7K.dll" docs/diagnostics-dialog.png "$stage/"
# The guide opens with a byte-order mark, so that older editors read its
# Chinese texts as UTF-8.
{
  printf '\xEF\xBB\xBF'
  crlf docs/user-guide.md /dev/stdout
} >"$stage/user-guide.md"
crlf LICENSE "$stage/LICENSE.txt"
crlf docs/THIRD-PARTY-NOTICES.txt "$stage/THIRD-PARTY-NOTICES.txt"
crlf CHANGELOG.md "$stage/CHANGELOG.md"
(
  cd "$stage"
  sha256sum QMX7K.dll user-guide.md diagnostics-dialog.png LICENSE.txt THIRD-PARTY-NOTICES.txt \
    CHANGELOG.md | sed 's/$/\r/' >SHA256SUMS.txt
)
zip=$dir/$name.zip
# One package in the folder: earlier builds' names differ by their commit.
rm -f "$dir"/QMX7K-*-win32.zip
(cd "$dir/package" && zip -q -X -r "../$name.zip" "$name")
check "$zip"
echo "Package: $zip" >&2
