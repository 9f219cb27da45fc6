#!/usr/bin/env bash
# Remote configuration end to end: the built agent against corvelle_server receivers
# on loopback (and a server directory for the local method). The server side of each
# case is what an operator does by hand: files named after the MD5 of the agent name
# in the receiver's storage directory.
source "$(dirname "$0")/delivery_lib.sh"

AGENT="$BUILD/agent/kestrin_agent"
[[ -x "$AGENT" ]] || fail "missing built program $AGENT"

PRIMARY_PORT=$(free_port)
SECONDARY_PORT=$(free_port)
start_corvelle primary "$PRIMARY_PORT" "$WORK/primary"
start_corvelle secondary "$SECONDARY_PORT" "$WORK/secondary"

# new_agent <name> <extra lines...>: a home for the agent <name> that delivers to the
# primary receiver with remote configuration on; prints the home directory.
new_agent() {
  local name=$1 home=$WORK/$1
  shift
  mkdir -p "$home/temporal"
  write_conf "$home/kestrin_agent.conf" \
    "agent_name $name" "temporal $home/temporal" "logfile $home/agent.log" "kestrin_nice 0" \
    "transfer_mode corvelle" "server_ip 127.0.0.1" "server_port $PRIMARY_PORT" "transfer_timeout 10" \
    "remote_config 1" "interval 1" "$@"
  echo "$home"
}

# module <text>: the lines of a module that reports <text>.
module() {
  printf '%s\n' "module_begin" "module_name Remote check" "module_type generic_data_string" \
    "module_exec echo $1" "module_end"
}

run_once() {
  run_limited 60 "$AGENT" --once "$1" >>"$1/agent.out" 2>&1 ||
    fail "agent --once failed: $(tail -5 "$1/agent.out"; tail -5 "$1/agent.log")"
}

# publish <storage dir> <hash> <conf file> [checksum text]: what the server offers.
publish() {
  local storage=$1 hash=$2 conf=$3 sum=${4:-}
  cp "$conf" "$storage/$hash.conf"
  if [[ -n "$sum" ]]; then printf '%b' "$sum" >"$storage/$hash.md5"; else printf '%s' "$(md5_file "$conf")" >"$storage/$hash.md5"; fi
}

# delivered <storage dir> <agent name>: the data files of that agent in the storage.
delivered() { find "$1" -maxdepth 1 -name "$(md5_text "$2").*.data" | sort; }

echo "== bootstrap: the server has no checksum for the agent"
HOME1=$(new_agent e2e-remote "$(module local-module)")
H1=$(md5_text e2e-remote)
run_once "$HOME1"
cmp -s "$HOME1/kestrin_agent.conf" "$WORK/primary/$H1.conf" || fail "uploaded conf differs"
[[ "$(cat "$WORK/primary/$H1.md5")" == "$(md5_file "$HOME1/kestrin_agent.conf")" ]] || fail "uploaded md5: $(cat "$WORK/primary/$H1.md5")"
[[ $(wc -c <"$WORK/primary/$H1.md5") -eq 32 ]] || fail "the checksum file has a line end"
grep -q "cycle 1 remote config bootstrap: missing remote md5, uploading local conf+md5" "$HOME1/agent.log" || fail "no bootstrap line"
grep -q "cycle 1 remote_config bootstrap transfer ok (corvelle): $HOME1/temporal/$H1.md5" "$HOME1/agent.log" || fail "no upload line"
[[ -z "$(find "$HOME1/temporal" -name "$H1.*")" ]] || fail "staging files left: $(ls -A "$HOME1/temporal")"
grep -q local-module "$(delivered "$WORK/primary" e2e-remote | tail -1)" || fail "no data file with the local module"

echo "== checksum with a line end: nothing is downloaded"
cp "$HOME1/kestrin_agent.conf" "$WORK/unchanged.conf"
{ cat "$HOME1/kestrin_agent.conf"; module never-downloaded; } >"$WORK/other.conf"
publish "$WORK/primary" "$H1" "$WORK/other.conf" "$(md5_file "$HOME1/kestrin_agent.conf")\n"
run_once "$HOME1"
cmp -s "$HOME1/kestrin_agent.conf" "$WORK/unchanged.conf" || fail "the local file changed"
! grep -q "sent \"$H1.conf\"" "$WORK/primary.log" || fail "the configuration was downloaded"
! grep -q "remote config updated" "$HOME1/agent.log" || fail "reloaded: $(grep 'remote config' "$HOME1/agent.log")"

echo "== a new configuration is put in place and used in the same cycle, with its new agent name"
sed 's/^agent_name e2e-remote$/agent_name e2e-renamed/; s/echo local-module/echo remote-module/' \
  "$HOME1/kestrin_agent.conf" >"$WORK/renamed.conf"
publish "$WORK/primary" "$H1" "$WORK/renamed.conf"
run_once "$HOME1"
grep -q "cycle 1 remote config updated and reloaded from $H1.conf" "$HOME1/agent.log" || fail "no reload line: $(tail -5 "$HOME1/agent.log")"
cmp -s "$HOME1/kestrin_agent.conf" "$WORK/renamed.conf" || fail "the local file is not the server's copy"
data=$(delivered "$WORK/primary" e2e-renamed)
[[ -n "$data" ]] || fail "no data file under the new name: $(ls -A "$WORK/primary")"
grep -q remote-module "$data" || fail "the cycle did not run the new module"
# The next start asks for the files of the new name; the server has none yet.
H2=$(md5_text e2e-renamed)
run_once "$HOME1"
cmp -s "$HOME1/kestrin_agent.conf" "$WORK/primary/$H2.conf" || fail "no bootstrap under the new name"

echo "== an upper-case checksum never matches: downloaded again every cycle"
publish "$WORK/primary" "$H2" "$HOME1/kestrin_agent.conf" "$(md5_file "$HOME1/kestrin_agent.conf" | tr a-f A-F)"
"$AGENT" "$HOME1" >>"$HOME1/agent.out" 2>&1 &
loop_pid=$!
kill_after 60 "$loop_pid"
for ((i = 0; i < 200; i++)); do
  grep -q "cycle 2 remote config updated and reloaded from $H2.conf" "$HOME1/agent.log" && break
  sleep 0.05
done
kill -TERM "$loop_pid"
wait "$loop_pid" || fail "the agent ended with status $? on SIGTERM"
grep -q "cycle 1 remote config updated and reloaded from $H2.conf" "$HOME1/agent.log" || fail "cycle 1 did not reload"
grep -q "cycle 2 remote config updated and reloaded from $H2.conf" "$HOME1/agent.log" || fail "cycle 2 did not reload"

echo "== ha_fallback: the primary has no copy, the secondary is asked in the same cycle"
HOME3=$(new_agent e2e-fallback "$(module primary-module)" "secondary_mode ha_fallback" \
  "secondary_transfer_mode corvelle" "secondary_server_ip 127.0.0.1" "secondary_server_port $SECONDARY_PORT")
H3=$(md5_text e2e-fallback)
printf '%s' "00000000000000000000000000000000" >"$WORK/primary/$H3.md5"
sed 's/echo primary-module/echo secondary-module/' "$HOME3/kestrin_agent.conf" >"$WORK/fallback.conf"
publish "$WORK/secondary" "$H3" "$WORK/fallback.conf"
run_once "$HOME3"
for line in "cycle 1 remote config md5 differs but remote conf missing ($H3.conf); keeping local config" \
  "cycle 1 remote config unavailable from primary, trying secondary" \
  "cycle 1 remote config updated and reloaded from $H3.conf"; do
  grep -qF "$line" "$HOME3/agent.log" || fail "missing log line: $line"
done
grep -q secondary-module "$(delivered "$WORK/primary" e2e-fallback)" || fail "the cycle did not use the secondary's copy"

echo "== a copy the reader rejects: the local file stays, the agent starts and monitors after a restart"
HOME4=$(new_agent e2e-rejected "$(module kept-module)")
H4=$(md5_text e2e-rejected)
cp "$HOME4/kestrin_agent.conf" "$WORK/kept.conf"
{ echo "agent_name e2e-broken"; printf 'description %070000d\n' 0; } >"$WORK/broken.conf"
publish "$WORK/primary" "$H4" "$WORK/broken.conf"
run_once "$HOME4"
grep -q "warning: cycle 1 remote config $H4.conf rejected, keeping local config: scan config: line 2 is too long" \
  "$HOME4/agent.log" || fail "no rejection line: $(grep 'remote config' "$HOME4/agent.log")"
cmp -s "$HOME4/kestrin_agent.conf" "$WORK/kept.conf" || fail "the rejected copy replaced the local file"
sleep 1  # the next data file gets a name of its own
run_once "$HOME4"
[[ $(delivered "$WORK/primary" e2e-rejected | xargs grep -l kept-module | wc -l) -eq 2 ]] ||
  fail "expected two data files with the kept module: $(delivered "$WORK/primary" e2e-rejected)"

echo "== the local method: files in the server directory"
HOME5=$(new_agent e2e-local "$(module local-method)" "transfer_mode local" "server_path $WORK/spool")
H5=$(md5_text e2e-local)
run_once "$HOME5"
cmp -s "$HOME5/kestrin_agent.conf" "$WORK/spool/conf/$H5.conf" || fail "no local bootstrap conf"
[[ "$(cat "$WORK/spool/md5/$H5.md5")" == "$(md5_file "$HOME5/kestrin_agent.conf")" ]] || fail "no local bootstrap md5"
sed 's/echo local-method/echo local-published/' "$HOME5/kestrin_agent.conf" >"$WORK/spool/conf/$H5.conf"
printf '%s' "$(md5_file "$WORK/spool/conf/$H5.conf")" >"$WORK/spool/md5/$H5.md5"
sleep 1
run_once "$HOME5"
grep -q "cycle 1 remote config updated and reloaded from $H5.conf" "$HOME5/agent.log" || fail "no local reload"
latest=$(find "$WORK/spool" -maxdepth 1 -name "$H5.*.data" | sort | tail -1)
grep -q local-published "$latest" || fail "the cycle did not use the published copy"

stop_peer primary
stop_peer secondary
echo "PASS"
