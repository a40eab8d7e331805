#!/usr/bin/env bash
# tools/check-layers.sh on copies of this repository's src/, sim/ and
# qmx7k-sim's stages (job/, plan/, run/, outputs/, program/) with its
# allowlist: passes on the tree as it is, fails
# on each kind of include against the layers injected into it, and on an
# allowlisted include that is gone. Usage: check_layers_test.sh REPO_ROOT
set -uo pipefail
repo=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fresh_copy() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/tools"
  cp -r "$repo/src" "$repo/sim" "$repo/job" "$repo/plan" "$repo/run" "$repo/outputs" "$repo/program" \
    "$tmp/tree/"
  cp -r "$repo/tools/check-layers.sh" "$repo/tools/check-layers-allowlist.txt" "$tmp/tree/tools/"
}
append() { printf '%s\n' "$2" >>"$tmp/tree/$1"; }             # file, line
drop() { sed -i "\\|#include \"$2\"|d" "$tmp/tree/$1"; }      # file, header
create() { mkdir -p "$(dirname "$tmp/tree/$1")" && printf '%s\n' "$2" >"$tmp/tree/$1"; }

# A case: what, the edit of the fresh copy, the expected status, and a
# text the check's stderr must hold (empty: none expected).
check() {  # what, status, must, edit...
  local what=$1 want=$2 must=$3 status err
  shift 3
  fresh_copy
  "$@"
  err=$(bash "$tmp/tree/tools/check-layers.sh" "$tmp/tree" 2>&1 >/dev/null)
  status=$?
  local bad=
  [ "$status" = "$want" ] || bad+=" status $status, expected $want;"
  [ -n "$must" ] && ! grep -qF -- "$must" <<<"$err" && bad+=" lacks '$must';"
  [ -z "$must" ] && [ -n "$err" ] && bad+=" unexpected output;"
  if [ -n "$bad" ]; then
    echo "FAIL: $what:$bad"
    echo "$err" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

check "the tree as it is" 0 "" true
check "a lower layer, included" 0 "" append src/link/protocol.cpp '#include "common/numeric.h"'
check "an include in a comment" 0 "" append src/link/protocol.cpp '// #include "plugin/plugin.h"'
check "the simulator program on the test host" 0 "" append outputs/trace.cpp '#include "testhost/test_host.h"'
check "the runner on the job and the planner" 0 "" append run/sink_threads.cpp '#include "planner.h"'

check "link includes plugin" 1 'src/link/protocol.cpp:' append src/link/protocol.cpp '#include "plugin/plugin.h"'
check "common includes host" 1 '"host/host_blocks.h" (host) from common' \
  append src/common/numeric.h '#include "host/host_blocks.h"'
check "a peer: motion includes signals" 1 '"signals/signals.h" (signals) from motion' \
  append src/motion/jog.cpp '#include "signals/signals.h"'
check "an include spaced out" 1 'src/host/host_string.cpp:' append src/host/host_string.cpp '  #  include "link/device.h"'
check "src includes the simulator" 1 '"card/card_simulator.h" (sim/card) from plugin' \
  append src/plugin/core.cpp '#include "card/card_simulator.h"'
check "the card includes the test host" 1 '(sim/testhost) from sim/card' \
  append sim/card/card_simulator.cpp '#include "testhost/test_host.h"'
check "the test host includes the runner" 1 '"runner.h" (run) from sim/testhost' \
  append sim/testhost/test_host.cpp '#include "runner.h"'
check "the planner includes the test host" 1 '"testhost/test_host.h" (sim/testhost) from plan' \
  append plan/planner.cpp '#include "testhost/test_host.h"'
check "the job includes the runner" 1 '"runner.h" (run) from job' append job/ngc_front.cpp '#include "runner.h"'
check "a peer: the job includes the planner" 1 '"planner.h" (plan) from job' \
  append job/operator_words.cpp '#include "planner.h"'
check "the outputs include the program" 1 '"machine_file.h" (program) from outputs' \
  append outputs/report.cpp '#include "machine_file.h"'
check "an allowlisted include in another file" 1 'src/ui/fresh.cpp:' \
  create src/ui/fresh.cpp '#include "plugin/core.h"'
check "a header of the platform's own" 1 'internal to the platform layer' \
  append src/plugin/core.cpp '#include "platform/xml_pugixml.h"'
check "an OS header outside the platform" 1 'includes <unistd.h>' append src/signals/inputs.cpp '#include <unistd.h>'
check "a header nowhere" 1 'cannot find "link/nosuch.h"' append src/link/device.cpp '#include "link/nosuch.h"'
check "a folder in no layer" 1 'src/newpart/a.h: in no layer' create src/newpart/a.h '#pragma once'
outside_header() { create docs/a.h '#pragma once' && append src/link/device.cpp '#include "../../docs/a.h"'; }
check "a header outside every layer" 1 '"../../docs/a.h", which is in no layer' outside_header
check "an allowlisted include gone" 1 '"src/link/device.cpp plugin/core.h" is no longer' \
  append tools/check-layers-allowlist.txt 'src/link/device.cpp plugin/core.h'
allow_upward() {
  append src/link/device.cpp '#include "plugin/core.h"'
  append tools/check-layers-allowlist.txt 'src/link/device.cpp plugin/core.h'
}
check "an allowlisted include" 0 "" allow_upward

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-layers: all cases passed"
