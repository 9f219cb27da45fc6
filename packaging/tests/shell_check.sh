#!/usr/bin/env bash
# bash -n and shellcheck on every shell script of the tree (scripts/, bench/,
# tests/e2e/, packaging/), the generated layout given as $2 included. shellcheck's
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
[ "$status" -eq 0 ] && echo "checked ${#scripts[@]} shell scripts"
exit "$status"
