#!/usr/bin/env bash
# Start-up cost of corvelle_client, the program the agent starts for every transfer:
# "corvelle_client -h" and a plain send of a 1 KiB file to corvelle_server on
# loopback, each beside /bin/true. The commands run in turn, round after round, and
# the figures are medians over the rounds (wall time, and the ratio to /bin/true of
# the same round). Also prints what the dynamic loader has to do for each program.
# The receiver stores into /dev/shm when it exists, so its fsync is not what is timed.
# Usage: bench/client_startup.sh [build dir] [rounds, default 500]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-500}
source bench/corvelle_lib.sh
base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
with_scratch "$base"

"${CXX:-c++}" -O2 -std=c++17 -o "$work/spawn_timer" bench/spawn_timer.cpp

mkdir -p "$work/store"
head -c 1024 /dev/urandom >"$work/small.bin"
start_server "$work/store"

# What the dynamic loader does before main: shared objects loaded, symbol relocations
# (each a lookup) and relative ones, as the loader itself counts them.
loader_stats() {
  LD_DEBUG=statistics "$@" 2>&1 >/dev/null | awk -F': *' '
    /number of relocations:/ { s = $NF } /number of relative relocations:/ { r = $NF }
    END { printf "%d symbol relocations, %d relative", s, r }'
}
for program in "$client" "$server"; do
  needed=$(readelf -d "$program" 2>/dev/null | grep -c '(NEEDED)' || true)
  printf '%-40s %9d bytes, %d shared libraries, %s\n' "$program" "$(stat -c %s "$program")" "$needed" \
    "$(loader_stats "$program" -h)"
done
echo
"$work/spawn_timer" "$rounds" /bin/true -- "$client" -h -- "$client" -p "$port" "$work/small.bin"
