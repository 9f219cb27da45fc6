#!/usr/bin/env bash
# "ssh" delivery through the system's scp to a real OpenSSH server on loopback with
# key login. The agent passes no key options to scp, so the test puts a small scp in
# front on PATH that only adds "-F <generated client config>" (OpenSSH reads ~/.ssh
# from the user database, not from $HOME) and then runs the real scp with the agent's
# arguments unchanged.
source "$(dirname "$0")/delivery_lib.sh"

SSHD=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v sshd) ||
  { echo "SKIP: no sshd on this system (scripts/bootstrap.sh installs openssh-server)"; exit 77; }
SCP=$(command -v scp) || { echo "SKIP: no scp on this system (scripts/bootstrap.sh installs openssh-client)"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: sshd needs root for privilege separation"; exit 77; }
# Debian's sshd refuses to start without its privilege separation directory (macOS
# uses /var/empty and has no /run).
# shellcheck disable=SC2174  # /run exists: the mode is for /run/sshd alone
if [[ -d /run && ! -d /run/sshd ]]; then mkdir -m 0755 -p /run/sshd; fi

D=$WORK/ssh
mkdir -p "$D/in" "$D/tools"
ssh-keygen -q -t ed25519 -N '' -f "$D/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$D/client_key"
cp "$D/client_key.pub" "$D/authorized_keys"
PORT=$(free_port)
USER_NAME=$(id -un)
cat >"$D/sshd_config" <<CONF
Port $PORT
ListenAddress 127.0.0.1
HostKey $D/host_key
PidFile $D/sshd.pid
AuthorizedKeysFile $D/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
CONF
cat >"$D/ssh_config" <<CONF
Host 127.0.0.1
  IdentityFile $D/client_key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  BatchMode yes
  ConnectTimeout 5
  LogLevel ERROR
CONF
cat >"$D/tools/scp" <<TOOL
#!/bin/sh
exec "$SCP" -F "$D/ssh_config" "\$@"
TOOL
chmod 755 "$D/tools/scp"
export PATH="$D/tools:$PATH"

write_conf "$D/kestrin_agent.conf" \
  "agent_name ssh-agent" "temporal $D/spool" "transfer_mode ssh" \
  "server_ip 127.0.0.1" "server_port $PORT" "server_user $USER_NAME" \
  "server_path $D/in" "transfer_timeout 20" "xml_buffer 1" "temporal_min_size 0"

echo "== server down: the files stay in the buffer"
run_driver "$D/kestrin_agent.conf" 1 2
[[ $(count_data "$D/spool") -eq 2 ]] || fail "expected 2 buffered files, have: $(ls "$D/spool")"
grep -q "primary ssh transfer failed" "$WORK/driver.log" || fail "no ssh failure logged"

echo "== server up: new file and the buffer are delivered"
"$SSHD" -D -e -f "$D/sshd_config" >>"$WORK/sshd.log" 2>&1 &
add_peer sshd $!
wait_port "$PORT" "$(peer_pid sshd)" || fail "sshd did not listen: $(cat "$WORK/sshd.log")"
run_driver "$D/kestrin_agent.conf" 3 1
for c in 1 2 3; do
  f="$D/in/$(data_name ssh-agent "$c")"
  [[ -f $f ]] || fail "cycle $c not on the server: $(tail -20 "$WORK/driver.log"); $(tail -5 "$WORK/sshd.log")"
  [[ "$(cat "$f")" == "cycle $c" ]] || fail "content of cycle $c"
done
[[ $(count_data "$D/spool") -eq 0 ]] || fail "buffer not drained: $(ls "$D/spool")"
grep -q "cycle 3 resend summary: sent 2 buffered data file(s)" "$WORK/driver.log" || fail "no resend summary"
stop_peer sshd
echo "PASS"
