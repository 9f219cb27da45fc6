#!/usr/bin/env bash
# The agent runs hwscout as a plugin module and carries its extended_data document,
# byte for byte, inside the data file of the cycle.
set -euo pipefail
source "$(dirname "$0")/portable_lib.sh"
build=${KESTRIN_BUILD_DIR:?}
agent="$build/agent/kestrin_agent"
hwscout="$build/hwscout/hwscout"
[ -x "$agent" ] && [ -x "$hwscout" ] || { echo "programs not built"; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/temporal"
cat > "$home/kestrin_agent.conf" <<CONF
agent_name e2e-hwscout
temporal $home/temporal
logfile $home/agent.log
kestrin_nice 0
transfer_mode local
server_path $home/server
module_plugin $hwscout -timeout 20s -log-path $home/hwscout.log | tee $home/plugin-output
CONF

run_limited 60 "$agent" --once "$home"
data=$(find "$home" -name "*.data" | head -n 1)
[ -n "$data" ] || { echo "no data file"; cat "$home/agent.log"; exit 1; }
[ -s "$home/plugin-output" ] || { echo "plugin printed nothing"; exit 1; }
grep -q "<extended_data" "$home/plugin-output" || { echo "no extended_data document"; exit 1; }

python3 - "$data" "$home/plugin-output" <<'PY'
import sys
doc = open(sys.argv[1], "rb").read()
plugin = open(sys.argv[2], "rb").read()
if plugin not in doc:
    sys.exit("the plugin output is not in the data file verbatim")
for module in (b"Device", b"CPU", b"RAM", b"Storage", b"Chassis", b"Network"):
    if module not in plugin:
        sys.exit("module %s missing from the inventory" % module.decode())
print("ok: %d bytes of inventory inside a %d-byte data file" % (len(plugin), len(doc)))
PY
