#!/usr/bin/env bash
# The product's version, worked out in this one place from CHANGELOG.md and
# git, so that two different builds never carry the same version:
#
#   tools/version.sh [SOURCE_DIR]                 print the version
#   tools/version.sh --header FILE [SOURCE_DIR]   write qmx_version.h, only
#                                                 when its text changes
#
# The base is the newest dated section of the changelog
# ("## [1.1.0] - 2027-01-02"). A build is that release, "1.1.0", only when
# that section is the top one, the commit checked out is the one that dated
# it and no tracked file is modified. Any other build is a pre-release of
# the base that names its commit:
#
#   1.1.0-dev.N+g1234abc         N commits after the one that dated 1.1.0
#   1.1.0-dev.N+g1234abc.dirty   the same with tracked files modified
#   1.1.0-dev+nogit              no git work tree (a tarball): commit unknown
#   1.1.0+nogit                  the same with 1.1.0 as the top section
#
# The version resource's numbers are the base and N (1, 1, 0, N): numeric,
# never a guess at the next release, and above the release's 1, 1, 0, 0.
# CMake runs this at every build (CMakeLists.txt); tools/release.sh names
# the package from the header it writes. Reads only; never takes git's
# index lock.
set -euo pipefail

fail() {
  echo "version.sh: $*" >&2
  exit 1
}

header=
if [ "${1:-}" = "--header" ]; then
  [ $# -ge 2 ] || fail "usage: tools/version.sh [--header FILE] [SOURCE_DIR]"
  header=$2
  shift 2
fi
[ $# -le 1 ] || fail "usage: tools/version.sh [--header FILE] [SOURCE_DIR]"
src=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)
changelog=$src/CHANGELOG.md
[ -f "$changelog" ] || fail "no $changelog"

# The top section's heading, and the newest dated one (the base).
dated='^## \[([0-9]+)\.([0-9]+)\.([0-9]+)\] - [0-9]{4}-[0-9]{2}-[0-9]{2}[[:space:]]*$'
top=$(grep -m1 '^## \[' "$changelog" || true)
base_line=$(grep -m1 -E "$dated" "$changelog" || true)
[ -n "$base_line" ] || fail "$changelog has no dated release section (## [x.y.z] - yyyy-mm-dd)"
[[ $base_line =~ $dated ]]
major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]} patch=${BASH_REMATCH[3]}
base=$major.$minor.$patch
top_is_base=0
[ "$top" = "$base_line" ] && top_is_base=1

git_() { git -C "$src" --no-optional-locks "$@"; }
# Only a work tree of its own counts: a tarball unpacked inside some other
# repository must not take that repository's commit.
in_git=0
if command -v git >/dev/null && toplevel=$(git_ rev-parse --show-toplevel 2>/dev/null) &&
  [ "$(cd "$toplevel" && pwd -P)" = "$src" ] && git_ rev-parse -q --verify HEAD >/dev/null; then
  in_git=1
fi

build=0 private=
if [ $in_git -eq 1 ]; then
  commit=$(git_ rev-parse --short=7 HEAD)
  # The commit that wrote the base's heading as it stands, and how many
  # came after it.
  dating=$(git_ log -1 --format=%H -S"$base_line" -- CHANGELOG.md)
  # Not committed yet: the tree is modified, and at the base.
  [ -z "$dating" ] || build=$(git_ rev-list --count "$dating..HEAD")
  [ "$build" -le 65535 ] || build=65535
  dirty=
  if [ -n "$(git_ status --porcelain --untracked-files=no)" ]; then
    dirty=.dirty
    private="built from a modified work tree"
  fi
  if [ $top_is_base -eq 1 ] && [ -n "$dating" ] && [ "$build" -eq 0 ] && [ -z "$dirty" ]; then
    version=$base
  else
    version=$base-dev.$build+g$commit$dirty
  fi
else
  echo "version.sh: $src is no git work tree: the version names no commit" >&2
  private="built without git: the commit is unknown"
  if [ $top_is_base -eq 1 ]; then version=$base+nogit; else version=$base-dev+nogit; fi
fi

if [ -z "$header" ]; then
  echo "$version"
  exit 0
fi
prerelease=1
[ "$version" = "$base" ] && prerelease=0
text="// The product's version, written by tools/version.sh at every build.
// Plain macros only: the resource compiler reads this file too
// (src/ui/version.rc).
#pragma once

#define QMX_VERSION_MAJOR $major
#define QMX_VERSION_MINOR $minor
#define QMX_VERSION_PATCH $patch
#define QMX_VERSION_BUILD $build
#define QMX_VERSION_STRING \"$version\"
#define QMX_VERSION_PRERELEASE $prerelease"
[ -n "$private" ] && text+="
#define QMX_VERSION_PRIVATE_BUILD \"$private\""
# Left alone when unchanged, so that nothing that includes it is rebuilt.
if [ "$(cat "$header" 2>/dev/null)" != "$text" ]; then
  mkdir -p "$(dirname "$header")"
  printf '%s\n' "$text" >"$header.tmp"
  mv "$header.tmp" "$header"
fi
