#!/usr/bin/env bash
# Checks that a DLL's version resource, read back as Explorer reads it, is
# the one tools/version.sh gives for VERSION: the numbers (major, minor,
# patch and the commits since that release), the version texts, the
# pre-release flag on anything but a release, and the private-build flag
# with its text on a build from a modified tree or without git.
# Usage: check-version-resource.sh WINDRES DLL VERSION
set -euo pipefail
[ $# -eq 3 ] || {
  echo "usage: check-version-resource.sh WINDRES DLL VERSION" >&2
  exit 2
}
windres=$1 dll=$2 version=$3

form='^([0-9]+)\.([0-9]+)\.([0-9]+)(-dev(\.([0-9]+))?)?(\+([0-9A-Za-z.]+))?$'
if ! [[ $version =~ $form ]]; then
  echo "$version: not a version tools/version.sh gives" >&2
  exit 1
fi
numbers="${BASH_REMATCH[1]}, ${BASH_REMATCH[2]}, ${BASH_REMATCH[3]}, ${BASH_REMATCH[6]:-0}"
flags=0
[ "$version" = "${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}" ] || flags=$((flags | 0x2))
private=0
[[ ${BASH_REMATCH[8]} =~ (^|\.)(dirty|nogit)$ ]] && private=1 && flags=$((flags | 0x8))

if ! rc=$("$windres" -i "$dll" -O rc 2>/dev/null) || ! grep -q ' VERSIONINFO$' <<<"$rc"; then
  echo "$dll has no readable version resource" >&2
  exit 1
fi
lines=$(sed 's/^[[:space:]]*//' <<<"$rc")
fail=0
want=("FILEVERSION $numbers" "PRODUCTVERSION $numbers" "VALUE \"FileVersion\", \"$version\""
  "VALUE \"ProductVersion\", \"$version\"" "VALUE \"OriginalFilename\", \"QMX7K.dll\"")
for line in "${want[@]}"; do
  if ! grep -qxF "$line" <<<"$lines"; then
    echo "$dll's version resource lacks: $line" >&2
    fail=1
  fi
done
# windres leaves out flags that are 0.
found=$(sed -n 's/^[[:space:]]*FILEFLAGS \(0x[0-9a-f]*\)$/\1/p' <<<"$rc")
if [ $((${found:-0})) -ne $flags ]; then
  printf '%s: FILEFLAGS %s, expected 0x%x for %s\n' "$dll" "${found:-0}" "$flags" "$version" >&2
  fail=1
fi
if [ $private -eq 1 ] && ! grep -q 'VALUE "PrivateBuild", "..*"' <<<"$rc"; then
  echo "$dll's version resource lacks the PrivateBuild text" >&2
  fail=1
fi
[ $fail -eq 0 ] && echo "$dll: version resource $version ($numbers)"
exit $fail
