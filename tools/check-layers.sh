#!/usr/bin/env bash
# Checks that includes run down the layers (README, "Layers"): every
# #include "..." in src/, sim/ and qmx7k-sim's stages (job/, plan/, run/,
# outputs/, program/) must name a header of
# the includer's own layer or of a lower one. Also: outside src/platform/
# only platform.h and system_hooks.h of the platform layer are included,
# and code in src/ outside src/platform/ includes no system or library
# header (only the C++ standard library's, whose names have no dot).
#
# Includes that break this today are listed in tools/check-layers-allowlist.txt;
# the check fails on any other, and on a listed one that is gone, so the
# list can only shrink.
#
# Usage: tools/check-layers.sh [ROOT]   (ROOT: a tree laid out like this
# repository, by default the repository; its own allowlist is read)
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
allowlist=$root/tools/check-layers-allowlist.txt

# Rank and name of a file's layer, into lrank and lname. A file may include
# its own layer and any of lower rank; layers of equal rank are peers and
# include neither one another. Both empty for a path outside every layer.
layer_of() {
  case $1 in
    src/common/* | generated/*) lrank=0 lname=common ;;
    src/host/*) lrank=1 lname=host ;;
    src/crossing/*) lrank=1 lname=crossing ;;
    src/settings/*) lrank=2 lname=settings ;;
    src/link/*) lrank=3 lname=link ;;
    src/motion/*) lrank=4 lname=motion ;;
    src/signals/*) lrank=4 lname=signals ;;
    src/ui/*) lrank=4 lname=ui ;;
    src/platform/*) lrank=5 lname=platform ;;
    src/plugin/*) lrank=6 lname=plugin ;;
    driver/*) lrank=0 lname=driver ;;  # standalone: includes nothing of src/
    sim/card/*) lrank=7 lname=sim/card ;;
    sim/usb/*) lrank=8 lname=sim/usb ;;
    sim/machine/*) lrank=8 lname=sim/machine ;;
    sim/world.*) lrank=9 lname=sim/world ;;
    job/*) lrank=10 lname=job ;;
    plan/*) lrank=10 lname=plan ;;
    sim/testhost/*) lrank=11 lname=sim/testhost ;;
    sim/ftd2xx_shim.cpp) lrank=11 lname=sim/ftd2xx_shim ;;
    run/*) lrank=12 lname=run ;;
    outputs/*) lrank=13 lname=outputs ;;
    program/*) lrank=14 lname=program ;;
    *) lrank='' lname='' ;;
  esac
}

# Headers the build writes (CMakeLists.txt: generated/); they include nothing.
generated=" qmx_version.h "
# The platform layer's headers for the rest of the code; the others are its own.
platform_public=" src/platform/platform.h src/platform/system_hooks.h "
# Where the build looks for a quoted include after the includer's folder.
include_dirs=(src sim sim/testhost/win32 job plan run outputs program)

declare -A allowed=() seen=()
if [ -f "$allowlist" ]; then
  while read -r file header _; do
    [ -z "$file" ] || [ "${file#\#}" != "$file" ] && continue
    allowed["$file $header"]=1
  done <"$allowlist"
fi

failures=0
fail() {  # file:line, message
  echo "$1: $2" >&2
  failures=$((failures + 1))
}

resolve() {  # includer's folder, header as written -> target: path from root, or empty
  local d
  target=
  for d in "$1" "${include_dirs[@]}"; do
    if [ -f "$d/$2" ]; then
      target=$d/$2
      [[ $target == *..* || $target == *./* ]] && target=$(realpath -m --relative-to=. "$target")
      return 0
    fi
  done
  [[ $generated == *" $2 "* ]] && target=generated/$2
  return 0
}

cd "$root"
# driver/ (libqmx_d2xx.so) where the tree has it.
roots=(src sim job plan run outputs program)
[ -d driver ] && roots+=(driver)
mapfile -t files < <(find "${roots[@]}" -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.cpp.in' -o -name '*.rc' \) | sort)
for file in "${files[@]}"; do
  layer_of "$file"
  [ -n "$lrank" ] || fail "$file" "in no layer: add its folder to layer_of in tools/check-layers.sh"
done

# One grep for every file: "file:line:text" of each include.
while IFS=: read -r file line text; do
  layer_of "$file"
  rank=$lrank name=$lname
  [ -n "$rank" ] || continue
  if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
    header=${BASH_REMATCH[1]}
    resolve "${file%/*}" "$header"
    if [ -z "$target" ]; then
      fail "$file:$line" "cannot find \"$header\" in the file's folder or in ${include_dirs[*]}"
      continue
    fi
    layer_of "$target"
    trank=$lrank tname=$lname
    why=
    if [ -z "$trank" ]; then
      why="includes \"$header\", which is in no layer"
    elif [ "$tname" != "$name" ] && [ "$trank" -ge "$rank" ]; then
      why="includes \"$header\" ($tname) from $name: only its own and lower layers"
    elif [[ $target == src/platform/* && $file != src/platform/* && $platform_public != *" $target "* ]]; then
      why="includes \"$header\", internal to the platform layer (only platform.h, system_hooks.h)"
    fi
    [ -z "$why" ] && continue
    key="$file $header"
    if [ -n "${allowed[$key]:-}" ]; then
      seen["$key"]=1
    else
      fail "$file:$line" "$why"
    fi
  elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
    header=${BASH_REMATCH[1]}
    if [[ $file == src/* && $file != src/platform/* && $file != *.rc && $header == *[./]* ]]; then
      fail "$file:$line" "includes <$header>: only src/platform/ includes system and library headers"
    fi
  fi
done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include' "${files[@]}" || true)

for key in "${!allowed[@]}"; do
  [ -n "${seen[$key]:-}" ] ||
    fail "tools/check-layers-allowlist.txt" "\"$key\" is no longer an upward include: delete its line"
done

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) against the layers (README, \"Layers\")" >&2
  exit 1
fi
