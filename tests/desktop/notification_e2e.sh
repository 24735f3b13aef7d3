#!/usr/bin/env bash
# Desktop notifications of the real program on a virtual display with a window
# manager, a private sound server and a notification service of the tests' own
# on a session bus that starts no service by itself:
#  - the page's notification object is in place before the page's scripts (it
#    settles its permission as the page loads);
#  - a recording started with Ctrl+Shift+R while the window is minimized gives
#    the "recording started" notification from "Kasmo" with the program's
#    image, in the interface's language (Turkish or English, as settings.json
#    says), and the window stays out of sight;
#  - with `notifications` off in settings.json a recording start gives none;
#  - a body with markup in it (a meeting title from the service) reaches a
#    service that reads markup escaped, so it shows as the text it is;
#  - with no notification service the recording starts, the page's call gets
#    its error, and the program goes on (the next press stops the recording).
#   notification_e2e.sh KASMO NOTIFICATION_SERVICE
set -uo pipefail
kasmo=$1
service=$2
source "$(dirname "$0")/desktop_session.sh"

# A session bus without service files: no notification daemon the machine
# happens to have is started on demand.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

start_display
start_session_bus "$work/bus.conf"
start_window_manager
start_private_pulse

notes=$work/notifications
settings_file=$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json
mkdir -p "$(dirname "$settings_file")"

check() { # check WHAT ACTUAL EXPECTED
  [[ $2 == "$3" ]] || fail "$1: got \"$2\", expected \"$3\""
}
note_count() { if [[ -f $notes ]]; then wc -l <"$notes"; else echo 0; fi; }
wav_count() { find "$XDG_DATA_HOME/io.kasmo.desktop/recordings" -name 'kasmo-*.wav' 2>/dev/null | wc -l; }
ipc_count() { grep -c "^\[ipc\] $2 " "$work/$1.err"; }

start_service() {
  "$service" "$notes" "$@" >"$work/service.out" 2>&1 &
  service_pid=$!
  desktop_pids="$desktop_pids $service_pid"
  wait_until 10 grep -q '^ready$' "$work/service.out" ||
    { echo "the notification service did not start: $(cat "$work/service.out")"; exit 1; }
}
launch() {
  start_kasmo "$1" --minimized
  wait_for_ipc "$1" has_session
  wait_until 10 eval '! main_window_shown' || fail "$1: the window did not start out of sight"
  # Asked once, by the injected object while the page loads; the page has no
  # notification object of its own.
  check "$1: the injected object's permission calls" "$(ipc_count "$1" 'plugin:notification|is_permission_granted')" 1
}
quit() {
  kill "$kasmo_pid"
  wait "$kasmo_pid" 2>/dev/null
}
# Ctrl+Shift+R, until the recording's file is there and the page has moved to
# the recording view (whose meetings poll calls list_meetings at once).
start_recording() {
  local name=$1 wavs polls
  wavs=$(wav_count)
  polls=$(ipc_count "$name" list_meetings)
  xdotool key ctrl+shift+r
  wait_until 15 eval '(($(wav_count) > wavs))' || { fail "$name: Ctrl+Shift+R started no recording"; return 1; }
  wait_until 15 eval '(($(ipc_count "$name" list_meetings) > polls))' ||
    fail "$name: the page did not show the recording"
}
# The notification for the recording's start, in full: app, summary, body, image hint.
expect_started_note() {
  local name=$1 expected=$2 before=$3
  wait_until 15 eval '(($(note_count) > before))' || { fail "$name: no notification"; return 1; }
  check "$name: the notification" "$(sed -n "$((before + 1))p" "$notes")" "$expected"
  main_window_shown && fail "$name: the window came up with the notification"
}

start_service

printf '{"lang":"tr"}\n' >"$settings_file"
before=$(note_count)
launch tr
start_recording tr &&
  expect_started_note tr $'Kasmo\tKayıt başladı\tBitirmek için Ctrl+Shift+R ya da tepsideki Kasmo simgesi.\timage-data' "$before"
quit

printf '{"lang":"en"}\n' >"$settings_file"
before=$(note_count)
launch en
start_recording en &&
  expect_started_note en $'Kasmo\tRecording started\tPress Ctrl+Shift+R or use the Kasmo tray icon to stop.\timage-data' "$before"
check "en: notifications for one start" "$(($(note_count) - before))" 1
quit

# Switched off: the page asks nothing and nothing is shown.
printf '{"lang":"en","notifications":false}\n' >"$settings_file"
before=$(note_count)
launch off
start_recording off
sleep 1 # what a notification would have needed
check "off: the page's notification calls" "$(grep -c '^\[ipc\] plugin:notification|' "$work/off.err")" 1
check "off: notifications" "$(note_count)" "$before"
quit

# A service that reads the body as markup gets a meeting's title escaped.
kill "$service_pid"
wait "$service_pid" 2>/dev/null
start_service --markup
printf '{"lang":"en"}\n' >"$settings_file"
before=$(note_count)
launch markup
page "(new Notification('Summary ready', {body: 'Notes for <a href=\"https://x.example/\">Q3 & <img src=\"file:///etc/passwd\"></a> are ready.'}), true)" >/dev/null
wait_until 15 eval '(($(note_count) > before))' || fail "markup: no notification"
check "markup: the notification" "$(sed -n "$((before + 1))p" "$notes")" \
  $'Kasmo\tSummary ready\tNotes for &lt;a href=&quot;https://x.example/&quot;&gt;Q3 &amp; &lt;img src=&quot;file:///etc/passwd&quot;&gt;&lt;/a&gt; are ready.\timage-data'
quit

# No notification service: the page's call fails, the recording runs, and the
# next press stops it (the window comes up for the review).
kill "$service_pid"
wait "$service_pid" 2>/dev/null
printf '{"lang":"en"}\n' >"$settings_file"
launch none
start_recording none
wait_until 15 grep -q '^\[ipc\] plugin:notification|notify err$' "$work/none.err" ||
  fail "none: the page's notify call was not answered with an error"
xdotool key ctrl+shift+r
wait_until 15 main_window_shown || fail "none: Ctrl+Shift+R did not stop the recording"
quit

finish "notification e2e"
