#!/usr/bin/env bash
# The program's tray on a virtual display, with a private session bus and
# sound server, in the three desktops it meets:
#  - a StatusNotifierWatcher with a host (tray-probe): the item's properties
#    and menu, Turkish by default and English from the settings file, and
#    relabelled at once by a save of the settings; Activate brings a window
#    hidden by "--minimized" up; the menu's toggle starts and stops a
#    recording and relabels the menu and the tooltip; quit during a recording
#    ends the program with 0 and leaves a complete WAV, pending at the next start;
#  - an XEmbed system tray (trayer) and no watcher: a left click shows the
#    hidden window, a right click opens the menu, a close hides the window;
#  - no tray at all: "--minimized" and a close minimize the window instead;
#  - a tray that starts after a "--minimized" start (the panel at login), a
#    watcher or an XEmbed tray: the window goes into it, and its icon brings
#    the window back; a restart that the page asks for keeps the window up;
#  - a tray that goes away, a watcher or an XEmbed tray (one that ends at once, one
#    that gives its icons back before it lets the tray go): a window hidden in it
#    is minimized and can be brought up, a shown one stays, and a tray that
#    comes back leaves the window where it is until a close hides it there;
#  - a watcher that starts while the window is hidden in an XEmbed tray: the
#    icon moves to it once its host is known, or stays when it has none, and
#    the window stays hidden all the while;
#  - an XEmbed tray replaced, ten times over, by one with a StatusNotifierItem
#    host or by one that asks for another visual, destroying its sockets with
#    the icon's window in them as it goes: the program stays, the window stays
#    out of sight and can be brought up;
#  - a host that goes while its watcher stays and says nothing of it: the
#    icon goes back to trayer, or, without a tray, the window hidden in the
#    host's tray is minimized.
set -euo pipefail
kasmo=$1
probe=$2
source "$(dirname "$0")/desktop_session.sh"

check() {  # check WHAT ACTUAL EXPECTED
  [[ $2 == "$3" ]] || fail "$1: got \"$2\", expected \"$3\""
}
fatal() {
  fail "$*"
  finish "tray e2e"
}
menu_is() { [[ "$("$probe" menu 2>/dev/null | paste -sd'|')" == "$1" ]]; }
item_of() { "$probe" item 2>/dev/null | grep -q -- "-$1-1/StatusNotifierItem\$"; }
stopped() { ! kill -0 "$kasmo_pid" 2>/dev/null; }
# Sets $exit_code once the program has ended by itself ("timeout" if it does not).
await_exit() {
  exit_code=timeout
  wait_until 20 stopped || return 0
  exit_code=0
  wait "$kasmo_pid" || exit_code=$?
}
end_kasmo() {
  kill "$kasmo_pid" 2>/dev/null || true
  wait "$kasmo_pid" 2>/dev/null || true
}
# The page's call of a command, as script: call_js COMMAND ARGS_OBJECT_SCRIPT
call_js() { echo "webkit.messageHandlers.kasmo.postMessage(JSON.stringify({cmd: '$1', args: $2}))"; }
# The program's main window while it is mapped.
shown_window() { xdotool search --all --onlyvisible --pid "$kasmo_pid" --name '^Kasmo$' | head -n1; }
recordings() { find "$XDG_DATA_HOME/io.kasmo.desktop/recordings" -name '*.wav' 2>/dev/null | sort; }
# A finished WAV: the RIFF and data sizes of its header match its length.
wav_complete() {
  local path=$1 size
  size=$(stat -c %s "$path")
  ((size > 44)) &&
    [[ "$(od -An -t u4 -j 4 -N 4 "$path" | tr -d ' ')" == $((size - 8)) ]] &&
    [[ "$(od -An -t u4 -j 40 -N 4 "$path" | tr -d ' ')" == $((size - 44)) ]]
}

start_display
start_session_bus
start_private_pulse

# --- a StatusNotifierWatcher with a host ------------------------------------------
"$probe" watcher >"$work/watcher.out" 2>&1 &
watcher_pid=$!
desktop_pids="$desktop_pids $watcher_pid"
wait_until 10 grep -q '^ready$' "$work/watcher.out" || fatal "the watcher did not start: $(cat "$work/watcher.out")"

start_kasmo sni --minimized
wait_until 30 item_of "$kasmo_pid" || fatal "the item never registered"
check Id "$("$probe" get Id)" kasmo-tray
check Title "$("$probe" get Title)" Kasmo
check Category "$("$probe" get Category)" ApplicationStatus
check Status "$("$probe" get Status)" Active
check ItemIsMenu "$("$probe" get ItemIsMenu)" false
check IconPixmap "$("$probe" get IconPixmap)" 128x128
check ToolTip "$("$probe" get ToolTip)" Kasmo
idle_tr="Kayda başla [Control+Shift+R]|Kasmo'yu aç|-|Çık"
recording_tr="Kaydı bitir [Control+Shift+R]|Kasmo'yu aç|-|Çık"
wait_until 10 menu_is "$idle_tr" || fail "Turkish menu: $("$probe" menu | paste -sd'|')"
# The page has started by now, so a window that setup had not hidden would show.
wait_for_ipc sni has_session
main_window_shown && fail "--minimized with a watcher: the window is shown"
"$probe" call Activate
wait_until 10 main_window_shown || fail "Activate did not bring the window up"
"$probe" call ContextMenu
wait_until 10 "$probe" popup-menu || fail "ContextMenu opened no menu"
xdotool key Escape
wait_until 10 sh -c "! '$probe' popup-menu" || fail "the menu did not close"

"$probe" click 1
wait_until 15 menu_is "$recording_tr" || fail "toggle did not start a recording: $("$probe" menu | paste -sd'|')"
check "ToolTip while recording" "$("$probe" get ToolTip)" "Kasmo — ● REC"
sleep 2 # the recording's length
"$probe" click 1
wait_until 15 menu_is "$idle_tr" || fail "toggle did not stop the recording: $("$probe" menu | paste -sd'|')"
check "ToolTip after the stop" "$("$probe" get ToolTip)" Kasmo
check "recordings after the stop" "$(recordings | wc -l)" 1

"$probe" click 1
wait_until 15 menu_is "$recording_tr" || fail "toggle did not start a second recording"
sleep 1
"$probe" click 4
await_exit
check "exit code of quit while recording" "$exit_code" 0
check "recordings after quit" "$(recordings | wc -l)" 2
while read -r wav; do
  wav_complete "$wav" || fail "$wav is incomplete: $(stat -c %s "$wav") bytes, header $(od -An -t u4 -j 4 -N 4 "$wav") $(od -An -t u4 -j 40 -N 4 "$wav")"
done < <(recordings)

mkdir -p "$XDG_CONFIG_HOME/io.kasmo.desktop"
printf '{"lang":"en"}' >"$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json"
start_kasmo sni_en
wait_until 30 item_of "$kasmo_pid" || fatal "the item never registered (English)"
wait_until 10 menu_is "Start recording [Control+Shift+R]|Open Kasmo|-|Quit" ||
  fail "English menu: $("$probe" menu | paste -sd'|')"
# The next start lists both recordings of the run that quit while recording.
wait_for_ipc sni_en has_session
while read -r wav; do
  page "(async () => JSON.parse(await $(call_js pending_recordings '{}')).ok.some((r) => r.path === '$wav'))()" |
    grep -q true || fail "$wav is not pending at the next start: $(page "$(call_js pending_recordings '{}')")"
done < <(recordings)
# Saving the settings relabels the tray at once.
page "(async () => { const s = JSON.parse(await $(call_js get_settings '{}')).ok; s.lang = 'tr';
                     return $(call_js set_settings '{settings: s}'); })()" >/dev/null
wait_until 5 menu_is "$idle_tr" || fail "set_settings did not relabel the menu: $("$probe" menu | paste -sd'|')"
"$probe" click 4
await_exit
check "exit code of quit" "$exit_code" 0
rm "$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json"
kill "$watcher_pid"
wait "$watcher_pid" || true

# --- an XEmbed system tray, no watcher ------------------------------------------------
trayer --edge top --align right --widthtype request --height 32 >"$work/trayer.log" 2>&1 &
trayer_pid=$!
desktop_pids="$desktop_pids $trayer_pid"
wait_until 10 "$probe" xembed-tray || fatal "trayer did not take the system tray: $(cat "$work/trayer.log")"

start_kasmo xembed --minimized
wait_until 30 xdotool search --onlyvisible --name '^kasmo-tray$' >/dev/null 2>&1 || fatal "no icon in the tray"
icon=$(xdotool search --onlyvisible --name '^kasmo-tray$' | head -n1)
wait_for_ipc xembed has_session
main_window_shown && fail "--minimized with a system tray: the window is shown"
xdotool mousemove --window "$icon" 4 4 click 1
wait_until 10 main_window_shown || fail "a left click on the icon did not bring the window up"
xdotool mousemove --window "$icon" 4 4 click 3
wait_until 10 "$probe" popup-menu || fail "a right click on the icon opened no menu"
xdotool key Escape
check "close with a system tray" "$("$probe" close "$(shown_window)" 10)" hidden
end_kasmo
kill "$trayer_pid"
wait "$trayer_pid" || true
wait_until 10 sh -c "! '$probe' xembed-tray" || fatal "the system tray did not go"

# --- no tray at all ---------------------------------------------------------------------
# With no window manager the request to minimize is what can be seen: the
# program asks for it (WM_CHANGE_STATE, or the initial state of a new window).
start_kasmo bare
wait_until 30 main_window_shown || fatal "the window did not show"
check "close without a tray" "$("$probe" close "$(shown_window)" 10)" iconify
end_kasmo

start_kasmo bare_minimized --minimized
wait_until 30 main_window_shown || fatal "the window did not map"
window=$(shown_window)
xprop -id "$window" WM_HINTS | grep -q 'Initial state is Iconic State' ||
  fail "--minimized without a tray: $(xprop -id "$window" WM_HINTS)"
xprop -id "$window" _NET_WM_STATE | grep -q '_NET_WM_STATE_HIDDEN' ||
  fail "--minimized without a tray: $(xprop -id "$window" _NET_WM_STATE)"
end_kasmo

# --- a tray that starts after the program -------------------------------------------------
# With a window manager, which keeps a minimized window out of sight (iconic)
# until something brings it up.
start_window_manager
iconic() { xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'; }
# The main window as the window manager shows it: the icon's tooltip, which
# also reads "Kasmo", is no window of the manager's.
main_window_up() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$kasmo_pid" --name '^Kasmo$' 2>/dev/null); do
    xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'window state: Normal' && return 0
  done
  return 1
}
# The main window, iconic; GTK's own leader window bears the name too.
iconic_main_window() {
  local w
  for w in $(xdotool search --all --pid "$kasmo_pid" --name '^Kasmo$' 2>/dev/null); do
    iconic "$w" && echo "$w" && return 0
  done
  return 1
}
withdrawn() { ! xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: \(Iconic\|Normal\)'; }
late_tray() {  # late_tray NAME START_TRAY BRING_UP
  start_kasmo "$1" --minimized
  wait_for_ipc "$1" has_session
  local window
  wait_until 10 iconic_main_window >/dev/null || { fail "$1: --minimized without a tray is not iconic"; end_kasmo; return; }
  window=$(iconic_main_window)
  "$2"
  wait_until 10 withdrawn "$window" || fail "$1: the tray that came later did not take the minimized window"
  "$3"
  wait_until 10 main_window_up || fail "$1: the late tray's icon did not bring the window up"
  end_kasmo
}
start_watcher() {
  "$probe" watcher >"$work/late_watcher.out" 2>&1 &
  watcher_pid=$!
  desktop_pids="$desktop_pids $watcher_pid"
  wait_until 10 grep -q '^ready$' "$work/late_watcher.out" || fatal "the late watcher did not start"
  # The program's item, when one runs.
  stopped || wait_until 10 item_of "$kasmo_pid" || fail "the item did not register with a watcher that came later"
}
activate() { "$probe" call Activate; }
icon_shown() { xdotool search --onlyvisible --name '^kasmo-tray$' >/dev/null 2>&1; }
start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 >"$work/late_trayer.log" 2>&1 &
  trayer_pid=$!
  desktop_pids="$desktop_pids $trayer_pid"
  wait_until 10 "$probe" xembed-tray || fatal "trayer did not take the system tray: $(cat "$work/late_trayer.log")"
  stopped || wait_until 10 icon_shown || fail "no icon in the late tray"
}
stop_trayer() {
  kill "$trayer_pid"
  wait "$trayer_pid" || true
  wait_until 10 sh -c "! '$probe' xembed-tray" || fatal "the system tray did not go"
}
click_icon() { xdotool mousemove --window "$(xdotool search --onlyvisible --name '^kasmo-tray$' | head -n1)" 4 4 click 1; }
late_tray late_watcher start_watcher activate
kill "$watcher_pid"
wait "$watcher_pid" || true
late_tray late_xembed start_trayer click_icon

# "Update and restart" from the window of a start at login: the new start keeps
# the window up, though the first one was started with "--minimized".
start_kasmo restart --minimized
wait_for_ipc restart has_session
main_window_up && fail "--minimized with a system tray: the window is shown"
# The page's call never completes: the process is replaced meanwhile.
page "($(call_js plugin:process\|restart '{}'), true)" >/dev/null || true
wait_until 30 main_window_up || fail "the restart the page asked for did not bring the window up"
check "arguments after the restart" "$(tr '\0' ' ' </proc/"$kasmo_pid"/cmdline)" "$kasmo "
end_kasmo
stop_trayer

# --- a tray that goes away ------------------------------------------------------------------
# A panel that quits or crashes takes the icon with it: a window hidden in its
# tray becomes minimized, so that the task bar can bring it up, and a shown one
# stays. A tray that comes back leaves the window where it is; a close then
# hides it into that tray.
stop_watcher() {
  kill "$watcher_pid"
  wait "$watcher_pid" || true
}
# The main window as the window manager shows it, as main_window_up finds it.
up_main_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$kasmo_pid" --name '^Kasmo$' 2>/dev/null); do
    xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'window state: Normal' && echo "$w" && return 0
  done
  return 1
}
# As a task bar does: _NET_ACTIVE_WINDOW, which the window manager honours by deiconifying.
bring_up() { xdotool windowactivate "$(iconic_main_window)"; }
tray_goes() {  # tray_goes NAME START_TRAY STOP_TRAY
  local name=$1 window
  "$2"
  start_kasmo "$name" --minimized
  wait_for_ipc "$name" has_session
  main_window_up && fail "$name: --minimized with a tray: the window is shown"
  "$3"
  wait_until 10 iconic_main_window >/dev/null ||
    { fail "$name: the window hidden by --minimized is not minimized once the tray is gone"; end_kasmo; return; }
  "$2"
  sleep 1 # room for a wrong move once the icon shows again
  iconic_main_window >/dev/null || fail "$name: the tray that came back moved the minimized window"
  bring_up
  wait_until 10 main_window_up || fail "$name: the minimized window could not be brought up"
  window=$(up_main_window)
  check "$name: close with the tray back" "$("$probe" close "$window" 10)" hidden
  wait_until 10 withdrawn "$window" || fail "$name: the close did not hide the window into the tray that came back"
  "$3"
  wait_until 10 iconic_main_window >/dev/null ||
    { fail "$name: the window closed to the tray is not minimized once the tray is gone"; end_kasmo; return; }
  bring_up
  wait_until 10 main_window_up || fail "$name: the window closed to the tray could not be brought up"
  "$2"
  "$3"
  sleep 1 # room for a wrong move once the icon is gone
  main_window_up || fail "$name: the window shown when the tray went is not shown"
  end_kasmo
}
# A panel that gives its icons back while it shuts down and lets the tray go
# a moment later.
start_undocking_tray() {
  "$probe" xembed-manager 3 >"$work/undocking_tray.out" 2>&1 &
  undocking_pid=$!
  desktop_pids="$desktop_pids $undocking_pid"
  wait_until 10 grep -q '^ready$' "$work/undocking_tray.out" ||
    fatal "the undocking tray did not start: $(cat "$work/undocking_tray.out")"
  stopped || wait_until 10 icon_shown || fail "no icon in the undocking tray"
}
stop_undocking_tray() {
  kill "$undocking_pid"
  wait "$undocking_pid" || true
}
tray_goes gone_watcher start_watcher stop_watcher
tray_goes gone_xembed start_trayer stop_trayer
tray_goes gone_undocking start_undocking_tray stop_undocking_tray

# --- an icon that moves from an XEmbed tray to a watcher -------------------------------------
# A panel that restarts, or a tray service that starts late at login, brings a
# watcher while the window is hidden in trayer. The icon leaves trayer only
# for a host that shows it; the window stays hidden, checked throughout the move.
tray_move() {  # tray_move NAME ICON_STAYS(yes|no) WATCHER_ARGS...
  local name=$1 stays=$2 window polls=0
  shift 2
  start_trayer
  start_kasmo "$name"
  wait_for_ipc "$name" has_session
  wait_until 30 main_window_up || { fail "$name: the window did not show"; end_kasmo; stop_trayer; return; }
  window=$(up_main_window)
  check "$name: close into trayer" "$("$probe" close "$window" 10)" hidden
  wait_until 10 withdrawn "$window" || fail "$name: the close did not hide the window"
  "$probe" watcher "$@" >"$work/$name.watcher" 2>&1 &
  watcher_pid=$!
  desktop_pids="$desktop_pids $watcher_pid"
  until grep -q '^registered ' "$work/$name.watcher" && ((polls >= 30)); do
    ((polls++ < 150)) || { fail "$name: the item did not register with the watcher"; break; }
    withdrawn "$window" || { fail "$name: the window left the tray ($polls polls into the move)"; break; }
    [[ $stays == no ]] || icon_shown || { fail "$name: the icon left trayer ($polls polls into the move)"; break; }
    sleep 0.1
  done
  [[ $stays == yes ]] || wait_until 5 eval '! icon_shown' || fail "$name: trayer still shows the icon the host shows"
  end_kasmo
  stop_watcher
  stop_trayer
}
tray_move moved no
tray_move unmoved yes no-host

# --- a tray replaced while the window is hidden in it ------------------------------------------
# The old tray destroys its sockets, the icon's window in them, at the moment
# the item moves to a host, or as the icon unmaps to make its window anew for
# a new tray's visual; the program's X requests on that window then fail.
# Between the rounds the icon comes back to the tray. The window stays hidden,
# or is minimized when for a moment no tray shows the icon.
tray_swap() {  # tray_swap NAME sni|xembed
  local name=$1 window polls=0
  "$probe" xembed-swap "$2" 10 >"$work/$name.swap" 2>&1 &
  swap_pid=$!
  desktop_pids="$desktop_pids $swap_pid"
  wait_until 10 grep -q '^ready$' "$work/$name.swap" || fatal "$name: the tray did not start: $(cat "$work/$name.swap")"
  start_kasmo "$name"
  wait_for_ipc "$name" has_session
  if ! wait_until 30 main_window_up; then
    fail "$name: the window did not show"
    end_kasmo
    kill "$swap_pid"
    return
  fi
  window=$(up_main_window)
  check "$name: close into the tray" "$("$probe" close "$window" 10)" hidden
  wait_until 10 withdrawn "$window" || fail "$name: the close did not hide the window"
  kill -USR1 "$swap_pid"
  until grep -q '^done$' "$work/$name.swap"; do
    if stopped; then
      await_exit
      fail "$name: the program ended with $exit_code after $(grep -c '^swapped' "$work/$name.swap") rounds"
      break
    fi
    kill -0 "$swap_pid" 2>/dev/null || { fail "$name: the tray gave up: $(cat "$work/$name.swap")"; break; }
    withdrawn "$window" || iconic "$window" || { fail "$name: the window came up during the swaps"; break; }
    ((polls++ < 600)) || { fail "$name: the swaps did not end"; break; }
    sleep 0.1
  done
  if ! stopped; then
    if withdrawn "$window"; then click_icon; else bring_up; fi
    wait_until 10 main_window_up || fail "$name: the window could not be brought up after the swaps"
  fi
  end_kasmo
  kill "$swap_pid"
  wait "$swap_pid" || true
}
tray_swap swapped_to_sni sni
tray_swap swapped_to_xembed xembed

# --- a host that goes while its watcher stays --------------------------------------------------
# The watcher answers for its hosts but sends no signal when one goes, which
# the protocol allows. With trayer, the window is closed into it and a host
# then takes the icon, as in a session whose tray service starts late.
start_host() {
  "$probe" host >"$work/host.out" 2>&1 &
  host_pid=$!
  desktop_pids="$desktop_pids $host_pid"
  wait_until 10 grep -q '^ready$' "$work/host.out" || fatal "the host did not start: $(cat "$work/host.out")"
}
host_goes() {  # host_goes NAME WITH_TRAYER(yes|no) SIGNAL
  local name=$1 window
  [[ $2 == yes ]] && start_trayer
  "$probe" watcher hosts >"$work/$name.watcher" 2>&1 &
  watcher_pid=$!
  desktop_pids="$desktop_pids $watcher_pid"
  wait_until 10 grep -q '^ready$' "$work/$name.watcher" || fatal "$name: the watcher did not start"
  [[ $2 == yes ]] || start_host
  start_kasmo "$name"
  wait_for_ipc "$name" has_session
  wait_until 30 main_window_up || fatal "$name: the window did not show"
  window=$(up_main_window)
  check "$name: close into the tray" "$("$probe" close "$window" 10)" hidden
  wait_until 10 withdrawn "$window" || fail "$name: the close did not hide the window"
  if [[ $2 == yes ]]; then
    start_host
    wait_until 10 eval '! icon_shown' || fail "$name: the icon did not move from trayer to the host"
  fi
  kill -"$3" "$host_pid"
  wait "$host_pid" || true
  if [[ $2 == yes ]]; then
    wait_until 5 icon_shown || fail "$name: the icon did not come back to trayer"
    withdrawn "$window" || fail "$name: the window left the tray"
    click_icon
  else
    wait_until 5 iconic "$window" || fail "$name: the window hidden in the host's tray was not minimized"
    bring_up
  fi
  wait_until 10 main_window_up || fail "$name: the window could not be brought up"
  end_kasmo
  stop_watcher
  [[ $2 == no ]] || stop_trayer
}
host_goes host_gone_to_trayer yes KILL
host_goes host_gone_bare no TERM

finish "tray e2e"
