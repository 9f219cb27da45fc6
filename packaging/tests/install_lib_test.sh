#!/usr/bin/env bash
# The installer package's configuration functions (packaging/macos/install_lib.sh),
# run with bash against the shipped template and kvqs_set_conf.
set -euo pipefail
src=${KESTRIN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
# shellcheck source=packaging/macos/install_lib.sh
. "$src/packaging/macos/install_lib.sh"
# shellcheck source=tests/e2e/portable_lib.sh
. "$src/tests/e2e/portable_lib.sh"
template="$src/packaging/setup/kestrin_agent.conf"
conf_lib="$src/packaging/setup/kestrin_conf_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-install-lib.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
not() { ! "$@"; }
value_of() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$2"; }

# ---- release comparison --------------------------------------------------------
while read -r have want expected; do
  if kestrin_version_at_least "$have" "$want"; then got=yes; else got=no; fi
  check "$have at least $want: $expected" [ "$got" = "$expected" ]
done <<'CASES'
11.0 11.0 yes
11.7.10 11.0 yes
14.2.1 14.2 yes
14.2 14.2.1 no
10.16 11.0 no
10.15.7 11 no
12 11.6 yes
11.0 12.0 no
15.0 9.9 yes
CASES

# ---- the release sw_vers reports ------------------------------------------------
# A stand-in for sw_vers that answers as macOS 14 does: 10.16 under
# SYSTEM_VERSION_COMPAT=1, and nothing when the locale is not C.
sw_vers="$work/sw_vers"
cat >"$sw_vers" <<'TOOL'
#!/bin/sh
[ "$1" = -productVersion ] || exit 2
[ "${LC_ALL-}" = C ] || exit 3
if [ "${SYSTEM_VERSION_COMPAT-}" = 1 ]; then echo 10.16; else echo 14.5; fi
TOOL
chmod 755 "$sw_vers"
for compat in unset 0 1; do
  release=$(
    export LC_ALL=POSIX SYSTEM_VERSION_COMPAT=$compat
    [ "$compat" != unset ] || unset SYSTEM_VERSION_COMPAT
    kestrin_macos_release "$sw_vers"
  ) || release=failed
  check "the release with SYSTEM_VERSION_COMPAT $compat is the real one: $release" [ "$release" = 14.5 ]
done

# ---- the first configuration ----------------------------------------------------
conf="$work/etc/kestrin/kestrin_agent.conf"
check "the first install creates the configuration" kestrin_install_initial_conf "$template" "$conf"
check "the configuration is the template" cmp -s "$template" "$conf"
check "only its owner reads the configuration" [ "$(file_mode "$conf")" = 600 ]
echo "server_ip 192.0.2.1" >"$conf"
check "an existing configuration is kept" not kestrin_install_initial_conf "$template" "$conf"
check "... and left as it was" [ "$(cat "$conf")" = "server_ip 192.0.2.1" ]
ln -s "$work/elsewhere" "$work/link.conf"
check "a dangling link counts as an existing configuration" not kestrin_install_initial_conf "$template" "$work/link.conf"

# ---- what the setup window printed ----------------------------------------------
fresh() {
  rm -f "$conf"
  kestrin_install_initial_conf "$template" "$conf"
}

fresh
printf 'server_ip=kestrin.example.net\nremote_config=1\ngroup=Mac fleet\nserver_pwd=p=ss word\nxml_buffer=0\n' >"$work/form"
check "form settings apply" kestrin_apply_setup_output "$work/form" "$conf" "$conf_lib"
check "server_ip set" [ "$(value_of server_ip "$conf")" = kestrin.example.net ]
check "a value with blanks set" [ "$(value_of group "$conf")" = "Mac fleet" ]
check "a value holding = set whole" [ "$(value_of server_pwd "$conf")" = "p=ss word" ]
check "remote_config and xml_buffer set" [ "$(value_of remote_config "$conf")$(value_of xml_buffer "$conf")" = 10 ]
check "the configuration keeps its mode" [ "$(file_mode "$conf")" = 600 ]

printf '# kestrin-setup:full-conf\nserver_ip 198.51.100.4\ninterval 60\n' >"$work/full"
check "a whole file applies" kestrin_apply_setup_output "$work/full" "$conf" "$conf_lib"
check "... and is the configuration" [ "$(cat "$conf")" = "$(printf 'server_ip 198.51.100.4\ninterval 60')" ]
check "... with the mode kept" [ "$(file_mode "$conf")" = 600 ]

# Refused output leaves the configuration exactly as it was, with no copies beside it.
for bad in 'server_ip=a.example\nno equals sign\n' 'server_ip=a.example\nbad key!=1\n' \
  'server_ip=a.example\ngroup=two  blanks\n'; do
  fresh
  printf '%b' "$bad" >"$work/bad"
  check "refused: $bad" not kestrin_apply_setup_output "$work/bad" "$conf" "$conf_lib" 2>/dev/null
  check "unchanged after: $bad" cmp -s "$template" "$conf"
done
check "no temporary files left" [ "$(find "$work/etc/kestrin" -name '.*' | wc -l)" -eq 0 ]

: >"$work/empty"
fresh
check "empty output changes nothing" kestrin_apply_setup_output "$work/empty" "$conf" "$conf_lib"
check "... indeed" cmp -s "$template" "$conf"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "install_lib checks passed"
