# shellcheck shell=bash
# Helpers that work alike on Linux and on macOS, whose bash is 3.2 (no associative
# arrays) and which has neither GNU timeout nor md5sum, and whose sed and stat take
# other options than GNU's ("sed -i", "stat -c"); and the loopback helpers of the
# end-to-end tests and the measurement scripts. Sourced, not run.

# The directory for scratch files: TMPDIR (which ends in "/" on macOS) without a
# trailing "/", else /tmp.
temp_base() {
  local base=${TMPDIR:-/tmp}
  while [ "${#base}" -gt 1 ] && [ "${base%/}" != "$base" ]; do base=${base%/}; done
  printf '%s' "$base"
}

# kill_after <seconds> <pid>: a watchdog in the background that kills the process
# (SIGKILL) should it still run after <seconds>; it ends as soon as the process does.
kill_after() {
  local limit=$1 pid=$2
  (
    ticks=0
    while kill -0 "$pid" 2>/dev/null; do
      if [ "$ticks" -ge $((limit * 10)) ]; then
        kill -KILL "$pid" 2>/dev/null
        exit 0
      fi
      sleep 0.1
      ticks=$((ticks + 1))
    done
  ) </dev/null >/dev/null 2>&1 &
}

# run_limited <seconds> <command...>: runs the command (standard input from
# /dev/null), killed when it still runs after <seconds>; returns its exit status.
run_limited() {
  local limit=$1 pid status=0
  shift
  "$@" </dev/null &
  pid=$!
  kill_after "$limit" "$pid"
  wait "$pid" || status=$?
  return "$status"
}

# The lower-case hexadecimal MD5 of standard input, of a text, of a file. "type -P"
# and "command" find and run the tools themselves, never a function of that name.
md5_stream() {
  if type -P md5sum >/dev/null 2>&1; then
    command md5sum | cut -d' ' -f1
  else
    command md5 -q
  fi
}
md5_text() { printf '%s' "$1" | md5_stream; }
md5_file() { md5_stream <"$1"; }

# edit_in_place <file> <filter command...>: runs the command with the file on standard
# input and puts what it prints in the file's place. In place of "sed -i", whose
# arguments GNU and BSD sed read differently; the file keeps its mode and owner.
edit_in_place() {
  local file=$1 edited
  shift
  edited=$(mktemp "$file.edit.XXXXXX") || return 1
  if "$@" <"$file" >"$edited"; then
    cat "$edited" >"$file"
    rm -f "$edited"
  else
    rm -f "$edited"
    return 1
  fi
}

# file_mode <path>: the permission bits in octal (GNU "stat -c %a", BSD "stat -f %Lp").
file_mode() { stat -c %a "$1" 2>/dev/null || stat -f %Lp "$1"; }

# free_port: a TCP port on 127.0.0.1 that nothing listens on at the moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_port <port> [pid]: until something listens on 127.0.0.1:<port> (10 s at most);
# fails at once when the process <pid>, which is to listen there, has ended.
wait_port() {
  local port=$1 pid=${2:-} i
  for ((i = 0; i < 200; i++)); do
    if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$port" 2>/dev/null; then
      return 0
    fi
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nothing listens on port $port" >&2
  return 1
}
