#!/usr/bin/env bash
# kestrin_user reaches every child of the agent: with kestrin_user nobody, a module
# command, a plugin, a post action and a name command all run with nobody's real and
# effective user and group ids and groups, not with root's (a shell resets an
# effective-only switch to the real id).
set -euo pipefail
source "$(dirname "$0")/portable_lib.sh"
build=${KESTRIN_BUILD_DIR:?}
agent="$build/agent/kestrin_agent"
[ -x "$agent" ] || { echo "kestrin_agent is not built"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: switching to another user needs root"; exit 77; }
id nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody"; exit 77; }

want="$(id -u nobody):$(id -u nobody):$(id -g nobody):$(id -g nobody):$(id -G nobody | tr ' ' ,)"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
chmod 755 "$home"
mkdir -p "$home/temporal" "$home/server" "$home/log" "$home/out"
chown nobody "$home/temporal" "$home/server" "$home/log" "$home/out"
ids='$(id -ru):$(id -u):$(id -rg):$(id -g):$(id -G | tr " " ,)'
cat > "$home/kestrin_agent.conf" <<CONF
agent_name e2e-user
agent_alias_cmd echo "alias-$ids"
temporal $home/temporal
logfile $home/log/agent.log
kestrin_nice 0
kestrin_user nobody
transfer_mode local
server_path $home/server
module_begin
module_name ids
module_exec echo "$ids"
module_condition =~ . echo "$ids" > $home/out/post
module_end
module_plugin echo "<plugin_ids>$ids</plugin_ids>"
CONF
chmod 644 "$home/kestrin_agent.conf"

run_limited 60 "$agent" --once "$home"
data=$(find "$home/server" -name "*.data" | head -n 1)
[ -n "$data" ] || { echo "no data file delivered"; cat "$home/log/agent.log"; exit 1; }
fail=0
check() {  # check <what> <text seen>
  if [ "$2" != "$want" ]; then echo "FAIL: $1 ran as $2, want $want"; fail=1; fi
}
check "module command" "$(sed -n 's/.*<data><!\[CDATA\[\([^]]*\)\]\]><\/data>.*/\1/p' "$data")"
check "plugin" "$(sed -n 's/.*<plugin_ids>\(.*\)<\/plugin_ids>.*/\1/p' "$data")"
check "name command" "$(sed -n "s/.* agent_alias='alias-\([^']*\)'.*/\1/p" "$data")"
for _ in $(seq 100); do [ -s "$home/out/post" ] && break; sleep 0.05; done
check "post action" "$(cat "$home/out/post" 2>/dev/null)"
grep -q "Running as user nobody" "$home/log/agent.log" || { echo "FAIL: the log does not name nobody"; fail=1; }
[ "$fail" -eq 0 ] || { cat "$home/log/agent.log"; exit 1; }
echo "ok: every child ran as $want"
