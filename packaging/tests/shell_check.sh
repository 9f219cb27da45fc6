#!/usr/bin/env bash
# bash -n and shellcheck on every shell script of the tree (scripts/, bench/,
# tests/e2e/, packaging/), the generated layout given as $2 included, and a check that
# the scripts that also run on a Mac need nothing bash 3.2 and macOS lack. shellcheck's
# settings and the reasons for what it is told to skip are in .shellcheckrc.
#   packaging/tests/shell_check.sh <source-dir> [generated-script...]
set -euo pipefail
source_dir=${1:?usage: shell_check.sh <source-dir> [generated-script...]}
shift
cd "$source_dir"
# Skipped, and said so, where shellcheck is missing (scripts/bootstrap.sh installs it).
command -v shellcheck >/dev/null || { echo "SKIP: no shellcheck on this system"; exit 77; }

scripts=()
while IFS= read -r -d '' script; do
  scripts+=("$script")
done < <(find scripts bench tests/e2e packaging -name '*.sh' -type f -print0 | sort -z)
scripts+=("$@")

status=0
for script in "${scripts[@]}"; do
  bash -n "$script" || { echo "bash -n failed: $script" >&2; status=1; }
done
# From the source root, so that the scripts' "source=" directives resolve.
shellcheck -x "${scripts[@]}" || status=1

# The scripts that also run on a Mac (the end-to-end tests, the ones CTest runs from
# bench/, the package's scripts) keep to bash 3.2 and to tools macOS has: no
# associative arrays, mapfile, case-changing expansions, namerefs, coproc, "|&" or
# "&>>", no GNU timeout and no md5sum (tests/e2e/portable_lib.sh stands in for them),
# no GNU-only options of sed, stat, readlink and date ("sed -i", "stat -c", "readlink -f",
# "date -d"; portable_lib.sh has edit_in_place and file_mode), and no function that
# hides macOS's md5 tool, which portable_lib.sh runs.
mac_scripts=()
while IFS= read -r -d '' script; do
  mac_scripts+=("$script")
done < <(find tests/e2e packaging/macos packaging/setup packaging/tests/install_lib_test.sh bench/delivery_stress.sh \
  bench/lib.sh -name '*.sh' -type f ! -name portable_lib.sh -print0 | sort -z)
not_on_mac='declare -A|local -A|mapfile|readarray|[$][{][A-Za-z_][A-Za-z0-9_]*(,,?|\^\^?)[}]|(declare|local) -n|coproc|[|]&|&>>|wait -n'
not_on_mac+='|(^|[;&|(]|[$][(])[[:space:]]*timeout[[:space:]]|md5sum'
not_on_mac+='|(^|[;&|[:space:]])md5[[:space:]]*[(][)]'
not_on_mac+='|(^|[^A-Za-z0-9_-])sed[[:space:]]+(-[A-Za-z]+[[:space:]]+)*(-[A-Za-z]*i|--in-place)'
not_on_mac+='|(^|[^A-Za-z0-9_-])stat[[:space:]]+(-c|--format|--printf)|readlink[[:space:]]+-[A-Za-z]*f|date[[:space:]]+(-d|--date)'
if grep -nE "$not_on_mac" "${mac_scripts[@]}"; then
  echo "the lines above use what macOS's bash 3.2 or its tools lack" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "checked ${#scripts[@]} shell scripts"
exit "$status"
