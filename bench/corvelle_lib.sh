# shellcheck shell=bash
# shellcheck disable=SC2154  # $build is set by the script that sources this file
# Helpers of the scripts that run corvelle_client against corvelle_server on loopback.
# Sourced; expects $build. Sets $client and $server, and brings the general helpers of
# bench/lib.sh (with_scratch, free_port, wait_port, measure).
source bench/lib.sh

client="$build/corvelle/cli/corvelle_client"
server="$build/corvelle/server/corvelle_server"
[ -x "$client" ] || { echo "no $client; build the corvelle_client target first" >&2; exit 1; }
[ -x "$server" ] || { echo "no $server; build the corvelle_server target first" >&2; exit 1; }

# start_server <storage dir> [options...]: corvelle_server on a free port, in $port.
start_server() {
  local store=$1
  shift
  port=$(free_port)
  "$server" -a 127.0.0.1 -p "$port" -s "$store" -q "$@" &
  pids+=($!)
  wait_port "$port"
}
