#!/usr/bin/env bash
# Throughput of corvelle_server's forward mode on loopback, beside direct transfers in
# the same run: a corvelle_client send and receive of one file (1 GiB by default)
# straight to a receiver and through a forwarding corvelle_server in front of it, and
# the same bytes as a raw stream (socat to socat) straight and through the relay. Each
# figure is the best of three runs. Also the peak resident memory of the forwarders:
# the relay holds two small buffers per connection, never a file.
# Usage: bench/corvelle_forwarding.sh [build dir] [size in MiB, default 1024] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
runs=${3:-3}
source bench/corvelle_lib.sh
command -v socat >/dev/null || { echo "socat is needed (scripts/bootstrap.sh installs it)" >&2; exit 1; }
with_scratch
# timed <command...>: runs it, output discarded; prints the seconds it took.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
# best <measurement...>: runs a command that prints seconds $runs times; prints the least.
best() {
  for _ in $(seq "$runs"); do "$@"; done | sort -g | head -1
}
# forwarder <name> <port> <server port>: a relay under /usr/bin/time, for its peak memory.
forwarder() {
  /usr/bin/time -v -o "$work/$1.time" "$server" -a 127.0.0.1 -p "$2" -b 127.0.0.1 -g "$3" -c 4 -v \
    2>"$work/$1.log" &
  pids+=($!)
}
# stop_forwarder <name>: SIGTERM to the server under time(1), so that time writes its report.
stop_forwarder() {
  local time_pid=$1
  kill "$(pgrep -P "$time_pid")" 2>/dev/null || true
  wait "$time_pid" 2>/dev/null || true
}
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$work/$1.time"; }
row() {  # label direct-seconds relayed-seconds
  awk -v l="$1" -v d="$2" -v r="$3" -v m="$mib" 'BEGIN {
    printf "%-26s direct %7.2f s %8.1f MiB/s   relayed %7.2f s %8.1f MiB/s   relayed/direct %5.1f %%\n",
      l, d, m / d, r, m / r, 100 * d / r }'
}

mkdir -p "$work/store" "$work/recv"
echo "making a ${mib} MiB file of random bytes"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/payload.bin"
bytes=$((mib * 1024 * 1024))

rport=$(free_port)
"$server" -a 127.0.0.1 -p "$rport" -s "$work/store" -m $((8 << 30)) -q &
pids+=($!)
wait_port "$rport"
fport=$(free_port)
forwarder corvelle "$fport" "$rport"
corvelle_forwarder=${pids[-1]}
wait_port "$fport"

echo "corvelle_client send and receive, straight and through the relay"
send_direct=$(best timed "$client" -t 10 -p "$rport" "$work/payload.bin")
send_relayed=$(best timed "$client" -t 10 -p "$fport" "$work/payload.bin")
cmp -s "$work/payload.bin" "$work/store/payload.bin" || { echo "file sent through the relay differs" >&2; exit 1; }
cd "$work/recv"
recv_direct=$(best timed "$OLDPWD/$client" -t 10 -g -p "$rport" payload.bin)
recv_relayed=$(best timed "$OLDPWD/$client" -t 10 -g -p "$fport" payload.bin)
cmp -s "$work/payload.bin" payload.bin || { echo "file received through the relay differs" >&2; exit 1; }
rm -f payload.bin
cd "$OLDPWD"
rm -f "$work/store/payload.bin"
stop_forwarder "$corvelle_forwarder"

echo "raw stream, socat to socat, straight and through the relay"
sport=$(free_port)
rawport=$(free_port)
# The relay is up (and probed) before any listener: each listener takes one connection.
forwarder raw "$rawport" "$sport"
raw_forwarder=${pids[-1]}
wait_port "$rawport"
# raw_copy <port>: the seconds one stream of the payload takes to a fresh listener on $sport.
raw_copy() {
  socat -b 131072 -u "TCP-LISTEN:$sport,bind=127.0.0.1,reuseaddr" OPEN:/dev/null &
  local listener=$!
  sleep 0.3  # a probe connection would be taken as the copy itself
  local start end
  start=$(date +%s.%N)
  socat -b 131072 -u "FILE:$work/payload.bin" "TCP:127.0.0.1:$1"
  wait "$listener"  # until the last byte has arrived
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
raw_direct=$(best raw_copy "$sport")
raw_relayed=$(best raw_copy "$rawport")
stop_forwarder "$raw_forwarder"
relayed_streams=$(grep -c "connection closed, $bytes bytes forwarded" "$work/raw.log" || true)
[ "$relayed_streams" -eq "$runs" ] || { echo "the relay did not pass every byte: $(cat "$work/raw.log")" >&2; exit 1; }

echo
echo "$mib MiB on loopback, best of $runs runs"
row "corvelle_client send" "$send_direct" "$send_relayed"
row "corvelle_client receive" "$recv_direct" "$recv_relayed"
row "raw stream (socat)" "$raw_direct" "$raw_relayed"
echo "forwarder peak RSS: $(peak_mib corvelle) MiB (corvelle transfers), $(peak_mib raw) MiB (raw stream)"
