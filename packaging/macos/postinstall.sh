#!/bin/bash
# Installer package, after the files are laid out:
#  1. creates /etc/kestrin/kestrin_agent.conf from the shipped template when there is
#     none (an existing configuration is never replaced);
#  2. on that first install, shows the setup window to the user at the console and
#     applies its settings (not when the installer runs from the command line, not
#     without a console user; Skip keeps the template's settings);
#  3. loads and starts the agent service and the console user's menu-bar item.
# Arguments from the installer: package path, install location, target volume.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=packaging/kestrin_layout.sh.in
. "$here/kestrin_layout.sh"
# shellcheck source=packaging/macos/install_lib.sh
. "$here/install_lib.sh"

volume=${3:-/}
root=${volume%/}

fresh=0
if kestrin_install_initial_conf "$root$kestrin_template" "$root$kestrin_conf"; then
  fresh=1
  kestrin_log "created $kestrin_conf from $kestrin_template"
fi

# A system on another volume starts its service when it boots.
[ "$volume" = "/" ] || exit 0

user=$(kestrin_console_user)
setup_program="$kestrin_setup_app/Contents/MacOS/kestrin_setup"
if [ "$fresh" = 1 ] && [ -n "$user" ] && [ -z "${COMMAND_LINE_INSTALL:-}" ] && [ -x "$setup_program" ]; then
  uid=$(id -u "$user") || kestrin_fail "cannot find the user id of $user"
  # The settings may hold passwords: the file is readable by root only.
  output=$(mktemp /tmp/kestrin_setup.XXXXXX) || kestrin_fail "cannot create a temporary file"
  trap 'rm -f "$output"' EXIT
  # The window runs as the user, in the user's graphical session.
  if /bin/launchctl asuser "$uid" /usr/bin/sudo -u "$user" -H "$setup_program" >"$output"; then
    if kestrin_apply_setup_output "$output" "$kestrin_conf" "$kestrin_conf_lib"; then
      kestrin_log "applied the settings of the setup window to $kestrin_conf"
    else
      kestrin_log "the settings of the setup window could not be applied; edit $kestrin_conf"
    fi
  else
    kestrin_log "setup window skipped; $kestrin_conf keeps the shipped settings"
  fi
fi

kestrin_start_service
kestrin_start_tray
exit 0
