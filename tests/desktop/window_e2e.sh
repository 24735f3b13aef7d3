#!/usr/bin/env bash
# Starts the program on a virtual display inside a D-Bus session, waits until
# the page served by the app protocol has asked through the bridge whether a
# session is stored (its last start-up step before it draws the sign-in or home
# view), checks the window's size and takes a screenshot. The display, the bus
# and the program all end with the script (desktop_session.sh).
set -euo pipefail
kasmo=$1
out_dir=${2:-$(dirname "$kasmo")/test-artifacts}
mkdir -p "$out_dir"
source "$(dirname "$0")/desktop_session.sh"
start_display
start_session_bus
start_kasmo_plain app
wait_for_ipc app has_session

wid=$(xdotool search --sync --onlyvisible --name '^Kasmo$' | head -n1)
eval "$(xdotool getwindowgeometry --shell "$wid")"
if [[ "$WIDTH" != 500 || "$HEIGHT" != 780 ]]; then
  echo "FAIL: window is ${WIDTH}x${HEIGHT}, expected 500x780"; exit 1
fi

# The page draws after its first answers: photograph until it shows something.
deadline=$((SECONDS + 30))
while :; do
  import -display "$DISPLAY" -window "$wid" "$out_dir/window.png"
  stddev=$(convert "$out_dir/window.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
  awk -v s="$stddev" 'BEGIN { exit !(s >= 0.01) }' && break
  if ((SECONDS > deadline)); then echo "FAIL: the screenshot is blank"; exit 1; fi
  sleep 0.5
done
echo "window e2e: page answered, window 500x780, screenshot in $out_dir/window.png"
