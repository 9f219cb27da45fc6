#!/usr/bin/env bash
# One daemon cycle with 100 broker agents (four command modules each, local delivery),
# beside the time of one broker cycle alone, in the same run:
#   - parallel (broker_max_parallel 8): the daemon's cycle against one broker cycle
#     x 100 / 8 (the goal is at most 1.2), and the daemon's peak resident memory;
#   - sequential (broker_max_parallel 0): the daemon's cycle against one broker cycle x 100.
# After every daemon cycle it checks that each of the 101 data files (the daemon's and
# the brokers') reached the server exactly once: one file per agent name in the server
# directory, each named in exactly one delivery line of all the logs.
# Usage: bench/brokers.sh [build dir] [runs] [brokers] [parallel]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
runs=${2:-3}
brokers=${3:-100}
parallel=${4:-8}
agent="$PWD/$build/agent/kestrin_agent"
[ -x "$agent" ] || { echo "build $agent first"; exit 1; }

with_scratch
home=$work/home
server=$work/server
mkdir -p "$home" "$server"
write_config() {
  {
    echo "agent_name daemon"
    echo "temporal $work/temporal"
    echo "logfile $home/log/kestrin_agent.log"
    echo "kestrin_nice 0"
    echo "transfer_mode local"
    echo "server_path $server"
    echo "broker_max_parallel $1"
    for i in $(seq -f '%03g' 1 "$brokers"); do echo "broker_agent b$i"; done
    printf 'module_begin\nmodule_name %s\nmodule_type generic_data_string\nmodule_exec %s\nmodule_end\n' \
      echo "echo 1" uname "uname -s" date "date +%s" wait "sleep 0.1; echo done"
  } >"$home/kestrin_agent.conf"
}

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# daemon_cycle: one --once cycle of the daemon; sets cycle_us and cycle_peak_kb (VmHWM).
daemon_cycle() {
  rm -f "$server"/*.data "$home"/log/*.log
  local t0 t1 pid hwm
  cycle_peak_kb=0
  t0=$(now_ns)
  "$agent" --once "$home" >/dev/null 2>&1 &
  pid=$!
  # VmHWM only grows: the last value read before the process ends is its peak.
  while hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$hwm" ]; do
    cycle_peak_kb=$hwm
    sleep 0.01
  done
  wait "$pid"
  t1=$(now_ns)
  cycle_us=$(( (t1 - t0) / 1000 ))
  check_delivered_once
}

check_delivered_once() {
  local names=("daemon") name hash file
  for i in $(seq -f '%03g' 1 "$brokers"); do names+=("b$i"); done
  [ "$(find "$server" -name '*.data' | wc -l)" -eq $((brokers + 1)) ] ||
    { echo "expected $((brokers + 1)) data files, found $(find "$server" -name '*.data' | wc -l)" >&2; exit 1; }
  for name in "${names[@]}"; do
    hash=$(printf '%s' "$name" | md5sum | cut -d' ' -f1)
    file=$(find "$server" -name "$hash.*.data")
    [ "$(echo "$file" | grep -c .)" -eq 1 ] || { echo "$name: data files: $file" >&2; exit 1; }
    [ "$(cat "$home"/log/*.log | grep -c "primary transfer ok (local): $file$")" -eq 1 ] ||
      { echo "$name: $file not delivered exactly once" >&2; exit 1; }
  done
  [ -z "$(find "$work/temporal" -name '*.data')" ] || { echo "data files left in temporal" >&2; exit 1; }
}

# One broker cycle alone, as the daemon's child runs it (its files exist after the first cycle).
write_config "$parallel"
daemon_cycle
one=$(for _ in $(seq 1 $((runs * 2 + 1))); do
  t0=$(now_ns); "$agent" --broker b001 --cycle 1 "$home" >/dev/null 2>&1; t1=$(now_ns)
  echo $(( (t1 - t0) / 1000 ))
done | median)

# measure_daemon: the median cycle time and the highest peak of $runs daemon cycles.
measure_daemon() {
  local times=() peaks=()
  for _ in $(seq 1 "$runs"); do
    daemon_cycle
    times+=("$cycle_us"); peaks+=("$cycle_peak_kb")
  done
  daemon_us=$(printf '%s\n' "${times[@]}" | median)
  daemon_peak_kb=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
}
measure_daemon
par=$daemon_us peak=$daemon_peak_kb
write_config 0
measure_daemon
sequential=$daemon_us seq_peak=$daemon_peak_kb

echo "brokers: $brokers, four command modules each (one sleeps 0.1 s), local delivery; medians of $runs runs"
echo "every cycle: $((brokers + 1)) data files, each delivered exactly once"
echo "one broker cycle alone (--broker):              ${one} us"
awk -v o="$one" -v p="$par" -v n="$brokers" -v k="$parallel" -v m="$peak" 'BEGIN {
  ideal = o * n / k
  printf "daemon cycle, broker_max_parallel %d:          %d us  (one broker x %d / %d = %d us, ratio %.2f)\n", k, p, n, k, ideal, p / ideal
  printf "daemon peak resident memory, parallel:        %d kB\n", m }'
awk -v o="$one" -v s="$sequential" -v n="$brokers" -v m="$seq_peak" 'BEGIN {
  printf "daemon cycle, sequential (broker_max_parallel 0): %d us  (one broker x %d = %d us, ratio %.2f)\n", s, n, o * n, s / (o * n)
  printf "daemon peak resident memory, sequential:      %d kB\n", m }'
