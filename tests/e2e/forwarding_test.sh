#!/usr/bin/env bash
# The built agent delivers, with --once, through a corvelle_server in forward mode to a
# second corvelle_server; while that one is down the relay closes the agent's connection,
# the agent keeps the file, and sends it through the relay once the server is back.
source "$(dirname "$0")/delivery_lib.sh"

AGENT="$BUILD/agent/kestrin_agent"
[[ -x "$AGENT" ]] || fail "missing built program $AGENT"

# start_forwarder <name> <port> <server port>: a relay in front of 127.0.0.1:<server port>.
start_forwarder() {
  local name=$1 port=$2 server_port=$3
  "$SERVER" -a 127.0.0.1 -p "$port" -b 127.0.0.1 -g "$server_port" -c 4 -t 5 -v >>"$WORK/$name.log" 2>&1 &
  add_peer "$name" $!
  wait_port "$port" "$(peer_pid "$name")" || fail "forwarder $name did not listen on $port"
}

run_agent() {
  run_limited 60 "$AGENT" --once "$HOME_DIR" >>"$WORK/agent.out" 2>&1 ||
    fail "agent --once failed: $(tail -5 "$WORK/agent.out"; tail -5 "$HOME_DIR/agent.log")"
}

HOME_DIR=$WORK/agent
RECEIVER_PORT=$(free_port)
FORWARD_PORT=$(free_port)
AGENT_NAME=e2e-forwarded
write_conf "$HOME_DIR/kestrin_agent.conf" \
  "agent_name $AGENT_NAME" "temporal $HOME_DIR/temporal" "logfile $HOME_DIR/agent.log" \
  "kestrin_nice 0" "transfer_mode corvelle" "server_ip 127.0.0.1" "server_port $FORWARD_PORT" \
  "transfer_timeout 10" "xml_buffer 1" "temporal_min_size 0" \
  "module_begin" "module_name Relay check" "module_type generic_data_string" \
  "module_exec echo through-the-relay" "module_end"
mkdir -p "$HOME_DIR/temporal"
PREFIX="$(md5_text "$AGENT_NAME")"

echo "== delivery through the relay"
start_corvelle receiver "$RECEIVER_PORT" "$WORK/in"
start_forwarder forwarder "$FORWARD_PORT" "$RECEIVER_PORT"
run_agent
[[ $(count_data "$WORK/in") -eq 1 ]] || fail "receiver holds: $(ls -A "$WORK/in")"
delivered=$(find "$WORK/in" -name "$PREFIX.*.data")
[[ -n "$delivered" ]] || fail "no data file named after the agent: $(ls -A "$WORK/in")"
grep -q "through-the-relay" "$delivered" || fail "module output missing from $delivered"
grep -q "$AGENT_NAME" "$delivered" || fail "agent name missing from $delivered"
[[ $(count_data "$HOME_DIR/temporal") -eq 0 ]] || fail "agent kept $(ls -A "$HOME_DIR/temporal")"
grep -q "forwarding to 127.0.0.1 port $RECEIVER_PORT" "$WORK/forwarder.log" || fail "forwarder log: $(cat "$WORK/forwarder.log")"
grep -q "received \"$(basename "$delivered")\"" "$WORK/receiver.log" || fail "receiver log: $(cat "$WORK/receiver.log")"

echo "== the server behind the relay is down: the file stays with the agent"
stop_peer receiver
sleep 1  # one second on: the next data file has a name of its own
run_agent
[[ $(count_data "$HOME_DIR/temporal") -eq 1 ]] || fail "expected one buffered file, have $(ls -A "$HOME_DIR/temporal")"
grep -q "connect to 127.0.0.1 port $RECEIVER_PORT" "$WORK/forwarder.log" || fail "no connect failure logged by the forwarder"

echo "== the server is back: the buffered file goes through the same relay"
start_corvelle receiver "$RECEIVER_PORT" "$WORK/in"
sleep 1
run_agent
[[ $(count_data "$WORK/in") -eq 3 ]] || fail "receiver holds: $(ls -A "$WORK/in")"
[[ $(count_data "$HOME_DIR/temporal") -eq 0 ]] || fail "buffer not drained: $(ls -A "$HOME_DIR/temporal")"
stop_peer forwarder
stop_peer receiver
echo "PASS"
