#!/usr/bin/env bash
# The main job: build the package, start a Corvelle receiver on loopback, run the agent
# once with an example configuration pointing at it, and show the data file that
# arrived on the receiving side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

home=$(mktemp -d /tmp/kestrin-demo-XXXXXX)
received="$home/received"
mkdir -p "$home/temporal" "$received"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

echo "== corvelle_server -a 127.0.0.1 -p $port -s $received =="
build/corvelle/server/corvelle_server -a 127.0.0.1 -p "$port" -s "$received" -v 2>"$home/receiver.log" &
receiver=$!
trap 'kill "$receiver" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

sed -e "s#@HOME@#$home#g" -e "s#@PORT@#$port#g" packaging/demo/kestrin_agent.conf.in > "$home/kestrin_agent.conf"
echo "== kestrin_agent --once $home =="
# The agent finds corvelle_client through PATH.
PATH="$PWD/build/corvelle/cli:$PATH" build/agent/kestrin_agent --once "$home" || echo "(agent exited with status $?)"

echo "== agent log =="
cat "$home/kestrin_agent.log" 2>/dev/null || true
echo "== receiver log =="
cat "$home/receiver.log"
shown=0
for f in "$received"/*.data; do
  [ -e "$f" ] || continue
  echo "== delivered: $f =="
  cat "$f"; echo
  shown=1
done
if [ "$shown" = 0 ]; then
  echo "== nothing was delivered; the temporal directory holds: =="
  ls -l "$home/temporal"
fi
echo "== the demo home is $home =="
