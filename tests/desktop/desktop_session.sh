# Sourced: a private desktop session for the program's end-to-end tests: a
# temporary home with its own XDG folders, a virtual display (Xvfb), a session
# bus, and a private PulseAudio server (see tests/recorder/private_pulse.sh).
# Everything is stopped and removed on exit.
#
#   source tests/desktop/desktop_session.sh
#   start_display                  # sets DISPLAY
#   start_session_bus [CONFIG]     # sets DBUS_SESSION_BUS_ADDRESS; CONFIG replaces the standard session configuration
#   start_window_manager           # openbox, so that windows can be minimized and brought back
#   start_private_pulse            # sound devices for recordings
#   start_keyring                  # a Secret Service (gnome-keyring) on the session bus
#   store_token TOKEN              # the program's stored device token, as a sign-in leaves it
#   start_fake_service [ARGS...]   # the tests' meeting service (its program in $fake_service); sets KASMO_API
#   start_kasmo NAME [ARGS...]     # the program in the background; logs in $work/NAME.{out,err}; pid in $kasmo_pid
#   page EXPRESSION...             # evaluates each in the program's page (through WebKit's remote inspector)
#   page_until SECONDS EXPRESSION  # polls EXPRESSION in the page until it is true
#   wait_for_ipc NAME COMMAND      # until the page's COMMAND was answered (KASMO_DEBUG_IPC lines)
#   main_window_shown              # true while the window "Kasmo" is mapped
#   minimize_main_window           # minimizes it through the window manager, until it is out of sight
#   wait_until SECONDS CMD...      # polls CMD until it succeeds
#   fail TEXT                      # prints, counts a failure; `finish` ends the script with its result

source "$(dirname "${BASH_SOURCE[0]}")/../recorder/private_pulse.sh"

export KASMO_DEBUG_IPC=1 LANG=C.UTF-8
desktop_pids=
failures=0

stop_desktop_session() {
  [[ -n $desktop_pids ]] && kill $desktop_pids 2>/dev/null || true
  wait 2>/dev/null || true
  stop_private_pulse
}
trap stop_desktop_session EXIT

start_display() {
  exec {xvfb_fd}<> <(:)
  Xvfb -displayfd "$xvfb_fd" -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  desktop_pids="$desktop_pids $!"
  local display
  read -r -t 30 display <&"$xvfb_fd" || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$display"
}

start_session_bus() {
  local address config=(--session)
  [[ -n ${1:-} ]] && config=(--config-file="$1")
  address=$(dbus-daemon "${config[@]}" --fork --nopidfile --print-address=1 --print-pid=1 | {
    read -r a
    read -r p
    echo "$a $p"
  })
  export DBUS_SESSION_BUS_ADDRESS=${address% *}
  desktop_pids="$desktop_pids ${address##* }"
}

start_window_manager() {
  # No configuration: no key bindings of its own that could take the program's.
  printf '<openbox_config xmlns="http://openbox.org/3.4/rc"/>\n' >"$work/openbox.xml"
  openbox --sm-disable --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1 &
  desktop_pids="$desktop_pids $!"
  wait_until 10 eval 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { echo "the window manager did not start"; cat "$work/openbox.log"; exit 1; }
}

start_keyring() {
  mkdir -p "$HOME/.cache" "$XDG_DATA_HOME/keyrings"
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}

store_token() {
  printf %s "$1" | secret-tool store --label="Kasmo device token" xdg:schema io.kasmo.desktop \
    service io.kasmo.desktop account device-token
}

start_fake_service() {
  "$fake_service" "$@" >"$work/service.out" 2>"$work/service.err" &
  desktop_pids="$desktop_pids $!"
  wait_until 10 grep -q '^http' "$work/service.out" || { echo "the meeting service did not start"; exit 1; }
  export KASMO_API=$(head -n1 "$work/service.out") no_proxy=127.0.0.1
}

# Each program started here opens WebKit's remote inspector on a port of its own.
inspector_port=$((20000 + RANDOM % 20000))
page() { node --experimental-websocket "$(dirname "${BASH_SOURCE[0]}")/page_probe.mjs" "$inspector_port" "$@"; }
page_until() {  # page_until SECONDS EXPRESSION: until it is true in the page
  local seconds=$1 expression=$2
  wait_until "$seconds" eval '[[ $(page "$expression" 2>/dev/null) == true ]]'
}

start_kasmo() {
  WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:$inspector_port \
    start_kasmo_plain "$@"
}

start_kasmo_plain() {
  local name=$1
  shift
  "$kasmo" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  kasmo_pid=$!
  desktop_pids="$desktop_pids $kasmo_pid"
}

wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

wait_for_ipc() {
  wait_until 60 grep -q "^\[ipc\] $2 ok\$" "$work/$1.err" ||
    { echo "the page never had $2 answered"; cat "$work/$1.err"; exit 1; }
}

main_window_shown() { xdotool search --onlyvisible --name '^Kasmo$' >/dev/null 2>&1; }

minimize_main_window() {
  local wid
  wid=$(xdotool search --onlyvisible --name '^Kasmo$' 2>/dev/null | head -n1)
  [[ -n $wid ]] && xdotool windowminimize "$wid" && wait_until 5 eval '! main_window_shown'
}

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

finish() {
  if ((failures)); then
    for f in "$work"/*.err; do
      [[ -s $f ]] && { echo "--- $f"; tail -n 40 "$f"; }
    done
    exit 1
  fi
  echo "$1: all checks passed"
}
