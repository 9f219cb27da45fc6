#!/usr/bin/env bash
# The agent as launchd runs it: PATH=/usr/bin:/bin, which holds none of the package's
# programs. It finds corvelle_client beside its own executable and delivers; without
# the client beside it, the transfer fails and the file stays buffered.
source "$(dirname "$0")/delivery_lib.sh"

AGENT="$BUILD/agent/kestrin_agent"
[[ -x "$AGENT" ]] || fail "missing built program $AGENT"

BIN=$WORK/bin
mkdir -p "$BIN"
cp "$AGENT" "$BIN/kestrin_agent"

HOME_DIR=$WORK/agent
PORT=$(free_port)
write_conf "$HOME_DIR/kestrin_agent.conf" \
  "agent_name e2e-own-programs" "temporal $HOME_DIR/temporal" "logfile $HOME_DIR/agent.log" \
  "kestrin_nice 0" "transfer_mode corvelle" "server_ip 127.0.0.1" "server_port $PORT" \
  "transfer_timeout 10" "xml_buffer 1" "temporal_min_size 0" \
  "module_begin" "module_name Beside" "module_type generic_data_string" "module_exec echo found" "module_end"
start_corvelle receiver "$PORT" "$WORK/in"

run_as_service() {
  run_limited 60 env PATH=/usr/bin:/bin "$BIN/kestrin_agent" --once "$HOME_DIR" >>"$WORK/agent.out" 2>&1 ||
    fail "agent --once failed: $(tail -5 "$WORK/agent.out")"
}

echo "== no corvelle_client beside the agent nor on PATH: the file stays buffered"
run_as_service
[[ $(count_data "$HOME_DIR/temporal") -eq 1 ]] || fail "expected one buffered file: $(ls -A "$HOME_DIR/temporal")"
grep -q "primary corvelle transfer failed" "$HOME_DIR/agent.log" || fail "no failure logged: $(tail -5 "$HOME_DIR/agent.log")"

echo "== corvelle_client beside the agent: the new file and the buffered one are delivered"
cp "$CLIENT_DIR/corvelle_client" "$BIN/corvelle_client"
sleep 1  # one second on: the next data file has a name of its own
run_as_service
[[ $(count_data "$WORK/in") -eq 2 ]] || fail "receiver holds: $(ls -A "$WORK/in"); $(tail -5 "$HOME_DIR/agent.log")"
[[ $(count_data "$HOME_DIR/temporal") -eq 0 ]] || fail "buffer not drained: $(ls -A "$HOME_DIR/temporal")"
stop_peer receiver
echo "PASS"
