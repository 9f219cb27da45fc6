#!/usr/bin/env bash
# The companion programs of the built agent, with small fakes on PATH: a
# kestrin_rmm_agent that notes its calls, a pgrep that knows only that fake (other test
# runs on the machine have their own), and a corvelle_server wrapper that notes its
# arguments and runs the real receiver as the proxy.
source "$(dirname "$0")/delivery_lib.sh"

AGENT="$BUILD/agent/kestrin_agent"
[[ -x "$AGENT" ]] || fail "missing built program $AGENT"

BIN=$WORK/bin
mkdir -p "$BIN"
cat >"$BIN/kestrin_rmm_agent" <<EOF
#!/bin/sh
echo "\$*" >> "$WORK/rmm.calls"
case "\$1" in
  -c) echo \$\$ > "$WORK/rmm.pid"; exec sleep 170 ;;
  -k) # An agent started a moment ago may not have noted its pid yet.
      i=0; while [ ! -s "$WORK/rmm.pid" ] && [ \$i -lt 100 ]; do sleep 0.05; i=\$((i + 1)); done
      kill "\$(cat "$WORK/rmm.pid")" && rm -f "$WORK/rmm.pid" ;;
esac
EOF
cat >"$BIN/pgrep" <<EOF
#!/bin/sh
echo "\$*" >> "$WORK/pgrep.calls"
pid=\$(cat "$WORK/rmm.pid" 2>/dev/null) || exit 1
kill -0 "\$pid" 2>/dev/null || exit 1
echo "\$pid"
EOF
cat >"$BIN/corvelle_server" <<EOF
#!/bin/sh
echo "\$*" > "$WORK/proxy.args"
echo \$\$ > "$WORK/proxy.pid"
# Ended after 170 s should the test not stop it (the watchdog ends with the server).
(
  ticks=0
  while kill -0 \$\$ 2>/dev/null; do
    [ \$ticks -ge 1700 ] && kill -9 \$\$
    sleep 0.1
    ticks=\$((ticks + 1))
  done
) </dev/null >/dev/null 2>&1 &
exec "$SERVER" "\$@" -v >> "$WORK/proxy.log" 2>&1
EOF
chmod +x "$BIN"/*
export PATH="$BIN:$PATH"

# Processes this test started through the agent, by the pids they noted.
cleanup_companions() {
  local f
  for f in "$WORK/rmm.pid" "$WORK/proxy.pid"; do
    [[ -f "$f" ]] && kill "$(cat "$f")" 2>/dev/null || true
  done
  cleanup
}
trap cleanup_companions EXIT

# wait_log <file> <text> [count]: until the file holds <count> lines with <text> (10 s).
wait_log() {
  local i
  for ((i = 0; i < 200; i++)); do
    [[ $(grep -cF -- "$2" "$1" 2>/dev/null) -ge ${3:-1} ]] && return 0
    sleep 0.05
  done
  fail "no \"$2\" (x${3:-1}) in $1: $(tail -5 "$1")"
}

gone() {  # gone <pid>: the process has ended (5 s at most)
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

RECEIVER_PORT=$(free_port)
PROXY_PORT=$(free_port)
start_corvelle receiver "$RECEIVER_PORT" "$WORK/in"

echo "== --once: both started, the remote-management agent stopped with -k at the end"
HOME1=$WORK/once
write_conf "$HOME1/kestrin_agent.conf" \
  "agent_name e2e-companions" "temporal $HOME1/temporal" "logfile $HOME1/agent.log" "kestrin_nice 0" \
  "server_ip 127.0.0.1" "server_port $RECEIVER_PORT" "rmm_enabled 1" "proxy_mode 1" \
  "proxy_address 127.0.0.1" "proxy_port $PROXY_PORT" "proxy_max_connection 3" "proxy_timeout 5"
run_limited 60 "$AGENT" --once "$HOME1" >"$HOME1/agent.out" 2>&1 || fail "agent --once failed: $(cat "$HOME1/agent.out")"
grep -qF "rmm_enabled=1: started kestrin_rmm_agent -c \"$HOME1/kestrin_agent.conf\"" "$HOME1/agent.log" || fail "rmm not started"
grep -qF "rmm_enabled=1: stopped kestrin_rmm_agent (-k)" "$HOME1/agent.log" || fail "rmm not stopped"
[[ "$(sort "$WORK/rmm.calls")" == "$(printf -- '-c %s\n-k' "$HOME1/kestrin_agent.conf")" ]] || fail "rmm calls: $(cat "$WORK/rmm.calls")"
[[ ! -s "$WORK/rmm.pid" ]] || fail "the remote-management agent still runs"
grep -qxF -- "-f (^|/)kestrin_rmm_agent( |\$)" "$WORK/pgrep.calls" || fail "pgrep calls: $(cat "$WORK/pgrep.calls")"
grep -qF "proxy_mode=1: started corvelle_server -a 127.0.0.1 -p $PROXY_PORT -b 127.0.0.1 -g $RECEIVER_PORT" \
  "$HOME1/agent.log" || fail "proxy not started: $(cat "$HOME1/agent.log")"
[[ "$(cat "$WORK/proxy.args")" == "-a 127.0.0.1 -p $PROXY_PORT -b 127.0.0.1 -g $RECEIVER_PORT -c 3 -t 5" ]] ||
  fail "proxy arguments: $(cat "$WORK/proxy.args")"

echo "== the proxy outlives the run and relays to the agent's server"
proxy_pid=$(cat "$WORK/proxy.pid")
wait_port "$PROXY_PORT" "$proxy_pid" || fail "the proxy does not listen: $(cat "$WORK/proxy.log")"
echo "through the proxy" >"$WORK/relayed.txt"
(cd "$WORK" && run_limited 30 "$CLIENT_DIR/corvelle_client" -a 127.0.0.1 -p "$PROXY_PORT" relayed.txt) >/dev/null 2>&1 ||
  fail "send through the proxy failed"
cmp -s "$WORK/relayed.txt" "$WORK/in/relayed.txt" || fail "the relayed file did not reach the server"
kill "$proxy_pid"
gone "$proxy_pid" || fail "the proxy did not stop"
rm -f "$WORK/proxy.pid" "$WORK/proxy.args" "$WORK/rmm.calls"

echo "== loop: one already running is adopted, a killed one restarted, -k on SIGTERM"
"$BIN/kestrin_rmm_agent" -c elsewhere.conf &
adopted=$!
HOME2=$WORK/loop
write_conf "$HOME2/kestrin_agent.conf" \
  "agent_name e2e-companions-loop" "temporal $HOME2/temporal" "logfile $HOME2/agent.log" "kestrin_nice 0" \
  "server_ip LocalHost" "server_port $RECEIVER_PORT" "transfer_timeout 5" "interval 1" "rmm_enabled 1" \
  "proxy_mode 1" "proxy_port $PROXY_PORT"
for ((i = 0; i < 100; i++)); do [[ -s "$WORK/rmm.pid" ]] && break; sleep 0.05; done
# The signal goes to the agent alone, as launchd sends it (a signal to the whole group
# would also reach the -k request while it is being started).
"$AGENT" "$HOME2" >"$HOME2/agent.out" 2>&1 &
agent_pid=$!
kill_after 60 "$agent_pid"
wait_log "$HOME2/agent.log" "rmm_enabled=1: kestrin_rmm_agent already running"
kill "$adopted"
wait "$adopted" 2>/dev/null || true
wait_log "$HOME2/agent.log" "warning: rmm_enabled=1 and tracked RMM process is not running; attempting restart"
wait_log "$HOME2/agent.log" "rmm_enabled=1: started kestrin_rmm_agent -c \"$HOME2/kestrin_agent.conf\""
for ((i = 0; i < 100; i++)); do
  restarted=$(cat "$WORK/rmm.pid" 2>/dev/null || true)
  [[ -n "$restarted" && "$restarted" != "$adopted" ]] && break
  sleep 0.05
done
[[ -n "$restarted" && "$restarted" != "$adopted" ]] || fail "no new remote-management agent"
# The localhost warning comes at start-up and again before every cycle.
wait_log "$HOME2/agent.log" "warning: proxy_mode=1 but server_ip is localhost; skipping proxy launch" 3
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
[[ $status -eq 0 ]] || fail "the agent ended with status $status on SIGTERM"
grep -qF "rmm_enabled=1: stopped kestrin_rmm_agent (-k)" "$HOME2/agent.log" || fail "no -k on SIGTERM"
gone "$restarted" || fail "the restarted remote-management agent still runs"
[[ ! -e "$WORK/proxy.args" ]] || fail "a proxy was started for a localhost server"

stop_peer receiver
echo "PASS"
