#!/usr/bin/env bash
# Resident memory of the agent in loop mode (interval 1, 50 modules) over many cycles.
# Prints the RSS after the first cycles and after the last one, and the growth.
# Usage: bench/agent_rss.sh [build dir] [cycles]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cycles=${2:-1000}
agent="$build/agent/kestrin_agent"
[ -x "$agent" ] || { echo "build $agent first"; exit 1; }

home=$(mktemp -d /tmp/kestrin-rss-XXXXXX)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$home"' EXIT
{
  echo "agent_name rss"
  echo "temporal $home/temporal"
  echo "logfile $home/agent.log"
  echo "interval 1"
  echo "agent_threads 4"
  echo "kestrin_nice 0"
  echo "transfer_mode local"
  echo "server_path $home/server"
  for i in $(seq 1 50); do
    printf 'module_begin\nmodule_name m%d\nmodule_type generic_data\nmodule_exec echo %d\nmodule_end\n' "$i" "$i"
  done
} > "$home/kestrin_agent.conf"

"$agent" "$home" >/dev/null 2>&1 &
pid=$!
cycle_count() { grep -c "starting collection cycle" "$home/agent.log" 2>/dev/null || echo 0; }
rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$pid/status"; }
# The delivered files are not what is measured; keep the disk clean while it runs.
while [ "$(cycle_count)" -lt 10 ]; do sleep 1; rm -f "$home"/server/*.data; done
early=$(rss_kb)
while [ "$(cycle_count)" -lt "$cycles" ]; do
  sleep 5
  rm -f "$home"/server/*.data
  kill -0 "$pid" 2>/dev/null || { echo "agent died"; exit 1; }
done
late=$(rss_kb)
echo "cycles: $(cycle_count)"
echo "RSS after 10 cycles: ${early} kB"
echo "RSS after ${cycles} cycles: ${late} kB"
echo "growth: $(( late - early )) kB"
