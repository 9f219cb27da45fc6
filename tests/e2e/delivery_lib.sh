# shellcheck shell=bash
# Helpers for the delivery end-to-end scripts: a scratch directory, free loopback
# ports, corvelle_server peers started and stopped by pid, agent configurations and
# the delivery driver. Sourced, not run.
set -euo pipefail

BUILD="${KESTRIN_BUILD_DIR:?KESTRIN_BUILD_DIR must point at the build tree}"
DRIVER="$BUILD/agent/delivery/delivery_driver"
SERVER="$BUILD/corvelle/server/corvelle_server"
CLIENT_DIR="$BUILD/corvelle/cli"
for p in "$DRIVER" "$SERVER" "$CLIENT_DIR/corvelle_client"; do
  [[ -x "$p" ]] || { echo "missing built program $p" >&2; exit 1; }
done
export PATH="$CLIENT_DIR:$PATH"
source "$(dirname "${BASH_SOURCE[0]}")/portable_lib.sh"

WORK="$(mktemp -d "$(temp_base)/delivery-e2e.XXXXXX")"

# The peers that run, by name: PEERS lists the names, PEER_PID_<name> holds the pid.
PEERS=""
# add_peer <name> <pid>: a peer started in the background, killed after 170 s at the
# latest should the script not stop it.
add_peer() {
  printf -v "PEER_PID_$1" '%s' "$2"
  PEERS="$PEERS $1"
  kill_after 170 "$2"
}
peer_pid() {  # peer_pid <name>: its pid, or nothing
  local var="PEER_PID_$1"
  printf '%s' "${!var:-}"
}

cleanup() {
  local name pid
  for name in $PEERS; do
    pid=$(peer_pid "$name")
    [[ -n "$pid" ]] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # KEEP_WORK=1 keeps the scratch directory for a look after a failure.
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# start_corvelle <name> <port> <storage dir>: a receiver with a verbose log in $WORK/<name>.log.
start_corvelle() {
  local name=$1 port=$2 storage=$3
  mkdir -p "$storage"
  "$SERVER" -a 127.0.0.1 -p "$port" -s "$storage" -v >>"$WORK/$name.log" 2>&1 &
  add_peer "$name" $!
  wait_port "$port" "$(peer_pid "$name")" || fail "corvelle_server $name did not listen on $port"
}

stop_peer() {
  local name=$1 pid
  pid=$(peer_pid "$name")
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf -v "PEER_PID_$name" '%s' ""
}

# write_conf <file> <key value lines...>
write_conf() {
  local file=$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

# run_driver <conf> <first cycle> <cycles> [log]
run_driver() {
  local conf=$1 first=$2 cycles=$3 log=${4:-$WORK/driver.log}
  run_limited 120 "$DRIVER" -conf "$conf" -first "$first" -cycles "$cycles" >>"$log" 2>&1 ||
    fail "driver failed: $(tail -5 "$log")"
}

# received <server name>: the names the server received, one a line, in arrival order.
received() {
  sed -n 's/.*: received "\([^"]*\)".*/\1/p' "$WORK/$1.log"
}

data_name() {  # data_name <agent name> <cycle>  (the driver's naming, ts-base 1000000)
  printf '%s.%d.data' "$(md5_text "$1")" $((1000000 + $2))
}

# expect_files <dir> <count>: the number of data files left in a directory.
count_data() { find "$1" -maxdepth 1 -name '*.data' 2>/dev/null | wc -l; }
