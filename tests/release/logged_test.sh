#!/usr/bin/env bash
# tools/logged.sh: one line of progress for a step whose output goes to a
# log; on failure the step's status, the first error line even when much
# output follows it, and the log's end. Usage: logged_test.sh tools/logged.sh
set -uo pipefail
# shellcheck source=tools/logged.sh
. "$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
failures=0

quiet_step() { echo "lots of output"; echo "more on stderr" >&2; }
failing_build() {
  echo "[ 10%] Building CXX object a.o"
  echo "src/a.cpp:3:1: error: expected ';' before '}' token"
  for i in $(seq 1 60); do echo "[ $i%] Building CXX object other$i.o"; done
  echo "make: *** [Makefile:146: all] Error 2"
  return 3
}
# Chained with &&: the first failure ends the step.
two_steps() { echo "E: Unable to locate package nosuch" && false && echo "second step ran"; }

# A case: the step, its expected status, texts stderr must hold and must
# not hold ('|' between texts), and a text the log must hold.
check() {  # what, function, status, must, must-not, in-log
  local what=$1 step=$2 want=$3 must=$4 mustnot=$5 inlog=$6 status err text
  err=$(logged "logs/$step.log" "Doing $what" "$step" 2>&1 >"$tmp/stdout")
  status=$?
  local bad=
  [ "$status" = "$want" ] || bad+=" status $status, expected $want;"
  [ -s "$tmp/stdout" ] && bad+=" wrote to stdout;"
  IFS='|' read -ra texts <<<"$must"
  for text in "${texts[@]}"; do grep -qF -- "$text" <<<"$err" || bad+=" lacks '$text';"; done
  IFS='|' read -ra texts <<<"$mustnot"
  for text in "${texts[@]}"; do grep -qF -- "$text" <<<"$err" && bad+=" shows '$text';"; done
  grep -qF -- "$inlog" "logs/$step.log" || bad+=" log lacks '$inlog';"
  if [ -n "$bad" ]; then
    echo "FAIL: $what:$bad"
    echo "$err" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

check "a quiet step" quiet_step 0 "Doing a quiet step (log: logs/quiet_step.log)... done" \
  "lots of output|more on stderr" "more on stderr"
check "a failing build" failing_build 3 \
  "failed (exit status 3)|error: expected ';'|make: *** [Makefile:146: all] Error 2" \
  "Building CXX object a.o" "other60.o"
check "a step of two" two_steps 1 "failed (exit status 1)|E: Unable to locate package nosuch" \
  "second step ran" "E: Unable"
[ "$(wc -l <<<"$(logged logs/again.log "Once more" quiet_step 2>&1)")" = 1 ] ||
  { echo "FAIL: a step that succeeds shows more than one line"; failures=$((failures + 1)); }

[ $failures -eq 0 ]
