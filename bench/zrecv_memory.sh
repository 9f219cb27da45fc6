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
source bench/corvelle_lib.sh
with_scratch

# The archive size the server announces for a ZRECV (the session then ends with QUIT).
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
start_server "$work/store" -m $((8 << 30))

printf '%-12s %14s %10s %14s\n' "file" "archive bytes" "seconds" "peak RSS KiB"
for name in random.bin zeros.bin; do
  size=$(announced_size "$name")
  read -r wall rss < <(cd "$work/recv" && measure "$OLDPWD/$client" -t 30 -z -g -p "$port" "$name")
  cmp -s "$work/store/$name" "$work/recv/$name" || { echo "received $name differs" >&2; exit 1; }
  rm -f "$work/recv/$name"
  printf '%-12s %14d %10.2f %14d\n' "$name" "$size" "$wall" "$rss"
done
