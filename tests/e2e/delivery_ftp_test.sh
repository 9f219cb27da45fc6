#!/usr/bin/env bash
# "ftp" delivery through the system's ftp client to a real vsftpd on loopback
# (anonymous upload into a scratch directory). The client exits with status 0 even
# when the server is down, so this also shows that such attempts are not taken for
# deliveries: the files stay buffered until the server answers. Then a server without
# passive mode: tnftp (the ftp of Debian and Homebrew's, which macOS needs) is refused
# EPSV and PASV and uploads in active mode, which counts as delivered.
# Each distinct client among "ftp" and "tnftp" runs the whole case as "ftp" on PATH.
source "$(dirname "$0")/delivery_lib.sh"

VSFTPD=$(PATH="$PATH:/usr/sbin:/usr/local/sbin" command -v vsftpd) ||
  { echo "SKIP: no vsftpd on this system (scripts/bootstrap.sh installs it)"; exit 77; }
[[ $(id -u) -eq 0 ]] || { echo "SKIP: vsftpd needs root for its chroot"; exit 77; }
id ftp >/dev/null 2>&1 || { echo "SKIP: no user ftp for vsftpd's anonymous sessions"; exit 77; }

clients=""
for name in ftp tnftp; do
  path=$(command -v "$name") || continue
  resolved=$(python3 -c 'import os, sys; print(os.path.realpath(sys.argv[1]))' "$path")
  case " $clients " in *" $resolved "*) ;; *) clients="$clients $resolved" ;; esac
done
[[ -n "$clients" ]] || { echo "SKIP: no ftp client on this system (scripts/bootstrap.sh installs tnftp)"; exit 77; }

# vsftpd_conf <file> <port> <root> <secure chroot dir> <log> <passive: YES or NO>
vsftpd_conf() {
  cat >"$1" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$2
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$3
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
write_enable=YES
local_enable=NO
ftp_username=ftp
pasv_enable=$6
pasv_address=127.0.0.1
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$4
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file=$5
CONF
}

# start_vsftpd <conf> <port>
start_vsftpd() {
  "$VSFTPD" "$1" >>"$WORK/vsftpd.out" 2>&1 &
  add_peer vsftpd $!
  wait_port "$2" "$(peer_pid vsftpd)" || fail "vsftpd did not listen: $(cat "$WORK/vsftpd.out")"
}

n=0
for client in $clients; do
  n=$((n + 1))
  echo "== client $client"
  D=$WORK/ftp$n
  ROOT=$D/root
  mkdir -p "$ROOT/in" "$D/empty" "$D/bin"
  chmod 755 "$D"
  chmod 555 "$ROOT" "$D/empty"  # the anonymous root must not be writable
  chown ftp "$ROOT/in"
  ln -s "$client" "$D/bin/ftp"
  PORT=$(free_port)
  vsftpd_conf "$D/vsftpd.conf" "$PORT" "$ROOT" "$D/empty" "$D/vsftpd.log" YES
  vsftpd_conf "$D/active.conf" "$PORT" "$ROOT" "$D/empty" "$D/vsftpd.log" NO
  write_conf "$D/kestrin_agent.conf" \
    "agent_name ftp-agent" "temporal $D/spool" "transfer_mode ftp" \
    "server_ip 127.0.0.1" "server_port $PORT" "server_user anonymous" "server_pwd guest" \
    "server_path /in" "transfer_timeout 10" "xml_buffer 1" "temporal_min_size 0"
  log=$D/driver.log

  echo "== server down: the files stay in the buffer"
  PATH="$D/bin:$PATH" run_driver "$D/kestrin_agent.conf" 1 2 "$log"
  [[ $(count_data "$D/spool") -eq 2 ]] || fail "expected 2 buffered files, have: $(ls "$D/spool")"
  grep -q "primary ftp transfer failed" "$log" || fail "no ftp failure logged"

  echo "== server up: new file and the buffer are delivered"
  start_vsftpd "$D/vsftpd.conf" "$PORT"
  PATH="$D/bin:$PATH" run_driver "$D/kestrin_agent.conf" 3 1 "$log"
  for c in 1 2 3; do
    f="$ROOT/in/$(data_name ftp-agent "$c")"
    [[ -f $f ]] || fail "cycle $c not on the server: $(ls "$ROOT/in"); $(tail -20 "$log")"
    [[ "$(head -1 "$f")" == "cycle $c" ]] || fail "content of cycle $c"
    # Sent in binary mode: the line ends arrive as they are.
    ! grep -q $'\r' "$f" || fail "cycle $c arrived with altered line ends"
  done
  [[ $(count_data "$D/spool") -eq 0 ]] || fail "buffer not drained: $(ls "$D/spool")"
  # Upload order in the server's log: the new file, then the buffer oldest first.
  order=$(sed -n 's/.*OK UPLOAD: .*"\/in\/\([^"]*\)".*/\1/p' "$D/vsftpd.log" | tr '\n' ' ')
  want="$(data_name ftp-agent 3) $(data_name ftp-agent 1) $(data_name ftp-agent 2) "
  [[ "$order" == "$want" ]] || fail "upload order: $order (wanted $want)"
  stop_peer vsftpd

  echo "== a server without passive mode: the client's active-mode upload counts"
  start_vsftpd "$D/active.conf" "$PORT"
  PATH="$D/bin:$PATH" run_driver "$D/kestrin_agent.conf" 4 1 "$log"
  [[ -f "$ROOT/in/$(data_name ftp-agent 4)" ]] || fail "cycle 4 not on the server: $(tail -20 "$log")"
  [[ $(count_data "$D/spool") -eq 0 ]] || fail "cycle 4 kept in the buffer: $(grep 'cycle 4' "$log")"
  stop_peer vsftpd
done
echo "PASS"
