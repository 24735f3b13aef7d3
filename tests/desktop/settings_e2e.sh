#!/usr/bin/env bash
# The settings screen's start-at-login switch in the real program: signed in
# against the tests' meeting service, the user turns the switch on (the
# session's autostart entry starts this program minimized), and off again
# (the entry is gone). The page is read and driven through WebKit's own
# remote inspector.
#   settings_e2e.sh KASMO FAKE_MEETING_SERVICE
set -uo pipefail
kasmo=$1
fake_service=$2
source "$(dirname "$0")/desktop_session.sh"
start_display
start_session_bus
start_keyring
store_token tok-7f3a
start_private_pulse
start_fake_service
start_kasmo app
wait_for_ipc app list_meetings

entry=$XDG_CONFIG_HOME/autostart/io.kasmo.desktop.desktop
switch="[...document.querySelectorAll('label.toggle-row')].find((l) => l.textContent.includes('Start at login'))
        ?.querySelector('input[role=switch]')"

page "(() => { const b = [...document.querySelectorAll('nav.tabbar button')].find((n) => n.textContent.includes('Settings'));
               if (!b) return false; b.click(); return true; })()" | grep -q true || fail "no Settings tab"
page_until 20 "!!($switch)" || fail "the settings screen shows no start-at-login switch"
page "($switch).checked" | grep -q false || fail "start at login is on for a new user"

page "($switch).click()" >/dev/null
wait_until 10 test -f "$entry" || fail "switching on wrote no autostart entry"
grep -qxF "Exec=$(realpath "$kasmo") --minimized" "$entry" ||
  fail "the autostart entry does not start this program minimized: $(cat "$entry" 2>/dev/null)"
page_until 10 "($switch).checked" || fail "the switch does not show on"

page "($switch).click()" >/dev/null
wait_until 10 eval '[[ ! -e $entry ]]' || fail "switching off left the autostart entry"
page_until 10 "!($switch).checked" || fail "the switch does not show off"

finish "settings e2e"
