#!/usr/bin/env bash
# Scans a 1 GiB log file with a case-insensitive filter: the log module's scanner
# (counting, as a generic_data module does) beside grep -ci on the same file, in
# the same run. Prints the best wall time of each and their ratio.
# Usage: bench/logscan.sh [bench build dir] [pattern]
# The build dir must be configured with -DKESTRIN_BENCH=ON. LOGSCAN_BASELINE may
# name a saved logscan_bench binary of an older version to time in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
pattern=${2:-error}
bin="$build/bench/logscan_bench"
cmake --build "$build" --target logscan_bench >/dev/null
[ -x "$bin" ] || { echo "build $bin first (-DKESTRIN_BENCH=ON)"; exit 1; }

work=$(mktemp -d /tmp/kestrin-logscan-XXXXXX)
trap 'rm -rf "$work"' EXIT
log="$work/big.log"

# About 1 MiB of varied syslog-style lines (1 in 50 with an error), repeated to 1 GiB.
awk 'BEGIN {
  srand(7);
  split("kernel[0] syslogd[117] sshd[6001] backupd[377] mds_stores[244] WindowServer[160] configd[55]", procs, " ");
  total = 0; i = 0;
  while (total < 1048576) {
    i++;
    p = procs[1 + int(rand() * 7)];
    if (i % 50 == 0) msg = "ERROR: db timeout while writing snapshot " i;
    else if (i % 7 == 0) msg = "network changed: v4(en0!:192.168.1." (i % 255) ") DNS! Proxy! SMB";
    else msg = "operation completed (pid: " int(rand() * 60000) " sel: " (i % 13) " ret: e00002f0) in " int(rand() * 900) " ms";
    line = sprintf("Dec 19 06:%02d:%02d mbp %s: %s", int(i / 60) % 60, i % 60, p, msg);
    print line; total += length(line) + 1;
  }
}' > "$work/block.log"
: > "$log"
for _ in $(seq 1 1024); do cat "$work/block.log"; done >> "$log"
size=$(stat -c %s "$log")
cat "$log" > /dev/null  # into the page cache for both

best() {  # best of 3 wall times in ms of a command
  local best_ms="" t0 t1 ms
  for _ in 1 2 3; do
    t0=$(date +%s%N); "$@" > "$work/out"; t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best_ms" ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  echo "$best_ms"
}

grep_c_ms=$(LC_ALL=C best grep -ciE "$pattern" "$log"); grep_c_count=$(cat "$work/out")
grep_u_ms=$(LC_ALL=C.UTF-8 best grep -ciE "$pattern" "$log")
rss=""
if [ -x /usr/bin/time ]; then
  LOGSCAN_FILE="$log" LOGSCAN_PATTERN="$pattern" /usr/bin/time -f %M -o "$work/rss" \
    "$bin" --benchmark_format=json > "$work/bench.json"
  rss=$(cat "$work/rss")
else
  LOGSCAN_FILE="$log" LOGSCAN_PATTERN="$pattern" "$bin" --benchmark_format=json > "$work/bench.json"
fi
scanner_ms() {  # mean wall time in ms of the benchmark in a JSON report
  python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; print(round(b["real_time"]))' "$1"
}
base_ms=""
if [ -n "${LOGSCAN_BASELINE:-}" ]; then
  LOGSCAN_FILE="$log" LOGSCAN_PATTERN="$pattern" "$LOGSCAN_BASELINE" --benchmark_format=json > "$work/base.json"
  base_ms=$(scanner_ms "$work/base.json")
fi
ours_ms=$(scanner_ms "$work/bench.json")
ours_count=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["label"].split()[-1])' "$work/bench.json")

echo "file: $size bytes, pattern (?i)$pattern, matching lines: scanner $ours_count, grep $grep_c_count"
echo "log module scanner: ${ours_ms} ms (mean of 3)${rss:+, max RSS ${rss} KiB}"
if [ -n "$base_ms" ]; then echo "baseline scanner ($LOGSCAN_BASELINE): ${base_ms} ms (mean of 3)"; fi
echo "grep -ci, LC_ALL=C: ${grep_c_ms} ms (best of 3)"
echo "grep -ci, LC_ALL=C.UTF-8: ${grep_u_ms} ms (best of 3)"
awk -v a="$ours_ms" -v b="$grep_c_ms" -v c="$grep_u_ms" 'BEGIN { printf "ratio scanner/grep: %.2f (C), %.2f (C.UTF-8)\n", a / b, a / c }'
