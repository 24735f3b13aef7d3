#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb), stopped afterwards.
#   on_display.sh COMMAND [ARGS...]
set -uo pipefail
log=$(mktemp)
exec {xvfb_fd}<> <(:)
Xvfb -displayfd "$xvfb_fd" -screen 0 1280x1024x24 -nolisten tcp >"$log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null; rm -f "$log"' EXIT
read -r -t 30 display <&"$xvfb_fd" || { echo "Xvfb did not start"; cat "$log"; exit 1; }
DISPLAY=":$display" "$@"
