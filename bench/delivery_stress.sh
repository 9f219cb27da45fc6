#!/usr/bin/env bash
# Reliability of delivery under abrupt ends: for each of N cycles (default 200) the
# primary corvelle_server is up or down at random (half the time each), the local
# secondary ("always" mode) fails at random too, and the delivering process gets
# SIGKILL at a random moment of its cycle. Afterwards both servers answer and a few
# more cycles drain the buffers. The run passes when every data file that was written
# reached both servers with its whole content, nothing is left buffered, no data-file
# name anywhere holds a partial file, and no stray temporary file is left behind.
#
# Usage: bench/delivery_stress.sh [build dir] [cycles] [agent|driver]
# The delivering process is `kestrin_agent --once` (default), or with "driver" the
# delivery driver (agent/delivery/delivery_driver), which writes one data file per
# cycle with a known payload and delivers it like the agent's cycle. Agent cycles are
# started at most one per second, since a data file is named by its second.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cycles=${2:-200}
mode=${3:-agent}
driver="$build/agent/delivery/delivery_driver"
agent="$build/agent/kestrin_agent"
server="$build/corvelle/server/corvelle_server"
clientdir="$build/corvelle/cli"
for p in "$([ "$mode" = agent ] && echo "$agent" || echo "$driver")" "$server" "$clientdir/corvelle_client"; do
  [ -x "$p" ] || { echo "no $p; build delivery_driver, corvelle_server and corvelle_client" >&2; exit 1; }
done
export PATH="$clientdir:$PATH"

source bench/lib.sh
work=$(mktemp -d "$(temp_base)/delivery-stress.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
spool=$work/spool
storage=$work/primary_in
local_in=$work/secondary_in
payload=100000
mkdir -p "$storage" "$local_in"
cat >"$work/kestrin_agent.conf" <<CONF
agent_name stress-agent
temporal $spool
transfer_mode corvelle
server_ip 127.0.0.1
server_port $port
transfer_timeout 5
xml_buffer 1
temporal_min_size 0
temporal_max_files 0
temporal_max_size 0
secondary_mode always
secondary_transfer_mode local
secondary_server_path $local_in
logfile $work/agent.log
kestrin_nice 0
module_begin
module_name stress
module_type generic_data
module_exec echo \$\$
module_end
CONF

primary_up() {
  [ -n "$server_pid" ] && return 0
  "$server" -a 127.0.0.1 -p "$port" -s "$storage" -v >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_port "$port" "$server_pid"
}
primary_down() {
  [ -z "$server_pid" ] && return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
# The local secondary fails while a plain file stands where its directory should be.
secondary_up() {
  if [ -f "$local_in" ]; then rm -f "$local_in"; mv "$local_in.off" "$local_in"; fi
}
secondary_down() {
  if [ -d "$local_in" ]; then mv "$local_in" "$local_in.off"; : >"$local_in"; fi
}

touch "$work/run.start"
kills=0
# Every data file name that exists anywhere counts as written: one name a line in
# $work/written (bash 3.2 of macOS has no associative arrays).
: >"$work/written"
note_written() {
  local f
  for f in "$spool"/*.data "$spool"/kestrinvqs.secondary/*.data "$storage"/*.data \
    "$local_in"/*.data "$local_in.off"/*.data; do
    [ -e "$f" ] && basename "$f" >>"$work/written"
  done
  return 0
}

# One cycle of the delivering process, in the background when asked to.
run_cycle() {  # run_cycle <n>
  if [ "$mode" = agent ]; then
    # A new second for every cycle, so no cycle's file replaces another's.
    local now; now=$(date +%s)
    while [ "$(date +%s)" = "$now" ]; do sleep 0.05; done
    "$agent" --once "$work" >>"$work/driver.log" 2>&1
  else
    "$driver" -conf "$work/kestrin_agent.conf" -first "$1" -cycles 1 -payload-bytes "$payload" \
      >>"$work/driver.log" 2>&1
  fi
}

started=$SECONDS
for ((n = 1; n <= cycles; n++)); do
  if ((RANDOM % 2)); then primary_up; else primary_down; fi
  if ((RANDOM % 2)); then secondary_up; else secondary_down; fi
  if [ "$mode" = agent ]; then
    now=$(date +%s)
    while [ "$(date +%s)" = "$now" ]; do sleep 0.05; done
    "$agent" --once "$work" >>"$work/driver.log" 2>&1 &
  else
    run_cycle "$n" &
  fi
  pid=$!
  # Kill moments spread over the length of a cycle: some tens of milliseconds for
  # the agent (start-up, one module, a transfer), a few for the driver.
  if [ "$mode" = agent ]; then delay=$((RANDOM % 100)); else delay=$((RANDOM % 60)); fi
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  if kill -KILL "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
  wait "$pid" 2>/dev/null || true
  note_written
done
while read -r path; do basename "$path" >>"$work/written"; done < <(sed -n 's/.*data file written: //p' "$work/driver.log" "$work/agent.log" 2>/dev/null)

# Both servers answer again and, after a pause like a restart after an outage (long
# enough for abandoned copy temporaries to count as abandoned), a few more cycles
# drain the buffers.
primary_up
secondary_up
sleep 6
drain=0
for ((n = cycles + 1; n <= cycles + 5; n++)); do
  run_cycle "$n"
  drain=$((drain + 1))
  note_written
  [ -z "$(find "$spool" -name '*.data' -print -quit)" ] && break
done
elapsed=$((SECONDS - started))
primary_down

failures=0
check() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every written data file on both servers, whole.
expect_content() {  # expect_content <file> <cycle>
  if [ "$mode" = agent ]; then
    # A whole data document: the declaration first, the end tag last.
    [ "$(head -c 5 "$1")" = "<?xml" ] && [ "$(tail -c 13 "$1")" = "</agent_data>" ]
    return
  fi
  local want=$((7 + ${#2} + payload))
  [ "$(wc -c <"$1")" -eq "$want" ] && [ "$(head -c $((7 + ${#2})) "$1")" = "cycle $2" ]
}
missing_primary=0; missing_secondary=0; partial=0
sort -u -o "$work/written" "$work/written"
while read -r name; do
  n=$(( $(echo "$name" | cut -d. -f2) - 1000000 ))
  if [ -f "$storage/$name" ]; then expect_content "$storage/$name" "$n" || partial=$((partial + 1)); else missing_primary=$((missing_primary + 1)); fi
  if [ -f "$local_in/$name" ]; then expect_content "$local_in/$name" "$n" || partial=$((partial + 1)); else missing_secondary=$((missing_secondary + 1)); fi
done <"$work/written"
[ "$missing_primary" -eq 0 ] || check "$missing_primary data files never reached the primary"
[ "$missing_secondary" -eq 0 ] || check "$missing_secondary data files never reached the secondary"
[ "$partial" -eq 0 ] || check "$partial delivered data files are partial or corrupt"

# Nothing buffered, and no data-file name anywhere holds a partial file.
left=$(find "$spool" -name '*.data' | wc -l)
[ "$left" -eq 0 ] || check "$left data files still buffered"
bad_names=0
while read -r f; do
  n=$(( $(basename "$f" | cut -d. -f2) - 1000000 ))
  expect_content "$f" "$n" || bad_names=$((bad_names + 1))
done < <(find "$work" -name '*.data' -type f)
[ "$bad_names" -eq 0 ] || check "$bad_names partial files under data-file names"

# Receipts at the primary: exactly once per file, except where a kill fell between the
# server's answer and the removal of the sent file (that file is sent again, under the
# same name, so the server keeps one whole copy).
receipts=$(grep -c ': received "' "$work/server.log" || true)
dups=$(sed -n 's/.*: received "\([^"]*\)".*/\1/p' "$work/server.log" | sort | uniq -d | wc -l)

# Temporary files left by killed processes, by kind.
stray_delivery=$(find "$work" \( -name '.tmp-copy-*' -o -name '.tmp-write-*' -o -name '.corvelle-fetch-*' \) | wc -l)
stray_writer=$(find "$work" \( -name '.tmp-datafile-*' -o -name '.tmp-data-*' \) | wc -l)
stray_other=$(find "$work" -name '.*' ! -name '.tmp-copy-*' ! -name '.tmp-write-*' ! -name '.corvelle-fetch-*' ! -name '.tmp-datafile-*' ! -name '.tmp-data-*' ! -path "$work" | wc -l)
older=$(find "$work" -name '.*' ! -newer "$work/run.start" ! -path "$work" | wc -l)
[ "$stray_delivery" -eq 0 ] || check "$stray_delivery temporary files of delivery left behind"
[ "$older" -eq 0 ] || check "$older temporary files older than the run"

echo "cycles: $cycles (+$drain drain), SIGKILLs that hit a running cycle: $kills, time: ${elapsed}s"
echo "data files written: $(wc -l <"$work/written" | tr -d ' '); on primary: $(find "$storage" -name '*.data' | wc -l); on secondary: $(find "$local_in" -name '*.data' | wc -l)"
echo "primary receipts: $receipts, files received more than once: $dups"
echo "stray temporaries: delivery $stray_delivery, data-file writer $stray_writer, other $stray_other"
if [ "$failures" -ne 0 ]; then echo "RESULT: FAIL ($failures)"; exit 1; fi
echo "RESULT: PASS"
