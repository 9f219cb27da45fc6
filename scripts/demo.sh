#!/usr/bin/env bash
# The main job: build the package, run the agent once with an example configuration,
# and show what it produced.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

home=$(mktemp -d /tmp/kestrin-demo-XXXXXX)
mkdir -p "$home/temporal"
sed -e "s#@HOME@#$home#g" packaging/demo/kestrin_agent.conf.in > "$home/kestrin_agent.conf"
echo "== kestrin_agent --once $home =="
build/agent/kestrin_agent --once "$home" || echo "(agent exited with status $?)"
echo "== agent log =="
cat "$home/kestrin_agent.log" 2>/dev/null || true
echo "== temporal directory =="
ls -l "$home/temporal"
for f in "$home"/temporal/*.data; do
  [ -e "$f" ] || continue
  echo "== $f =="
  cat "$f"; echo
done
