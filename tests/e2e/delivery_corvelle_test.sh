#!/usr/bin/env bash
# Delivery against real corvelle_server peers on loopback: a primary outage with the
# buffer drained afterwards, the buffer limits, and the secondary modes.
source "$(dirname "$0")/delivery_lib.sh"

base_conf() {  # base_conf <dir> <agent> <primary port> <extra lines...>
  local dir=$1 agent=$2 port=$3
  shift 3
  write_conf "$dir/kestrin_agent.conf" \
    "agent_name $agent" "temporal $dir/spool" "transfer_mode corvelle" \
    "server_ip 127.0.0.1" "server_port $port" "transfer_timeout 5" \
    "xml_buffer 1" "temporal_min_size 0" "$@"
}

# expect_sequence <server> <agent> <cycles...>: the server received exactly these, in order.
expect_sequence() {
  local server=$1 agent=$2
  shift 2
  local want="" c
  for c in "$@"; do want+="$(data_name "$agent" "$c")"$'\n'; done
  local got
  got="$(received "$server")"$'\n'
  [[ "$got" == "$want" ]] || fail "$server received:\n$got\nwanted:\n$want"
}

echo "== outage of the primary: buffered files arrive once, oldest first"
D=$WORK/outage
P1=$(free_port)
base_conf "$D" outage "$P1"
start_corvelle outage_primary "$P1" "$D/in"
run_driver "$D/kestrin_agent.conf" 1 2
stop_peer outage_primary
run_driver "$D/kestrin_agent.conf" 3 4
[[ $(count_data "$D/spool") -eq 4 ]] || fail "expected 4 buffered files, have $(ls "$D/spool")"
start_corvelle outage_primary "$P1" "$D/in"
run_driver "$D/kestrin_agent.conf" 7 1
expect_sequence outage_primary outage 1 2 7 3 4 5 6
[[ $(count_data "$D/spool") -eq 0 ]] || fail "buffer not drained: $(ls "$D/spool")"
[[ $(count_data "$D/in") -eq 7 ]] || fail "storage holds $(ls "$D/in")"
for c in 1 2 3 4 5 6 7; do
  [[ "$(head -1 "$D/in/$(data_name outage "$c")")" == "cycle $c" ]] || fail "content of cycle $c"
done
grep -q "resend summary: sent 4 buffered data file(s)" "$WORK/driver.log" || fail "no resend summary"
stop_peer outage_primary

echo "== temporal_max_files and temporal_max_size"
D=$WORK/limits
DOWN=$(free_port)  # nothing listens there
base_conf "$D" limits "$DOWN" "temporal_max_files 3"
run_driver "$D/kestrin_agent.conf" 1 6
[[ $(count_data "$D/spool") -eq 3 ]] || fail "max_files 3 kept $(ls "$D/spool")"
for c in 1 2 3; do [[ -f "$D/spool/$(data_name limits "$c")" ]] || fail "oldest files not kept"; done
grep -q "primary send failed and buffer policy rejected; discarding file" "$WORK/driver.log" ||
  fail "no discarding warning"

D=$WORK/size
base_conf "$D" size "$DOWN" "temporal_max_size 1"
run_limited 60 "$DRIVER" -conf "$D/kestrin_agent.conf" -cycles 4 -payload-bytes 400000 >>"$WORK/driver.log" 2>&1
[[ $(count_data "$D/spool") -eq 2 ]] || fail "max_size 1 MiB kept $(ls -l "$D/spool")"

echo "== always: the secondary gets every file, buffered while it is down"
D=$WORK/always
P1=$(free_port)
P2=$(free_port)
base_conf "$D" always "$P1" "secondary_mode always" "secondary_server_ip 127.0.0.1" \
  "secondary_server_port $P2" "secondary_transfer_mode corvelle" "secondary_transfer_timeout 5"
start_corvelle always_primary "$P1" "$D/in1"
run_driver "$D/kestrin_agent.conf" 1 2
[[ $(count_data "$D/spool/kestrinvqs.secondary") -eq 2 ]] || fail "secondary copies missing"
start_corvelle always_secondary "$P2" "$D/in2"
run_driver "$D/kestrin_agent.conf" 3 1
expect_sequence always_primary always 1 2 3
expect_sequence always_secondary always 3 1 2
[[ $(count_data "$D/spool/kestrinvqs.secondary") -eq 0 ]] || fail "secondary buffer not drained"
[[ $(count_data "$D/spool") -eq 0 ]] || fail "primary buffer not empty"
stop_peer always_primary
stop_peer always_secondary

for mode in on_error ha_fallback; do
  echo "== $mode: a failing primary falls back to the secondary, nothing is buffered"
  D=$WORK/$mode
  DOWN=$(free_port)
  P2=$(free_port)
  base_conf "$D" "$mode" "$DOWN" "secondary_mode $mode" "secondary_server_ip 127.0.0.1" \
    "secondary_server_port $P2" "secondary_transfer_mode corvelle"
  start_corvelle "${mode}_secondary" "$P2" "$D/in2"
  run_driver "$D/kestrin_agent.conf" 1 2
  expect_sequence "${mode}_secondary" "$mode" 1 2
  [[ $(count_data "$D/spool") -eq 0 ]] || fail "$mode buffered $(ls "$D/spool")"
  [[ ! -d "$D/spool/kestrinvqs.secondary" ]] || fail "$mode made a secondary buffer"
  stop_peer "${mode}_secondary"
done

echo "PASS"
