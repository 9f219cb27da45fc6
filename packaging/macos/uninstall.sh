#!/bin/bash
# Removes the Kestrin VQS Endpoint from this Mac: stops the agent service and the
# menu-bar item, removes the programs, the service definitions and the package
# receipt. The configuration, the log and the data files stay unless --purge is
# given. Run as root:
#   sudo /usr/local/share/kestrin_agent/uninstall.sh [--purge]
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=packaging/kestrin_layout.sh.in
. "$here/kestrin_layout.sh"
# shellcheck source=packaging/macos/install_lib.sh
. "$here/install_lib.sh"

purge=0
case ${1:-} in
  '') ;;
  --purge) purge=1 ;;
  *)
    printf 'usage: sudo %s [--purge]\n' "$0" >&2
    exit 2
    ;;
esac
[ "$(id -u)" -eq 0 ] || kestrin_fail "run as root: sudo $0 $*"

kestrin_stop_tray
kestrin_stop_service

rm -f "${kestrin_daemon_plist:?}" "${kestrin_tray_agent_plist:?}" "${kestrin_newsyslog_conf:?}"
for program in $kestrin_programs; do
  rm -f "${kestrin_bindir:?}/$program"
done
rm -rf "${kestrin_tray_app:?}" "${kestrin_libdir:?}"
# The folder of this script, with the setup window and its files.
rm -rf "${kestrin_datadir:?}"
/usr/sbin/pkgutil --forget "$kestrin_pkg_id" >/dev/null 2>&1 || true

if [ "$purge" = 1 ]; then
  rm -rf "${kestrin_home:?}" "${kestrin_logdir:?}" "${kestrin_spooldir:?}"
  kestrin_log "removed, with $kestrin_home, $kestrin_logdir and $kestrin_spooldir"
else
  kestrin_log "removed; kept $kestrin_home, $kestrin_logdir and $kestrin_spooldir (--purge removes them)"
fi
