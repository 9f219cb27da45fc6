#!/usr/bin/env bash
# --check-config and --dry-run on the demo configuration, widened with every kind of
# trace a cycle leaves: a timestamp file, a log-module index, a post action, a
# buffered data file to resend and a local delivery.
# The dry run prints a well-formed document and leaves the home and temporal
# directories byte for byte as they were (a real run afterwards shows that each of
# those traces would have been left); its log goes to the configured file, or to
# standard error when that is a terminal.
set -euo pipefail
source "$(dirname "$0")/portable_lib.sh"
build=${KESTRIN_BUILD_DIR:?}
source_dir=${KESTRIN_SOURCE_DIR:?}
agent="$build/agent/kestrin_agent"
[ -x "$agent" ] || { echo "kestrin_agent not built"; exit 1; }

home=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$home" "$logs"' EXIT
mkdir -p "$home/temporal"
log="$logs/agent.log"

# The demo configuration with the log outside the home directory and a local
# delivery into it.
sed -e "s#@HOME@#$home#g" -e "s#@PORT@#9#g" -e '/^logfile /d' \
  "$source_dir/packaging/demo/kestrin_agent.conf.in" > "$home/kestrin_agent.conf"
cat >> "$home/kestrin_agent.conf" <<CONF
logfile $log
transfer_mode local
server_path $home/server
xml_buffer 1
remote_config 1
file_collection demo_collection
cmd_file demo_command
broker_agent demo_broker

module_begin
module_name Once only
module_exec echo 1
module_absoluteinterval once
module_end

module_begin
module_name App log
module_type generic_data
module_regexp $home/app.log
module_pattern error
module_end

module_begin
module_name Triggers a post action
module_exec echo 5
module_condition > 1 touch $home/post-action-ran
module_end
CONF
printf 'error one\ninfo\nerror two\n' > "$home/app.log"
# A data file left by an earlier cycle; a run's resend would deliver it.
buffered="$home/temporal/$(md5_text demo-mac).1700000000.data"
echo '<agent_data/>' > "$buffered"

# Names, types, modes, sizes, modification times and contents of everything below.
snapshot() {
  python3 - "$1" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
for dirpath, dirs, files in sorted(os.walk(root)):
    dirs.sort()
    for name in [""] + sorted(files):
        path = os.path.join(dirpath, name) if name else dirpath
        st = os.lstat(path)
        digest = ""
        if os.path.isfile(path) and not os.path.islink(path):
            digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
        print(os.path.relpath(path, root), oct(st.st_mode), st.st_size, st.st_mtime_ns, digest)
PY
}

echo "== --check-config on the demo configuration and on the widened one =="
demo=$(mktemp -d)
sed -e "s#@HOME@#$demo#g" -e "s#@PORT@#9#g" "$source_dir/packaging/demo/kestrin_agent.conf.in" > "$demo/kestrin_agent.conf"
out=$(run_limited 60 "$agent" --check-config "$demo") || { echo "check of the demo failed: $out"; exit 1; }
rm -rf "$demo"
[ "$out" = "$demo/kestrin_agent.conf: modules kept: 7, modules dropped: 0, keys ignored: 0, includes missing: 0" ] ||
  { echo "unexpected check output: $out"; exit 1; }
before=$(snapshot "$home")
out=$(run_limited 60 "$agent" --check-config "$home") || { echo "check failed: $out"; exit 1; }
echo "$out"
[ "$out" = "$home/kestrin_agent.conf: modules kept: 10, modules dropped: 0, keys ignored: 0, includes missing: 0" ]
[ "$(snapshot "$home")" = "$before" ] || { echo "the check changed the home directory"; exit 1; }
[ ! -e "$log" ] || { echo "the check opened the log"; exit 1; }

echo "== --dry-run, standard error no terminal =="
run_limited 60 "$agent" --dry-run "$home" >"$logs/document.xml" 2>"$logs/stderr"
[ ! -s "$logs/stderr" ] || { echo "unexpected standard error:"; cat "$logs/stderr"; exit 1; }
diff <(echo "$before") <(snapshot "$home") || { echo "the dry run changed the home directory"; exit 1; }
python3 - "$logs/document.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "agent_data", root.tag
assert root.get("agent_name") == "demo-mac", root.get("agent_name")
names = [m.findtext("name") for m in root.findall("module")]
want = ["Uptime", "Logged users", "Shell available", "Free memory %", "Root disk free %", "CPU usage",
        "sh running", "Once only", "App log", "Triggers a post action"]
missing = [n for n in want if n not in names]
assert not missing, "modules missing from the document: %s (got %s)" % (missing, names)
app = [m for m in root.findall("module") if m.findtext("name") == "App log"][0]
assert app.findtext("data") == "2", app.findtext("data")
print("ok: a well-formed document with %d modules" % len(names))
PY
grep -q ' dry run: one collection cycle' "$log"
grep -q 'dry run: module "Triggers a post action" condition command not started' "$log"
grep -q ' cycle 1 data document written to standard output$' "$log"

echo "== --dry-run, standard error on a terminal =="
rm "$log"
python3 - "$agent" "$home" "$logs/document-tty.xml" <<'PY'
import os, pty, subprocess, sys
agent, home, document = sys.argv[1:]
master, slave = pty.openpty()
with open(document, "wb") as out:
    proc = subprocess.Popen([agent, "--dry-run", home], stdout=out, stderr=slave, stdin=subprocess.DEVNULL)
os.close(slave)
seen = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # the terminal is gone once the agent has exited
        break
    if not chunk:
        break
    seen += chunk
status = proc.wait(timeout=60)
assert status == 0, status
assert b"starting collection cycle 1" in seen, seen
assert b"data document written to standard output" in seen, seen
print("ok: the log went to the terminal")
PY
[ ! -e "$log" ] || { echo "the dry run on a terminal wrote the log file"; exit 1; }
grep -q '</agent_data>$' "$logs/document-tty.xml"
diff <(echo "$before") <(snapshot "$home") || { echo "the dry run changed the home directory"; exit 1; }

echo "== a real run leaves each of those traces =="
run_limited 60 "$agent" --once "$home"
[ -n "$(ls "$home/ref")" ]
ls "$home/temporal"/*.idx >/dev/null
ls "$home/server"/*.data >/dev/null
[ ! -e "$buffered" ]
for _ in $(seq 50); do [ -e "$home/post-action-ran" ] && break; sleep 0.1; done
[ -e "$home/post-action-ran" ]
echo "ok"
