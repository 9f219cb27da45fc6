# shellcheck shell=bash
# shellcheck disable=SC2154  # the kestrin_* values come from kestrin_layout.sh
# Functions of the installer package's scripts and of the uninstaller: the service,
# the menu-bar item, the first configuration. Sourced after kestrin_layout.sh, from
# bash 3.2 (macOS's /bin/bash); the configuration functions also run on Linux, where
# they are tested.

kestrin_log() { printf 'kestrin: %s\n' "$*"; }
kestrin_fail() {
  printf 'kestrin: %s\n' "$*" >&2
  exit 1
}

# kestrin_version_at_least HAVE WANT: true when the dotted version HAVE is WANT or
# later (11.7 >= 11.0, 14.2.1 >= 14.2, 10.16 < 11.0).
kestrin_version_at_least() {
  local have=$1 want=$2 h w
  while [ -n "$have" ] || [ -n "$want" ]; do
    h=${have%%.*}
    w=${want%%.*}
    case $h in '' | *[!0-9]*) h=0 ;; esac
    case $w in '' | *[!0-9]*) w=0 ;; esac
    [ "$((10#$h))" -gt "$((10#$w))" ] && return 0
    [ "$((10#$h))" -lt "$((10#$w))" ] && return 1
    case $have in *.*) have=${have#*.} ;; *) have= ;; esac
    case $want in *.*) want=${want#*.} ;; *) want= ;; esac
  done
  return 0
}

# kestrin_macos_release [SW_VERS]: the macOS release (14.5). sw_vers (SW_VERS in the
# tests) runs with LC_ALL=C and without SYSTEM_VERSION_COMPAT, under which macOS 11
# and later call themselves 10.16.
kestrin_macos_release() {
  /usr/bin/env -u SYSTEM_VERSION_COMPAT LC_ALL=C "${1:-/usr/bin/sw_vers}" -productVersion
}

# kestrin_install_initial_conf TEMPLATE CONF: copies the template to CONF, readable
# by its owner only (it may hold passwords), when CONF does not exist. True when it
# did so, false when CONF was there already (an administrator's file stays as it is).
kestrin_install_initial_conf() {
  local template=$1 conf=$2 tmp
  if [ -e "$conf" ] || [ -L "$conf" ]; then
    return 1
  fi
  [ -f "$template" ] || kestrin_fail "no configuration template $template"
  mkdir -p "$(dirname "$conf")" || kestrin_fail "cannot create the folder of $conf"
  tmp=$(mktemp "$(dirname "$conf")/.kestrin_agent.conf.XXXXXX") || kestrin_fail "cannot create a file beside $conf"
  if ! { cat "$template" >"$tmp" && chmod 600 "$tmp" && mv "$tmp" "$conf"; }; then
    rm -f "$tmp"
    kestrin_fail "cannot write $conf"
  fi
  return 0
}

# kestrin_apply_setup_output OUTPUT CONF CONF_LIB: applies what kestrin_setup printed
# on Apply to the configuration CONF. Either key=value lines, each set with
# kvqs_set_conf from CONF_LIB, or the marker line and a whole configuration file,
# which replaces CONF. The changes are made on a copy that replaces CONF only when
# all of them succeeded; CONF keeps its owner and mode. Fails, leaving CONF as it
# was, on a line that is not key=value or a key that kvqs_set_conf refuses.
kestrin_apply_setup_output() {
  local output=$1 conf=$2 conf_lib=$3 marker='# kestrin-setup:full-conf'
  local first work line key value status=0
  [ -s "$output" ] || return 0
  IFS= read -r first <"$output" || true
  work=$(mktemp "$(dirname "$conf")/.kestrin_setup.XXXXXX") || kestrin_fail "cannot create a file beside $conf"
  # cp -p gives the copy the mode, owner and group of the configuration.
  if ! cp -p "$conf" "$work"; then
    rm -f "$work"
    kestrin_fail "cannot copy $conf"
  fi
  if [ "$first" = "$marker" ]; then
    tail -n +2 "$output" >"$work" || status=1
  else
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        *=*) ;;
        *)
          printf 'kestrin: the setup window printed a line that is not key=value: %s\n' "$line" >&2
          status=1
          break
          ;;
      esac
      key=${line%%=*}
      value=${line#*=}
      # The values travel as arguments, never as part of the script text.
      if ! /bin/bash -c '. "$0" && kvqs_set_conf "$1" "$2" "$3"' "$conf_lib" "$work" "$key" "$value"; then
        status=1
        break
      fi
    done <"$output"
  fi
  if [ "$status" -ne 0 ] || ! mv -f "$work" "$conf"; then
    rm -f "$work"
    printf 'kestrin: %s was left as it was\n' "$conf" >&2
    return 1
  fi
  return 0
}

# ---- macOS only ----------------------------------------------------------------

# The user at the login window's console, or nothing.
kestrin_console_user() {
  local user
  user=$(stat -f %Su /dev/console 2>/dev/null) || return 0
  case $user in '' | root | loginwindow | _mbsetupuser) return 0 ;; esac
  printf '%s\n' "$user"
}

kestrin_service_loaded() { /bin/launchctl print "system/$kestrin_service_label" >/dev/null 2>&1; }

# Stops and unloads the agent service, if it is loaded.
kestrin_stop_service() {
  if kestrin_service_loaded; then
    /bin/launchctl bootout "system/$kestrin_service_label" || kestrin_fail "cannot stop the service $kestrin_service_label"
  fi
}

# Loads and starts the agent service; a service still loaded is restarted.
kestrin_start_service() {
  if ! /bin/launchctl bootstrap system "$kestrin_daemon_plist"; then
    kestrin_service_loaded || kestrin_fail "cannot load the service from $kestrin_daemon_plist"
    /bin/launchctl kickstart -k "system/$kestrin_service_label" || kestrin_fail "cannot start the service $kestrin_service_label"
  fi
}

# The menu-bar item of the console user (the other users' sessions pick the new one
# up at their next login).
kestrin_stop_tray() {
  local user uid
  user=$(kestrin_console_user)
  [ -n "$user" ] || return 0
  uid=$(id -u "$user") || return 0
  /bin/launchctl bootout "gui/$uid/$kestrin_tray_label" >/dev/null 2>&1 || true
}

kestrin_start_tray() {
  local user uid
  user=$(kestrin_console_user)
  [ -n "$user" ] || return 0
  [ -f "$kestrin_tray_agent_plist" ] || return 0
  uid=$(id -u "$user") || return 0
  /bin/launchctl bootstrap "gui/$uid" "$kestrin_tray_agent_plist" ||
    kestrin_log "the menu-bar item starts at the next login of $user"
}
