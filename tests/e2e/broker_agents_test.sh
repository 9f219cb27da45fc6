#!/usr/bin/env bash
# Broker agents end to end: the built agent runs its brokers one after the other or as
# children of its own program, each with its own configuration, log and data file, all
# delivered by the local method into one server directory.
source "$(dirname "$0")/delivery_lib.sh"

AGENT="$BUILD/agent/kestrin_agent"
[[ -x "$AGENT" ]] || fail "missing built program $AGENT"

# new_home <dir> <extra lines...>: a daemon home named "parent" that delivers into
# <dir>/server; its module notes, in <dir>/journal, when each agent's module starts
# ("+name") and ends ("-name"), and reports how many of the parent's data files the
# server held at that moment.
new_home() {
  local home=$1
  shift
  mkdir -p "$home/server"
  write_conf "$home/kestrin_agent.conf" \
    "# agent_name example-old" "agent_name parent" "temporal $home/temporal" "logfile $home/log/kestrin_agent.log" \
    "kestrin_nice 0" "transfer_mode local" "server_path $home/server" "agent_name_cmd hostname" "$@" \
    "module_begin" "module_name journal" "module_type generic_data_string" \
    "module_exec echo +\$KESTRIN_AGENT >>$home/journal; sleep \${BROKER_PAUSE:-0}; echo -\$KESTRIN_AGENT >>$home/journal; ls $home/server | grep -c '^$(md5_text parent)\\.' || true" \
    "module_end"
}

run_once() {
  local home=$1
  shift
  run_limited 90 env "$@" "$AGENT" --once "$home" >>"$home/agent.out" 2>&1 ||
    fail "agent --once failed: $(tail -5 "$home/agent.out"; tail -5 "$home/log/kestrin_agent.log")"
}

# delivered <home> <agent name>: how many data files of that agent the server holds.
delivered() { find "$1/server" -maxdepth 1 -name "$(md5_text "$2").*.data" | wc -l; }
# most_at_once <journal>: the most brokers whose module ran at the same time.
most_at_once() { grep -v parent "$1" | awk '/^\+/ { n++ } /^-/ { n-- } n > m { m = n } END { print m + 0 }'; }

echo "== child configurations from the parent, and three brokers in turn after the delivery"
H=$WORK/seq
new_home "$H" "broker_agent b1" "broker_agent  b2 " "broker_agent b1" "broker_agent b3" "broker_agent ../escape"
run_once "$H"
grep -q "warning: cycle 1 broker \"../escape\" skipped: unsafe broker name (it holds a path separator)" \
  "$H/log/kestrin_agent.log" || fail "no unsafe-name warning: $(cat "$H/log/kestrin_agent.log")"
[[ ! -e "$WORK/escape.conf" ]] || fail "a path outside the home was built"
expected=$(printf '%s\n' "agent_name b2" "#broker active" "agent_name b2" "#broker active" \
  "temporal $H/temporal" "logfile $H/log/b2.log" "kestrin_nice 0" "transfer_mode local" "server_path $H/server")
[[ "$(head -9 "$H/b2.conf")" == "$expected" ]] || fail "child configuration: $(cat "$H/b2.conf")"
! grep -q "broker_agent\|agent_name_cmd" "$H/b2.conf" || fail "excluded keys copied"
[[ "$(tr '\n' ' ' <"$H/journal")" == "+parent -parent +b1 -b1 +b2 -b2 +b3 -b3 " ]] ||
  fail "not one after the other: $(cat "$H/journal")"
for b in b1 b2 b3; do
  [[ $(delivered "$H" $b) -eq 1 ]] || fail "$b: $(delivered "$H" $b) data files"
  grep -q "<!\[CDATA\[1\]\]>" "$H"/server/"$(md5_text $b)".*.data || fail "$b ran before the parent's delivery"
  grep -q "broker_agent child completed: $b" "$H/log/$b.log" || fail "no log of $b"
done

echo "== a legacy child configuration is backed up beside the older backup and regenerated"
legacy=$'transfer_mode local\ninterval 300\nagent_threads 1\nagent_name b1\nserver_path /old'
printf '%s\n' "$legacy" >"$H/b1.conf"
echo "older backup" >"$H/b1.conf.bak"
before=$(date +%s)
run_once "$H"
backup=$(find "$H" -maxdepth 1 -name 'b1.conf.bak.*')
[[ -n "$backup" && "${backup##*.bak.}" -ge "$before" ]] || fail "backup name: $(ls "$H")"
[[ "$(cat "$backup")" == "$legacy" && "$(cat "$H/b1.conf.bak")" == "older backup" ]] || fail "backup contents"
grep -q "^#broker active$" "$H/b1.conf" || fail "not regenerated: $(cat "$H/b1.conf")"
grep -q "broker \"b1\": reduced legacy configuration backed up as $backup" "$H/log/kestrin_agent.log" ||
  fail "no backup notice"

echo "== no broker cycles in standby or in a cycle without data"
: >"$H/journal"
edit_in_place "$H/kestrin_agent.conf" awk '{ print } $0 == "kestrin_nice 0" { print "standby 1" }'
run_once "$H"
edit_in_place "$H/kestrin_agent.conf" sed '/^standby 1$/d; /^module_/d'
run_once "$H"
grep -q "cycle 1 produced no data, skipping XML/data file" "$H/log/kestrin_agent.log" || fail "the cycle had data"
[[ ! -s "$H/journal" ]] || fail "brokers ran: $(cat "$H/journal")"

echo "== parallel children: at most two at a time, the cycle waits for the last"
H=$WORK/par
new_home "$H" "broker_agent b1" "broker_agent b2" "broker_agent b3" "broker_max_parallel 2"
run_once "$H" BROKER_PAUSE=0.5
[[ $(grep -c '^-b' "$H/journal") -eq 3 ]] || fail "the cycle ended before its children: $(cat "$H/journal")"
[[ $(most_at_once "$H/journal") -eq 2 ]] || fail "not two at a time: $(cat "$H/journal")"
for b in parent b1 b2 b3; do [[ $(delivered "$H" $b) -eq 1 ]] || fail "$b: $(delivered "$H" $b) data files"; done
[[ -z "$(find "$H/temporal" -name '*.data')" ]] || fail "data files left: $(ls -A "$H/temporal")"
! pgrep -f -- "--broker .* $H\$" >/dev/null || fail "a child outlived the daemon"

echo "== brokers whose files name the daemon's agent name: no data file lost or sent twice"
for conf in "$H/b1.conf" "$H/b2.conf"; do edit_in_place "$conf" sed 's/^agent_name b[12]$/agent_name parent/'; done
rm -f "$H"/server/*.data "$H"/log/*.log
for _ in 1 2; do run_once "$H"; done
[[ $(delivered "$H" parent) -eq 6 ]] || fail "parent: $(delivered "$H" parent) data files of 6"
sends=$(cat "$H"/log/*.log | grep -o "primary transfer ok (local): .*/$(md5_text parent)\..*" | sort)
[[ $(echo "$sends" | wc -l) -eq 6 && $(echo "$sends" | uniq | wc -l) -eq 6 ]] || fail "deliveries: $sends"

echo "== parallel children run in standby too; a syslog log is copied and makes the broker log in the home"
H=$WORK/sys
new_home "$H" "broker_agent s1" "broker_max_parallel 2" "standby 1"
edit_in_place "$H/kestrin_agent.conf" awk 'NR == 1 { print "logfile syslog" } { print }'  # the later logfile line is the parent's
run_once "$H"
grep -q "^logfile syslog$" "$H/s1.conf" && grep -q "^logfile $H/log/s1.log$" "$H/s1.conf" ||
  fail "logfile lines: $(grep logfile "$H/s1.conf")"
grep -q "broker_agent child completed: s1" "$H/log/s1.log" || fail "s1 did not run in standby"
edit_in_place "$H/s1.conf" grep -vxF "logfile $H/log/s1.log"
run_once "$H"
grep -q "broker_agent child completed: s1" "$H/s1.log" || fail "no log of s1 in the home"

echo "== children that cannot be started run in-process after the cycle"
H=$WORK/gone
new_home "$H" "broker_agent g1" "broker_agent g2" "broker_max_parallel 2" "delayed_startup 2"
cp "$AGENT" "$WORK/kestrin_agent_copy"
"$WORK/kestrin_agent_copy" --once "$H" >>"$H/agent.out" 2>&1 </dev/null &
pid=$!
kill_after 90 "$pid"
for ((i = 0; i < 200; i++)); do
  grep -q "delayed_startup: sleeping" "$H/log/kestrin_agent.log" 2>/dev/null && break
  sleep 0.05
done
rm "$WORK/kestrin_agent_copy"  # its own program is gone: no child can start
wait "$pid" || fail "the agent failed: $(tail -5 "$H/agent.out")"
for b in g1 g2; do
  grep -q "warning: cycle 1 broker \"$b\" could not start a child process (.*); it will run in-process after the cycle" \
    "$H/log/kestrin_agent.log" || fail "no fallback warning for $b: $(cat "$H/log/kestrin_agent.log")"
  [[ $(delivered "$H" $b) -eq 1 ]] || fail "$b was not run"
done

echo "== a broker's remote configuration changes its modules"
H=$WORK/remote
new_home "$H" "broker_agent r1"
run_once "$H"
hash=$(md5_text r1)
edit_in_place "$H/r1.conf" awk -v spool="$H/spool" \
  '/^server_path / { print "server_path " spool; print "remote_config 1"; next } { print }'
mkdir -p "$H/spool/conf" "$H/spool/md5"
{ grep -v '^module_' "$H/r1.conf"; printf '%s\n' module_begin "module_name remote" \
  module_type\ generic_data_string "module_exec echo from-the-server" module_end; } >"$H/spool/conf/$hash.conf"
printf '%s' "$(md5_file "$H/spool/conf/$hash.conf")" >"$H/spool/md5/$hash.md5"
run_once "$H"
grep -q "cycle 1 remote config updated and reloaded from $hash.conf" "$H/log/r1.log" || fail "no reload: $(cat "$H/log/r1.log")"
cmp -s "$H/r1.conf" "$H/spool/conf/$hash.conf" || fail "the broker's file is not the server's copy"
data=$(find "$H/spool" -maxdepth 1 -name "$hash.*.data")
grep -q from-the-server "$data" || fail "the broker did not run the new module"
grep -q "agent_alias='r1'" "$data" || fail "alias"

echo "PASS"
