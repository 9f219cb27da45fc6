#!/usr/bin/env bash
# Renders the desktop programs on a virtual display (Xvfb) with a window manager and a
# panel that hosts tray icons, and writes the screenshots of the README to docs/:
#   docs/setup-en.png       kestrin_setup in English, advanced section open
#   docs/setup-es.png       the same in Spanish (a user whose first language is es-MX)
#   docs/tray-running.png   the KestrinTray menu while the agent service runs
#   docs/tray-stopped.png   the same while it is stopped (dimmed icon)
# The tray menu comes from tray_preview: the real status item and menu over a
# service in a fixed state. Usage: scripts/screenshots.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/bootstrap.sh screenshots
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j8 --target kestrin_setup KestrinTray tray_preview

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp" "$work/run" docs
chmod 700 "$work/run"
export TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8

# The server picks a free display number and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; exit 1; }
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY

convert -size 1280x800 gradient:'#6b8fb8'-'#c9d6e3' "$work/background.png"
# display sets the root window background and then exits with status 1.
display -window root "$work/background.png" || true
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
tint2 -c scripts/screenshots/tint2rc >"$work/tint2.log" 2>&1 &
pids+=($!)
sleep 1

# The first visible window of a process, once it is there.
window_of() {
  local pid=$1 win=""
  for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no window of process $pid" >&2; return 1; }
  echo "$win"
}

# setup_shot LANGUAGE OUTPUT GROUP: fills the form, opens the advanced section through
# the keyboard (server, group, remote, then the triangle), captures the window with its
# frame, and closes it with Escape (status 1, nothing printed, no draft left).
setup_shot() {
  local language=$1 output=$2 group=$3
  LANGUAGE=$language "$build/setup/kestrin_setup" >"$work/setup.out" &
  local pid=$!
  local win
  win=$(window_of "$pid")
  xdotool windowactivate --sync "$win"
  xdotool type --delay 15 "monitor.example.com"
  xdotool key Tab
  xdotool type --delay 15 "$group"
  xdotool key Tab Tab space
  sleep 0.5
  # Back from the triangle to the agent name: ten fields and checkboxes up.
  for _ in $(seq 10); do xdotool key shift+Tab; done
  xdotool type --delay 15 "reception-mac"
  xdotool key Tab Tab
  xdotool type --delay 15 "Madrid,Lisbon"
  xdotool key Tab
  xdotool type --delay 15 "300"
  xdotool key Tab
  xdotool type --delay 15 "secret"
  sleep 0.5
  import -frame -window "$win" "$output"
  xdotool key Escape
  local status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 1 ] || [ -s "$work/setup.out" ] || [ -n "$(ls -A "$work/tmp/KestrinVQS" 2>/dev/null)" ]; then
    echo "kestrin_setup did not end as skipped (status $status)" >&2
    return 1
  fi
  echo "wrote $output"
}

# tray_shot STATE OUTPUT: the menu bar's right end with the menu open under the icon.
tray_shot() {
  local state=$1 output=$2
  "$build/tray/preview/tray_preview" "$state" tray/kestrinvqs_icon.png &
  local pid=$!
  sleep 3
  import -window root "$work/root.png"
  convert "$work/root.png" -crop 440x230+840+0 +repage "$output"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "wrote $output"
}

setup_shot en docs/setup-en.png "Mac fleet"
setup_shot es_MX:es docs/setup-es.png "Oficina Madrid"
tray_shot running docs/tray-running.png
tray_shot stopped docs/tray-stopped.png
