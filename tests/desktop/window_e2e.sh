#!/usr/bin/env bash
# Starts the program on a virtual display inside a D-Bus session, waits until
# the page served by the app protocol has asked through the bridge whether a
# session is stored (its last start-up step before it draws the sign-in or home
# view), checks the window's size and takes a screenshot.
set -euo pipefail
kasmo=$1
out_dir=${2:-$(dirname "$kasmo")/test-artifacts}
mkdir -p "$out_dir"
work=$(mktemp -d)
cleanup() {
  [[ -n "${app_pid:-}" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to fd 3.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 30 display <&3 || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$display"

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export KASMO_DEBUG_IPC=1 LANG=C.UTF-8

dbus-run-session -- "$kasmo" >"$work/stdout.log" 2>"$work/stderr.log" &
app_pid=$!

deadline=$((SECONDS + 60))
until grep -q '^\[ipc\] has_session ok$' "$work/stderr.log" 2>/dev/null; do
  if ! kill -0 "$app_pid" 2>/dev/null || ((SECONDS > deadline)); then
    echo "FAIL: the page never asked whether a session is stored"; cat "$work/stderr.log"; exit 1
  fi
  sleep 0.2
done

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
