#!/usr/bin/env bash
# tools/version.sh on a fixture changelog in a git repository of its own,
# made in a temporary directory that is removed afterwards: the release
# only at the commit that dated the top section in a clean tree, a
# pre-release naming the commit otherwise, and a clear fallback without
# git. Usage: version_test.sh path/to/tools/version.sh
set -euo pipefail
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
command -v git >/dev/null || {
  echo "no git: skipped"
  exit 77
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Nothing of the user's git configuration (signing, hooks, templates).
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_COMMITTER_NAME=t \
  GIT_AUTHOR_EMAIL=t@example.invalid GIT_COMMITTER_EMAIL=t@example.invalid
repo=$tmp/repo
mkdir "$repo"
git -C "$repo" init -q
failures=0

changelog() {  # the sections' headings, newest first
  printf '# Changelog\n\n'
  for heading; do printf '%s\n\n- A change.\n\n' "$heading"; done
}
commit() {  # message
  git -C "$repo" add -A . && git -C "$repo" commit -q -m "$1"
}
short() { git -C "$repo" rev-parse --short=7 HEAD; }
# A case: what the tree is, the version expected and the header's numbers
# and flags (BUILD PRERELEASE PRIVATE).
expect() {  # what, directory, version, "build prerelease private"
  local what=$1 dir=$2 want=$3 flags=$4 got header
  header=$tmp/header.h
  rm -f "$header"
  got=$(bash "$script" "$dir" 2>/dev/null) || got="(failed)"
  bash "$script" --header "$header" "$dir" 2>/dev/null || true
  local have
  have="$(sed -n 's/^#define QMX_VERSION_BUILD //p' "$header" 2>/dev/null)"
  have+=" $(sed -n 's/^#define QMX_VERSION_PRERELEASE //p' "$header" 2>/dev/null)"
  have+=" $(grep -c '^#define QMX_VERSION_PRIVATE_BUILD "' "$header" 2>/dev/null || true)"
  if [ "$got" != "$want" ] || [ "$have" != "$flags" ] ||
    ! grep -qxF "#define QMX_VERSION_STRING \"$want\"" "$header" 2>/dev/null; then
    echo "FAIL: $what: version '$got', expected '$want'; build, pre-release, private '$have'," \
      "expected '$flags'"
    failures=$((failures + 1))
  else
    echo "ok: $what: $got"
  fi
}

changelog "## [1.1.0] - 2027-01-02" "## [1.0.0] - 2026-12-24" >"$repo/CHANGELOG.md"
echo one >"$repo/README"
commit "Release 1.1.0"
expect "the commit that dated the top section" "$repo" 1.1.0 "0 0 0"

echo scratch >"$repo/untracked.txt"
expect "an untracked file beside it" "$repo" 1.1.0 "0 0 0"
rm "$repo/untracked.txt"

echo two >"$repo/README"
expect "a tracked file modified" "$repo" "1.1.0-dev.0+g$(short).dirty" "0 1 1"

commit "A fix without a changelog entry"
expect "a commit after the release" "$repo" "1.1.0-dev.1+g$(short)" "1 1 0"

changelog "## [1.1.0] - 2027-01-02" "## [1.0.0] - 2026-12-24" | sed 's/^- A change\.$/- A change, said better./' \
  >"$repo/CHANGELOG.md"
commit "Changelog wording below the headings"
expect "the changelog edited below its headings" "$repo" "1.1.0-dev.2+g$(short)" "2 1 0"

changelog "## [Unreleased]" "## [1.1.0] - 2027-01-02" "## [1.0.0] - 2026-12-24" >"$repo/CHANGELOG.md"
commit "A change, unreleased"
expect "an Unreleased section on top" "$repo" "1.1.0-dev.3+g$(short)" "3 1 0"

changelog "## [1.2.0]" "## [1.1.0] - 2027-01-02" >"$repo/CHANGELOG.md"
commit "A top section not dated yet"
expect "a top section without a date" "$repo" "1.1.0-dev.4+g$(short)" "4 1 0"

changelog "## [1.2.0] - 2027-02-03" "## [1.1.0] - 2027-01-02" >"$repo/CHANGELOG.md"
expect "the top section dated, not committed yet" "$repo" "1.2.0-dev.0+g$(short).dirty" "0 1 1"
commit "Release 1.2.0"
expect "the next release's commit" "$repo" 1.2.0 "0 0 0"

# A tarball: no .git, also when unpacked inside some other repository.
for place in "$tmp/tarball" "$repo/unpacked"; do
  mkdir "$place"
  changelog "## [1.2.0] - 2027-02-03" "## [1.1.0] - 2027-01-02" >"$place/CHANGELOG.md"
  expect "no git work tree of its own ($(basename "$place")), released" "$place" 1.2.0+nogit "0 1 1"
  changelog "## [Unreleased]" "## [1.2.0] - 2027-02-03" >"$place/CHANGELOG.md"
  expect "no git work tree of its own ($(basename "$place")), unreleased" "$place" 1.2.0-dev+nogit \
    "0 1 1"
done
rm -rf "$repo/unpacked"

# A changelog without a release fails, and says why.
mkdir "$tmp/norelease"
changelog "## [Unreleased]" >"$tmp/norelease/CHANGELOG.md"
if err=$(bash "$script" "$tmp/norelease" 2>&1); then
  echo "FAIL: a changelog without a dated section gave '$err'"
  failures=$((failures + 1))
elif ! grep -q "no dated release section" <<<"$err"; then
  echo "FAIL: a changelog without a dated section: '$err'"
  failures=$((failures + 1))
else
  echo "ok: a changelog without a dated section: refused"
fi

# The header is left alone when its text stays, so nothing is rebuilt.
header=$tmp/kept.h
bash "$script" --header "$header" "$repo"
touch -d '2001-01-01 00:00' "$header"
bash "$script" --header "$header" "$repo"
if [ "$(stat -c %Y "$header")" != "$(date -d '2001-01-01 00:00' +%s)" ]; then
  echo "FAIL: an unchanged header was written again"
  failures=$((failures + 1))
else
  echo "ok: an unchanged header is left alone"
fi

[ $failures -eq 0 ]
