#!/usr/bin/env bash
# Checks the product DLL as the host program's loader sees it, from its PE
# headers: a 32-bit x86 DLL whose export table holds exactly the 21 entry
# points under their undecorated names, which imports from system DLLs
# only (the driver library is loaded at run time), and which carries the
# dialog template. Usage: check_dll.sh OBJDUMP QMX7K.dll
set -euo pipefail
objdump=$1
dll=$2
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

[ "$fail" -eq 0 ] && echo "$dll: 32-bit, 21 undecorated exports, system imports only, dialog 4013"
exit "$fail"
