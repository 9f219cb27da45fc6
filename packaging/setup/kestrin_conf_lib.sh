# shellcheck shell=bash
# Shell functions for editing kestrin_agent.conf from installer scripts and from
# kestrin_setup. Source this file from bash (3.2 or later) and pass every value as an
# argument, never as part of a script text:
#
#   /bin/bash -c '. "$0" && kvqs_set_conf "$1" "$2" "$3"' kestrin_conf_lib.sh FILE KEY VALUE
#
# The agent reads a line as a key and a value; the value is the rest of the line with
# every run of white space shrunk to one blank. kvqs_set_conf stores only values that
# the agent reads back unchanged and refuses every other value with a message on
# standard error, leaving the file as it was.

# kvqs_set_conf FILE KEY VALUE
# Sets KEY to VALUE in the configuration file FILE: the first line that sets the key
# is replaced; without one, the first commented-out line of the key ("#key ..." or
# "# key ...") is; otherwise the line is appended. Later lines that set the same key
# are commented out, so the file holds the key once. The file is replaced through a
# temporary file in its own directory and keeps its permission bits and owner; a
# symbolic link stays a link and its target is rewritten.
# Exit status: 0 when the key is set, 1 when the value, key or file is refused or the
# file cannot be written, 2 for a wrong number of arguments.
kvqs_set_conf() (
  # A subshell, so the locale and shell options below never reach the caller.
  export LC_ALL=C
  shopt -s nocasematch

  fail() {
    printf 'kvqs_set_conf: %s\n' "$1" >&2
    exit 1
  }

  if [ $# -ne 3 ]; then
    printf 'kvqs_set_conf: usage: kvqs_set_conf FILE KEY VALUE\n' >&2
    exit 2
  fi
  file=$1
  key=$2
  value=$3

  case $key in
    '' | *[!A-Za-z0-9_]*) fail "invalid key \"$key\": use letters, digits and underscores" ;;
  esac

  # Values the agent would not read back as they are.
  [ -n "$value" ] || fail "the value of $key is empty; the configuration file cannot hold an empty value"
  nl='
'
  case $value in
    *"$nl"* | *$'\r'*) fail "the value of $key holds a line break" ;;
    *$'\t'* | *$'\v'* | *$'\f'*) fail "the value of $key holds a tab or another white-space control character" ;;
    ' '* | *' ') fail "the value of $key starts or ends with a blank, which the agent drops" ;;
    *'  '*) fail "the value of $key holds repeated blanks, which the agent reads as one" ;;
  esac
  # The agent also splits at the Unicode spaces (UTF-8 bytes): U+0085, U+00A0, U+1680,
  # U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
  for space in $'\xc2\x85' $'\xc2\xa0' $'\xe1\x9a\x80' \
    $'\xe2\x80\x80' $'\xe2\x80\x81' $'\xe2\x80\x82' $'\xe2\x80\x83' $'\xe2\x80\x84' \
    $'\xe2\x80\x85' $'\xe2\x80\x86' $'\xe2\x80\x87' $'\xe2\x80\x88' $'\xe2\x80\x89' \
    $'\xe2\x80\x8a' $'\xe2\x80\xa8' $'\xe2\x80\xa9' $'\xe2\x80\xaf' $'\xe2\x81\x9f' \
    $'\xe3\x80\x80'; do
    case $value in
      *"$space"*) fail "the value of $key holds a Unicode space character, which the agent reads as a blank" ;;
    esac
  done
  # The agent refuses a whole file with a line of 65536 bytes or more (the newline included).
  [ $((${#key} + 1 + ${#value} + 1)) -le 65536 ] || fail "the value of $key is too long for one configuration line"

  [ -f "$file" ] || fail "no configuration file \"$file\""
  [ -r "$file" ] && [ -w "$file" ] || fail "cannot read and write \"$file\""

  lines=()
  n=0
  while IFS= read -r line || [ -n "$line" ]; do
    lines[n]=$line
    n=$((n + 1))
  done <"$file" || fail "cannot read \"$file\""

  setting="$key $value"
  active=-1
  commented=-1
  i=0
  while [ $i -lt $n ]; do
    line=${lines[i]}
    text=${line#"${line%%[![:space:]]*}"}
    case $text in
      '#'*)
        if [ $active -lt 0 ] && [ $commented -lt 0 ]; then
          text=${text#"${text%%[!#]*}"}
          text=${text#"${text%%[![:space:]]*}"}
          [[ ${text%%[[:space:]]*} == "$key" ]] && commented=$i
        fi
        ;;
      *)
        if [[ ${text%%[[:space:]]*} == "$key" ]]; then
          if [ $active -lt 0 ]; then
            active=$i
          else
            lines[i]="# $line"
          fi
        fi
        ;;
    esac
    i=$((i + 1))
  done

  target=$active
  [ $target -lt 0 ] && target=$commented
  if [ $target -ge 0 ]; then
    # Files written with CR LF keep their line ending.
    case ${lines[target]} in
      *$'\r') setting="$setting"$'\r' ;;
    esac
    lines[target]=$setting
  else
    lines[n]=$setting
    n=$((n + 1))
  fi

  dir=$(dirname "$file") || fail "cannot find the directory of \"$file\""
  tmp=$(mktemp "$dir/.kvqs_set_conf.XXXXXX") || fail "cannot create a temporary file in \"$dir\""
  trap 'rm -f "$tmp"' EXIT
  if [ -L "$file" ]; then
    printf '%s\n' "${lines[@]}" >"$tmp" || fail "cannot write \"$tmp\""
    cat "$tmp" >"$file" || fail "cannot write \"$file\""
  else
    # cp -p gives the temporary file the mode, owner and group of the original.
    cp -p "$file" "$tmp" || fail "cannot copy the permissions of \"$file\""
    printf '%s\n' "${lines[@]}" >"$tmp" || fail "cannot write \"$tmp\""
    mv -f "$tmp" "$file" || fail "cannot replace \"$file\""
  fi
  exit 0
)
