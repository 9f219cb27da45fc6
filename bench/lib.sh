# shellcheck shell=bash
# Helpers of the measurement scripts: a scratch directory and timing under
# /usr/bin/time; free loopback ports and waiting for a listener (free_port, wait_port)
# come from tests/e2e/portable_lib.sh, as for the end-to-end tests. Sourced, not run.

# shellcheck source=tests/e2e/portable_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/portable_lib.sh"

# with_scratch [base dir]: a fresh directory in $work, and the array pids for background
# processes; at exit the processes are killed and the directory removed.
with_scratch() {
  work=$(mktemp -d "${1:-$(temp_base)}/kestrin-bench-XXXXXX")
  pids=()
  # shellcheck disable=SC2154  # p is the loop variable inside the trap's own text
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
}

# measure <command...>: runs it under /usr/bin/time -v; prints "<seconds> <max RSS KiB>".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$wall $rss"
}
