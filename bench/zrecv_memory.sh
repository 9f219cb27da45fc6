#!/usr/bin/env bash
# Peak memory of corvelle_client receiving compressed files (ZRECV) from corvelle_server
# on loopback: a file of random bytes (the archive is as large as the file) and a file
# of zeros (a small archive that inflates a thousandfold), each of the given size.
# Prints the archive size the server announced, the wall time and the client's peak
# resident set, and checks the received content.
# Usage: bench/zrecv_memory.sh [build dir] [size in MiB, default 256]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-256}
client="$build/corvelle/cli/corvelle_client"
server="$build/corvelle/server/corvelle_server"
[ -x "$client" ] || { echo "no $client; build the corvelle_client target first" >&2; exit 1; }
[ -x "$server" ] || { echo "no $server; build the corvelle_server target first" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrin-zrecv-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
# The announced archive size, straight from the server: one ZRECV, answered with ERR.
announced_size() {
  python3 - "$port" "$1" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"ZRECV <" + sys.argv[2].encode() + b">\n")
line = b""
while not line.endswith(b"\n"):
    line += s.recv(1)
s.sendall(b"QUIT\n")
print(line.decode().split()[-1])
EOF
}

mkdir -p "$work/store" "$work/recv"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/store/random.bin"
head -c "$((mib * 1024 * 1024))" /dev/zero >"$work/store/zeros.bin"
port=$(free_port)
"$server" -a 127.0.0.1 -p "$port" -s "$work/store" -m $((8 << 30)) -q &
pids+=($!)
wait_port "$port"

printf '%-12s %14s %10s %14s\n' "file" "archive bytes" "seconds" "peak RSS KiB"
for name in random.bin zeros.bin; do
  size=$(announced_size "$name")
  (cd "$work/recv" && /usr/bin/time -v -o "$work/time.txt" "$OLDPWD/$client" -t 30 -z -g -p "$port" "$name")
  cmp -s "$work/store/$name" "$work/recv/$name" || { echo "received $name differs" >&2; exit 1; }
  rm -f "$work/recv/$name"
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
         awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  printf '%-12s %14d %10.2f %14d\n' "$name" "$size" "$wall" "$rss"
done
