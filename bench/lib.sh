# shellcheck shell=bash
# Helpers of the measurement scripts: a scratch directory, free loopback ports, waiting
# for a listener, timing under /usr/bin/time. Sourced, not run.

# with_scratch [base dir]: a fresh directory in $work, and the array pids for background
# processes; at exit the processes are killed and the directory removed.
with_scratch() {
  work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/kestrin-bench-XXXXXX")
  pids=()
  # shellcheck disable=SC2154  # p is the loop variable inside the trap's own text
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# wait_port <port>: until something accepts connections on 127.0.0.1:<port> (5 s at most).
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.025
  done
  echo "nothing listens on port $1" >&2
  return 1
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
