#!/usr/bin/env bash
# Resident memory of the agent in loop mode (interval 1, 50 command modules, 4 threads)
# over many cycles. After the first 10 cycles and after the last one it records the
# resident set (VmRSS), its private anonymous part (RssAnon: heap, stacks), the part
# mapped from files (RssFile: the program and its libraries), the proportional set
# size (Pss, shared pages divided among the processes that map them), the open
# descriptors and the zombie children, and prints both rows and the growth.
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
# grep -c prints 0 itself when nothing matches; nothing when the log is not there yet.
cycle_count() {
  local n
  n=$(grep -c "starting collection cycle" "$home/agent.log" 2>/dev/null)
  echo "${n:-0}"
}
status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status"; }
pss_kb() { awk '$1 == "Pss:" { print $2 }' "/proc/$pid/smaps_rollup"; }
fd_count() { find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
# shellcheck disable=SC2009  # the state of each child, which pgrep does not print
zombie_count() { ps --ppid "$pid" -o stat= | grep -c '^Z' || true; }
# One sample between two cycles: the agent sleeps then, so no module child is running.
sample() {
  local start
  start=$(cycle_count)
  while [ "$(cycle_count)" -eq "$start" ]; do sleep 0.05; done
  sleep 0.5
  echo "$(status_kb VmRSS) $(status_kb RssAnon) $(status_kb RssFile) $(pss_kb) $(fd_count) $(zombie_count)"
}
# The delivered files are not what is measured; keep the disk clean while it runs.
while [ "$(cycle_count)" -lt 10 ]; do sleep 1; rm -f "$home"/server/*.data; done
read -r e_rss e_anon e_file e_pss e_fds e_zombies < <(sample)
while [ "$(cycle_count)" -lt "$cycles" ]; do
  sleep 5
  rm -f "$home"/server/*.data
  kill -0 "$pid" 2>/dev/null || { echo "agent died"; exit 1; }
done
read -r l_rss l_anon l_file l_pss l_fds l_zombies < <(sample)
echo "cycles: $(cycle_count)"
printf '%-22s %8s %8s %8s %8s %5s %8s\n' "" "VmRSS kB" "anon kB" "file kB" "Pss kB" "fds" "zombies"
printf '%-22s %8d %8d %8d %8d %5d %8d\n' "after 10 cycles" "$e_rss" "$e_anon" "$e_file" "$e_pss" "$e_fds" "$e_zombies"
printf '%-22s %8d %8d %8d %8d %5d %8d\n' "after $cycles cycles" "$l_rss" "$l_anon" "$l_file" "$l_pss" "$l_fds" "$l_zombies"
printf '%-22s %8d %8d %8d %8d %5d %8d\n' "growth" $((l_rss - e_rss)) $((l_anon - e_anon)) $((l_file - e_file)) \
  $((l_pss - e_pss)) $((l_fds - e_fds)) $((l_zombies - e_zombies))
