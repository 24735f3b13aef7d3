#!/usr/bin/env bash
# The silent update check of the real program against an update host that
# never answers: the program's HTTPS goes through a proxy of the test's own
# that takes the connection and says nothing. The check, which the page runs
# at every start, must end with an error in bounded time, and the program
# goes on.
#   update_check_e2e.sh KASMO
set -uo pipefail
kasmo=$1
source "$(dirname "$0")/desktop_session.sh"
start_display
start_session_bus
start_private_pulse

node -e '
  const net = require("net");
  const held = [];
  const server = net.createServer((c) => { held.push(c); c.once("data", (d) => console.log(String(d).split("\r\n")[0])); });
  server.listen(0, "127.0.0.1", () => console.log("port " + server.address().port));
' >"$work/proxy.out" 2>&1 &
desktop_pids="$desktop_pids $!"
wait_until 10 grep -q '^port ' "$work/proxy.out" || { echo "the proxy did not start"; exit 1; }
port=$(sed -n 's/^port //p' "$work/proxy.out")
export https_proxy=http://127.0.0.1:$port HTTPS_PROXY=http://127.0.0.1:$port

start_kasmo silent_host
wait_for_ipc silent_host has_session
wait_until 10 grep -q '^CONNECT ' "$work/proxy.out" || fail "the update check did not reach the host: $(cat "$work/proxy.out")"
wait_until 120 grep -q '^\[ipc\] plugin:updater|check err$' "$work/silent_host.err" ||
  fail "the update check against a silent host did not end"
kill -0 "$kasmo_pid" 2>/dev/null || fail "the program ended"

finish "update check e2e"
