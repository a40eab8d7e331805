# shellcheck shell=bash
# Sourced by the build scripts: a long, noisy step (packages, CMake) as one
# line of progress on stderr, its output kept in a log file.
#
#   logged LOG WHAT COMMAND [ARG...]
#
# prints "WHAT (log: LOG)..." and then "done", or on failure "failed", the
# log from the first line that reports an error and the log's last lines,
# and returns the command's status. COMMAND may be a shell function; it
# runs as the condition of an `if`, where `set -e` does not act, so a
# function must chain its steps with && to stop at the first failure.

logged() {
  local log=$1 what=$2 status=0 first total
  shift 2
  mkdir -p "$(dirname "$log")"
  printf '%s (log: %s)...' "$what" "${log#"$PWD"/}" >&2
  if "$@" </dev/null >"$log" 2>&1; then
    echo " done" >&2
    return 0
  else
    status=$?
  fi
  echo " failed (exit status $status)" >&2
  # Compilers, make and CMake say "error" or "Error", apt-get "E:"; the tail
  # alone can miss it behind the other jobs' output.
  first=$(grep -n -m1 -E '(^|[^-A-Za-z])(error|Error|ERROR)([^-A-Za-z]|$)|^E: ' "$log" | cut -d: -f1)
  total=$(wc -l <"$log")
  if [ -n "$first" ] && [ "$first" -lt $((total - 30)) ]; then
    echo "--- $log, from line $first:" >&2
    sed -n "$first,$((first + 19))p" "$log" >&2
  fi
  echo "--- $log, last lines:" >&2
  tail -n 30 "$log" >&2
  return "$status"
}
