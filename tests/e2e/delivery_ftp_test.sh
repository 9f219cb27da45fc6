#!/usr/bin/env bash
# "ftp" delivery through the system's ftp client to a real vsftpd on loopback
# (anonymous upload into a scratch directory). The client exits with status 0 even
# when the server is down, so this also shows that such attempts are not taken for
# deliveries: the files stay buffered until the server answers.
source "$(dirname "$0")/delivery_lib.sh"

VSFTPD=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v vsftpd) ||
  { echo "SKIP: no vsftpd on this system (scripts/bootstrap.sh installs it)"; exit 77; }
command -v ftp >/dev/null || { echo "SKIP: no ftp client on this system (scripts/bootstrap.sh installs tnftp)"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: vsftpd needs root for its chroot"; exit 77; }
id ftp >/dev/null 2>&1 || fail "no ftp user for anonymous sessions"

D=$WORK/ftp
ROOT=$D/root
mkdir -p "$ROOT/in" "$D/empty"
chmod 755 "$D"
chmod 555 "$ROOT"  # the anonymous root must not be writable
chown ftp "$ROOT/in"
PORT=$(free_port)
cat >"$D/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$PORT
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$ROOT
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
write_enable=YES
local_enable=NO
ftp_username=ftp
pasv_enable=YES
pasv_address=127.0.0.1
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$D/empty
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$D/vsftpd.log
CONF
chmod 555 "$D/empty"

write_conf "$D/kestrin_agent.conf" \
  "agent_name ftp-agent" "temporal $D/spool" "transfer_mode ftp" \
  "server_ip 127.0.0.1" "server_port $PORT" "server_user anonymous" "server_pwd guest" \
  "server_path /in" "transfer_timeout 10" "xml_buffer 1" "temporal_min_size 0"

echo "== server down: the files stay in the buffer"
run_driver "$D/kestrin_agent.conf" 1 2
[[ $(count_data "$D/spool") -eq 2 ]] || fail "expected 2 buffered files, have: $(ls "$D/spool")"
grep -q "primary ftp transfer failed" "$WORK/driver.log" || fail "no ftp failure logged"

echo "== server up: new file and the buffer are delivered"
"$VSFTPD" "$D/vsftpd.conf" >>"$WORK/vsftpd.out" 2>&1 &
add_peer vsftpd $!
wait_port "$PORT" "$(peer_pid vsftpd)" || fail "vsftpd did not listen: $(cat "$WORK/vsftpd.out")"
run_driver "$D/kestrin_agent.conf" 3 1
for c in 1 2 3; do
  f="$ROOT/in/$(data_name ftp-agent "$c")"
  [[ -f $f ]] || fail "cycle $c not on the server: $(ls "$ROOT/in"); $(tail -20 "$WORK/driver.log")"
  # The script leaves the client in its default ASCII type, so line ends arrive as
  # CR LF (the same document to an XML reader).
  [[ "$(head -1 "$f")" == "cycle $c" ]] || fail "content of cycle $c"
  ! grep -q $'\r' "$f" || fail "cycle $c arrived with altered line ends"
done
[[ $(count_data "$D/spool") -eq 0 ]] || fail "buffer not drained: $(ls "$D/spool")"
# Upload order in the server's log: the new file, then the buffer oldest first.
order=$(sed -n 's/.*OK UPLOAD: .*"\/in\/\([^"]*\)".*/\1/p' "$D/vsftpd.log" | tr '\n' ' ')
want="$(data_name ftp-agent 3) $(data_name ftp-agent 1) $(data_name ftp-agent 2) "
[[ "$order" == "$want" ]] || fail "upload order: $order (wanted $want)"
stop_peer vsftpd
echo "PASS"
