#!/usr/bin/env bash
# Throughput and memory of corvelle_client on loopback: a 1 GiB send and receive
# against corvelle_server, beside a plain socat copy of the same file, and the
# start-up time of "corvelle_client -h" beside /bin/true.
# Usage: bench/corvelle_throughput.sh [build dir] [size in MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
source bench/corvelle_lib.sh
with_scratch

report() {  # label seconds rss
  awk -v l="$1" -v s="$2" -v r="$3" -v m="$mib" \
    'BEGIN { printf "%-28s %8.2f s  %9.1f MiB/s  peak RSS %8.1f MiB\n", l, s, (s > 0 ? m / s : 0), r / 1024 }'
}

mkdir -p "$work/store" "$work/recv"
echo "making a ${mib} MiB file of random bytes"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/payload.bin"

start_server "$work/store" -m $((8 << 30))

read -r send_s send_rss < <(measure "$client" -t 10 -p "$port" "$work/payload.bin")
cmp -s "$work/payload.bin" "$work/store/payload.bin" || { echo "sent file differs" >&2; exit 1; }
read -r recv_s recv_rss < <(cd "$work/recv" && measure "$OLDPWD/$client" -t 10 -g -p "$port" payload.bin)
cmp -s "$work/payload.bin" "$work/recv/payload.bin" || { echo "received file differs" >&2; exit 1; }
rm -f "$work/recv/payload.bin" "$work/store/payload.bin"

sport=$(free_port)
socat -u "TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr" "CREATE:$work/socat.out" &
pids+=($!)
sleep 0.3  # a probe connection would be taken as the copy itself
read -r socat_s socat_rss < <(measure socat -u "FILE:$work/payload.bin" "TCP:127.0.0.1:$sport")
wait "${pids[-1]}" 2>/dev/null || true

echo
report "corvelle_client send" "$send_s" "$send_rss"
report "corvelle_client receive" "$recv_s" "$recv_rss"
report "socat copy" "$socat_s" "$socat_rss"
awk -v a="$send_s" -v b="$recv_s" -v s="$socat_s" \
  'BEGIN { if (a > 0 && b > 0) printf "share of socat throughput: send %.0f %%, receive %.0f %%\n", 100 * s / a, 100 * s / b }'
awk -v r1="$send_rss" -v r2="$recv_rss" -v m="$mib" \
  'BEGIN { printf "memory bound (1.1 x file + 16 MiB): %.0f MiB; used %.1f / %.1f MiB\n", 1.1 * m + 16, r1 / 1024, r2 / 1024 }'

runs=200
start=$(date +%s.%N)
for _ in $(seq $runs); do "$client" -h >/dev/null; done
mid=$(date +%s.%N)
for _ in $(seq $runs); do /bin/true; done
end=$(date +%s.%N)
awk -v a="$start" -v b="$mid" -v c="$end" -v n="$runs" \
  'BEGIN { printf "start-up: corvelle_client -h %.2f ms, /bin/true %.2f ms (mean of %d)\n", (b - a) * 1000 / n, (c - b) * 1000 / n, n }'
