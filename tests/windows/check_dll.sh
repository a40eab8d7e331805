#!/usr/bin/env bash
# Checks the product DLL as the host program's loader sees it, from its PE
# headers: a 32-bit x86 DLL whose export table holds exactly the 21 entry
# points under their undecorated names, which imports from system DLLs
# only (the driver library is loaded at run time), and which carries the
# dialog template. Also that it ships without a symbol table, naming the
# debug file beside it (QMX7K.dll.debug, which has the symbols), and that
# its entry point, which refuses a processor without SSE2, uses no SSE
# itself. With the build's qmx_version.h, also that its version resource
# is the version that header gives (the resource is compiled from it, so a
# stale one shows here). Usage: check_dll.sh OBJDUMP QMX7K.dll [qmx_version.h]
set -euo pipefail
objdump=$1
dll=$2
header=${3:-}
nm=${objdump%objdump}nm
debug=$dll.debug
dump=$("$objdump" -p "$dll")
fail=0

if ! grep -q 'file format pei-i386' <<<"$dump"; then
  echo "not a 32-bit x86 PE image: $dll" >&2
  fail=1
fi

expected="Config DoDwell Home InitControl JogOff JogOn Notify PostInitControl Probe Purge Reset
SetCode SetDoButton SetGetDRO SetGetLED SetGetMenuRange SetProName SetSetDRO SetSetLED StopPlug
Update"
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' | sort)
want=$(tr ' ' '\n' <<<"$expected" | tr -s '\n' | sort)
if [ "$exports" != "$want" ]; then
  echo "export table differs from the 21 entry points:" >&2
  diff <(echo "$want") <(echo "$exports") >&2 || true
  fail=1
fi

# System DLLs only: no compiler runtime, no driver library.
allowed='^(kernel32|user32|gdi32|winmm|ole32|oleaut32|advapi32|msvcrt)\.dll$'
while read -r name; do
  if ! tr '[:upper:]' '[:lower:]' <<<"$name" | grep -Eq "$allowed"; then
    echo "imports from a non-system DLL: $name" >&2
    fail=1
  fi
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")

# A dialog (type 5) named 4013 (0xfad), in Chinese (PRC) (language 0x804).
resources=$(sed -n '/The .rsrc Resource Directory section/,/^$/p' <<<"$dump")
if ! grep -q 'Entry: ID: 0x000005,' <<<"$resources" || ! grep -q 'Entry: ID: 0x000fad,' <<<"$resources" ||
  ! grep -q 'Entry: ID: 0x000804,' <<<"$resources"; then
  echo "the dialog template 4013 is missing from the resources" >&2
  fail=1
fi

if ! "$objdump" -t "$dll" | grep -x 'no symbols' >/dev/null; then
  echo "the DLL carries a symbol table" >&2
  fail=1
fi
# The debug link: the debug file's name, then its checksum.
link=$("$objdump" -s -j .gnu_debuglink "$dll" 2>/dev/null |
  sed -n 's/^ [0-9a-f]\{8\} .\{35\}  //p' | tr -d '\n' | cut -d. -f1-3)
if [ "$link" != "$(basename "$debug")" ]; then
  echo "no debug link to $(basename "$debug") (found '$link')" >&2
  fail=1
fi

# The entry point: the PE header's, and qmx_dll_entry in the debug file's
# symbols; its code up to the next symbol holds no SSE instruction.
entry=$("$objdump" -f "$dll" | sed -n 's/^start address 0x0*//p')
symbols=$("$nm" -n "$debug" 2>/dev/null || true)
[ -n "$symbols" ] || echo "no symbols in the debug file $debug" >&2
named=$(awk '$3 == "qmx_dll_entry" { print $1 }' <<<"$symbols" | sed 's/^0*//')
if [ -z "$entry" ] || [ "$entry" != "$named" ]; then
  echo "the entry point (0x$entry) is not qmx_dll_entry (0x$named)" >&2
  fail=1
else
  end=$(awk -v e="$named" '{ a = $1; sub(/^0*/, "", a) } seen && a != e { print a; exit }
    a == e { seen = 1 }' <<<"$symbols")
  sse=$("$objdump" -d --no-show-raw-insn --start-address="0x$entry" --stop-address="0x$end" "$dll" |
    grep -E '%x?mm[0-9]|movnti|[lms]fence|clflush|prefetch|ldmxcsr|stmxcsr' || true)
  if [ -z "$end" ] || [ -n "$sse" ]; then
    echo "the entry point, which checks for SSE2, uses SSE itself:" >&2
    echo "$sse" >&2
    fail=1
  fi
fi

if [ -n "$header" ]; then
  version=$(sed -n 's/^#define QMX_VERSION_STRING "\(.*\)"$/\1/p' "$header")
  "$(dirname "$0")/../../tools/windows/check-version-resource.sh" "${objdump%objdump}windres" \
    "$dll" "$version" >/dev/null || fail=1
fi

[ "$fail" -eq 0 ] && echo "$dll: 32-bit, 21 undecorated exports, system imports only, dialog 4013," \
  "no symbol table, debug link, entry point without SSE${version:+, version $version}"
exit "$fail"
