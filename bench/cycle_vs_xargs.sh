#!/usr/bin/env bash
# One agent cycle of 200 trivial command modules on 8 worker threads, beside the same
# 200 `sh -c 'echo 1'` commands run 8 at a time by xargs -P 8, in the same run.
# Prints both wall times (best of N runs each) and their ratio.
# Usage: bench/cycle_vs_xargs.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
agent="$build/agent/kestrin_agent"
[ -x "$agent" ] || { echo "build $agent first"; exit 1; }

home=$(mktemp -d /tmp/kestrin-bench-XXXXXX)
trap 'rm -rf "$home"' EXIT
{
  echo "agent_name bench"
  echo "temporal $home/temporal"
  echo "logfile $home/agent.log"
  echo "agent_threads 8"
  echo "kestrin_nice 0"
  echo "transfer_mode local"
  echo "server_path $home/server"
  for i in $(seq 1 200); do
    printf 'module_begin\nmodule_name m%d\nmodule_type generic_data\nmodule_exec echo 1\nmodule_end\n' "$i"
  done
} > "$home/kestrin_agent.conf"

now_ns() { date +%s%N; }
best_agent=""
best_xargs=""
for _ in $(seq 1 "$runs"); do
  t0=$(now_ns)
  "$agent" --once "$home" >/dev/null 2>&1
  t1=$(now_ns)
  seq 1 200 | xargs -P 8 -I{} sh -c 'echo 1' >/dev/null
  t2=$(now_ns)
  a=$(( (t1 - t0) / 1000 )); x=$(( (t2 - t1) / 1000 ))
  if [ -z "$best_agent" ] || [ "$a" -lt "$best_agent" ]; then best_agent=$a; fi
  if [ -z "$best_xargs" ] || [ "$x" -lt "$best_xargs" ]; then best_xargs=$x; fi
done
last=$(find "$home" -name "*.data" | sort | tail -n 1)
echo "modules in the last data file: $(grep -c "<module>" "$last")"
echo "agent cycle (200 modules, 8 threads): ${best_agent} us (best of $runs, whole process)"
echo "xargs -P 8 (200 sh -c):              ${best_xargs} us (best of $runs)"
awk -v a="$best_agent" -v x="$best_xargs" 'BEGIN { printf "ratio agent/xargs: %.2f\n", a / x }'
