# Helpers of the scripts that run corvelle_client against corvelle_server on loopback.
# Sourced; expects $build. Sets $client, $server, $work (removed on exit) and the
# array $pids of processes killed on exit.

client="$build/corvelle/cli/corvelle_client"
server="$build/corvelle/server/corvelle_server"
[ -x "$client" ] || { echo "no $client; build the corvelle_client target first" >&2; exit 1; }
[ -x "$server" ] || { echo "no $server; build the corvelle_server target first" >&2; exit 1; }

# make_work [base dir]: the scratch directory.
make_work() {
  work=$(mktemp -d "${1:-/tmp}/kestrin-bench-XXXXXX")
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_server <storage dir> [options...]: corvelle_server on a free port, in $port.
start_server() {
  local store=$1
  shift
  port=$(free_port)
  "$server" -a 127.0.0.1 -p "$port" -s "$store" -q "$@" &
  pids+=($!)
  wait_port "$port"
}

# Runs a command under /usr/bin/time -v; prints "<seconds> <max RSS KiB>".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  echo "$wall $rss"
}
