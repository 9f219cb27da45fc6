#!/bin/bash
# Installer package, before the files are laid out: refuses a macOS older than the
# programs need, then stops the agent service and the console user's menu-bar item so
# that their programs can be replaced.
# Arguments from the installer: package path, install location, target volume.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=packaging/kestrin_layout.sh.in
. "$here/kestrin_layout.sh"
# shellcheck source=packaging/macos/install_lib.sh
. "$here/install_lib.sh"

volume=${3:-/}
# Programs on another volume do not run now: nothing to stop, no release to compare.
[ "$volume" = "/" ] || exit 0

release=$(kestrin_macos_release) || kestrin_fail "cannot read the macOS release"
kestrin_version_at_least "$release" "$kestrin_macos_min" ||
  kestrin_fail "this package needs macOS $kestrin_macos_min or later; this Mac runs $release"

kestrin_stop_tray
kestrin_stop_service
exit 0
