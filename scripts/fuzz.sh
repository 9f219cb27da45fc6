#!/usr/bin/env bash
# Runs every fuzz target in a folder on a copy of its seed corpus for a fixed time.
# Usage: fuzz.sh <fuzzer dir> [seconds per target]
# The configuration parser gets 60 seconds by default, every other target 15.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "$1" 2>/dev/null && pwd || echo "$1")
override=${2:-}
[ -d "$dir" ] || { echo "no fuzz targets built"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for bin in "$dir"/*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seconds=15
  [ "$name" = "config_parse_fuzz" ] && seconds=60
  [ -n "$override" ] && seconds=$override
  mkdir -p "$work/$name"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/$name/"
  (cd "$work" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=0 "$work/$name" >"$work/$name.log" 2>&1) &
  pids+=($!)
  names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -c . "$work/${names[$i]}.log" || true) log lines)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "$work/${names[$i]}.log"; failed=1
  fi
done
exit $failed
