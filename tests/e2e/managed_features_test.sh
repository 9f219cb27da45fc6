#!/usr/bin/env bash
# The server-managed features against a real corvelle_server on loopback: the agent
# installs a collection, refuses hostile archives (zip slip, absolute names,
# backslashes, links, duplicates, a file that is later a directory, too many
# entries, a zip bomb) with nothing written outside and the installed copy kept,
# runs a remote command once and reports it, and carries the output of a fake
# kestrin_fim plugin in the data file it delivers.
source "$(dirname "$0")/delivery_lib.sh"
agent="$BUILD/agent/kestrin_agent"
[[ -x "$agent" ]] || fail "missing built program $agent"
work=$WORK
store="$work/store"
home="$work/home"
mkdir -p "$home/plugins" "$home/temporal"
show_log() { [[ -f "$home/agent.log" ]] && tail -n 40 "$home/agent.log" >&2; fail "$@"; }
port=$(free_port)
start_corvelle server "$port" "$store"

agent_name=e2e-managed
hostile="slip absolute backslash link dupes filedir crowd bomb"
cat >"$home/kestrin_agent.conf" <<CONF
agent_name $agent_name
temporal $home/temporal
logfile $home/agent.log
kestrin_nice 0
transfer_mode corvelle
server_ip 127.0.0.1
server_port $port
transfer_timeout 20
file_collection tools
$(for c in $hostile; do echo "file_collection $c"; done)
cmd_file hello
CONF

cat >"$home/plugins/kestrin_fim" <<'SH'
#!/bin/sh
echo "$@" >> "$KESTRIN_HOME/fim-args"
echo "<fim_report agent='$KESTRIN_AGENT'>all files intact</fim_report>"
SH
chmod 755 "$home/plugins/kestrin_fim"

# publish <cycle>: the server's files for one agent run; in the second run "tools"
# changes into a hostile archive of its own.
publish() {
  python3 - "$store" "$work" "$1" "$agent_name" <<'PY'
import hashlib, io, stat, sys, warnings, zipfile
store, work, run, agent = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
warnings.simplefilter("ignore")  # zipfile warns about the duplicate names on purpose

def entry(name, mode=0o644):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info

def archive(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode in entries:
            z.writestr(entry(name, mode), data)
    return out.getvalue()

def publish(name, data, suffix=".zip"):
    open(f"{store}/{name}{suffix}", "wb").write(data)
    open(f"{store}/{name}.md5", "w").write(hashlib.md5(data).hexdigest() + "\n")

reg = stat.S_IFREG | 0o644
if run == 1:
    publish("tools", archive([("bin/run.sh", "#!/bin/sh\necho tools v1\n", stat.S_IFREG | 0o755),
                              ("conf/", "", stat.S_IFDIR | 0o755), ("conf/a.txt", "a", reg)]))
else:
    publish("tools", archive([("bin/run.sh", "#!/bin/sh\necho tools v2\n", reg),
                              ("../../slip_tools", "x", reg)]))
publish("slip", archive([("ok.txt", "fine", reg), ("../../slip_escape", "x", reg)]))
publish("absolute", archive([(f"{work}/absolute_escape", "x", reg)]))
publish("backslash", archive([("..\\..\\backslash_escape", "x", reg)]))
publish("link", archive([("up", "../..", stat.S_IFLNK | 0o777), ("up/link_escape", "x", reg)]))
publish("dupes", archive([("same", "first", reg), ("same", "second", reg)]))
publish("filedir", archive([("x", "a file", reg), ("x/y", "below a file", reg)]))
publish("crowd", archive([(f"f{i}", "", reg) for i in range(20000)]))
bomb = io.BytesIO()
with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
    with z.open(entry("zeros"), "w") as f:
        chunk = bytes(1 << 20)
        for _ in range(100):
            f.write(chunk)
publish("bomb", bomb.getvalue())

command = b"name: Hello\nscript:\n  - echo hello from $KESTRIN_AGENT\n  - echo to stderr >&2\n"
publish("hello", command, ".rcmd")
fim = hashlib.md5((agent + "_fim").encode()).hexdigest()
publish(fim, b"# switched on by the server\nenabled = 1\n", ".conf")
PY
}

data_files() { find "$store" -name "*.data" | sort; }

echo "== first run: install, refuse, run the command, run the plugin"
publish 1
run_limited 120 "$agent" --once "$home" || show_log "agent run 1 failed"
[[ "$(data_files | wc -l)" -eq 1 ]] || fail "expected one delivered data file, have: $(data_files)"
doc=$(data_files)
grep -q "<cmd_name><!\[CDATA\[Hello\]\]></cmd_name>" "$doc" || fail "no report of the command"
grep -q "<cmd_stdout><!\[CDATA\[hello from $agent_name" "$doc" || fail "no standard output in the report"
grep -q "<cmd_stderr><!\[CDATA\[to stderr" "$doc" || fail "no standard error in the report"
grep -q "<fim_report agent='$agent_name'>all files intact</fim_report>" "$doc" || fail "no FIM fragment"
[[ -x "$home/collections/tools/bin/run.sh" ]] || fail "collection tools not installed"
[[ "$(cat "$home/collections/tools/conf/a.txt")" == a ]] || fail "collection tools incomplete"
grep -q -- "-c $home/fim/kestrin_fim.conf -d $home/fim/fim.dat" "$home/fim-args" || fail "plugin arguments"

echo "== second run: tools turns hostile, the command does not run again"
sleep 1  # a new data file name
publish 2
run_limited 120 "$agent" --once "$home" || show_log "agent run 2 failed"
[[ "$(data_files | wc -l)" -eq 2 ]] || fail "expected two delivered data files"
second=$(data_files | tail -n 1)
grep -q "<cmd_report>" "$second" && fail "the command ran a second time"
grep -q "<fim_report" "$second" || fail "no FIM fragment in the second data file"
[[ "$(cat "$home/collections/tools/bin/run.sh")" == *"tools v1"* ]] || fail "the installed collection was replaced"

log="$home/agent.log"
for c in tools slip absolute backslash link dupes filedir crowd bomb; do
  grep -q "collection \"$c\" sync failed: unpack zip: " "$log" || fail "no refusal of $c"
  [[ -e "$home/collections/$c" && "$c" != tools ]] && fail "hostile collection $c was installed"
done
grep -q 'collection "bomb" sync failed: unpack zip: zip archive of [0-9]* bytes expands to more than 100 times its size' "$log" ||
  fail "the bomb was not refused by its ratio"
grep -q 'collection "crowd" sync failed: unpack zip: zip archive has 20000 entries; at most 10000 are accepted' "$log" ||
  fail "the crowd was not refused by its entry count"
escaped=$(find "$work" -name "*_escape" -o -name "slip_tools")
[[ -z "$escaped" ]] || fail "written outside the staging directory: $escaped"
leftover=$(find "$home/collections" -maxdepth 1 -name ".*")
[[ -z "$leftover" ]] || fail "staging directories left: $leftover"
echo "ok: $(grep -c 'sync failed' "$log") refusals, two data files delivered"
