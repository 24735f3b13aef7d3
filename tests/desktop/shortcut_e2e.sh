#!/usr/bin/env bash
# The global shortcut in the real program on a virtual display with a window
# manager, a tray (tray-probe's watcher) and a private sound server:
# Ctrl+Shift+R, typed while the window is hidden, starts a recording and the
# next one stops it (the window then comes up for the review); held down it
# toggles once; when another program holds the keys the start says so and
# goes on, and the tray's toggle still records; with `globalShortcut` off in
# settings.json the keys stay free, and a save that turns it on takes them.
#   shortcut_e2e.sh KASMO X11_GRAB_KEY TRAY_PROBE
set -uo pipefail
kasmo=$1
grab_key=$2
probe=$3
source "$(dirname "$0")/desktop_session.sh"
start_display
start_session_bus
start_window_manager
start_private_pulse
"$probe" watcher >"$work/watcher.out" 2>&1 &
desktop_pids="$desktop_pids $!"
wait_until 10 grep -q '^ready$' "$work/watcher.out" || { echo "the watcher did not start"; exit 1; }

recordings=$XDG_DATA_HOME/io.kasmo.desktop/recordings
wavs() { find "$recordings" -name 'kasmo-*.wav' 2>/dev/null | sort; }
has_wavs() { (($(wavs | grep -c .) >= $1)); }
newest_wav() { wavs | tail -n1; }
holds_sound() { (($(stat -c %s "$(newest_wav)") > 44)); }
# Finished: the header's sizes match the file.
wav_complete() {
  local size riff data
  size=$(stat -c %s "$1")
  riff=$(od -An -t u4 -j 4 -N 4 "$1" | tr -d ' ')
  data=$(od -An -t u4 -j 40 -N 4 "$1" | tr -d ' ')
  ((size > 44 && riff == size - 8 && data == size - 44))
}

launch() {
  start_kasmo "$1" --minimized
  wait_for_ipc "$1" has_session # the setup hook, and with it the shortcut's registration, is done
  # With a tray, "--minimized" hides the window.
  wait_until 10 eval '! main_window_shown' || fail "$1: the window did not start out of sight"
}
quit() {
  kill "$kasmo_pid"
  wait "$kasmo_pid" 2>/dev/null
}
# Starts with the recording's file, stops with the window coming up (the
# recording waits for its review), complete.
press_to_start() {
  xdotool key ctrl+shift+r
  wait_until 15 has_wavs "$1" || { fail "Ctrl+Shift+R started no recording"; return 1; }
  wait_until 10 holds_sound || fail "the recording holds no sound"
  main_window_shown && fail "the window came up when the recording started"
}
press_to_stop() {
  xdotool key ctrl+shift+r
  wait_until 15 main_window_shown || { fail "Ctrl+Shift+R did not stop the recording"; return 1; }
  wav_complete "$(newest_wav)" || fail "the stopped recording is not a complete WAV"
}

# Another program holds Ctrl+Shift+R: one line on standard error, and the program runs.
"$grab_key" hold >"$work/holder.out" 2>&1 &
holder=$!
desktop_pids="$desktop_pids $holder"
wait_until 10 grep -q '^held$' "$work/holder.out" || fail "the other program could not take Ctrl+Shift+R"
launch taken
lines=$(grep -c '^\[shortcut\] kaydedilemedi: ' "$work/taken.err")
[[ $lines == 1 ]] || fail "expected one \"[shortcut] kaydedilemedi: \" line, found $lines"
grep -q '^\[shortcut\] kaydedilemedi: Control+Shift+R is taken by another program' "$work/taken.err" ||
  fail "the line does not say why"
# The tray's toggle (its menu's first item) records all the same.
wait_until 10 eval '"$probe" menu 2>/dev/null | grep -q "^Kayda başla"' || fail "the tray has no menu"
"$probe" click 1
wait_until 15 has_wavs 1 || fail "the tray's toggle started no recording while the keys are taken"
wait_until 10 holds_sound || fail "the recording holds no sound"
"$probe" click 1
wait_until 15 eval 'wav_complete "$(newest_wav)"' || fail "the tray's toggle did not stop the recording"
quit
kill "$holder"
wait "$holder" 2>/dev/null

# Pressed twice while the window is hidden: a recording starts and stops.
launch keys
"$grab_key" probe && fail "the program does not hold Ctrl+Shift+R"
press_to_start 2 && press_to_stop
quit

# Held for a second, the keys repeat, and the recording starts once: a second
# toggle would bring the window up, a third would start another file.
launch held
xdotool keydown ctrl+shift+r
sleep 1
xdotool keyup ctrl+shift+r
wait_until 15 has_wavs 3 || fail "held Ctrl+Shift+R started no recording"
wait_until 2 main_window_shown && fail "held Ctrl+Shift+R toggled more than once"
(($(wavs | grep -c .) == 3)) || fail "held Ctrl+Shift+R started $(($(wavs | grep -c .) - 2)) recordings"
press_to_stop
quit

# Off in the settings: nothing is grabbed and the keys do nothing.
mkdir -p "$XDG_CONFIG_HOME/io.kasmo.desktop"
printf '{"globalShortcut": false}\n' >"$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json"
launch off
"$grab_key" probe || fail "Ctrl+Shift+R is held although the setting is off"
xdotool key ctrl+shift+r
wait_until 2 has_wavs 4 && fail "Ctrl+Shift+R recorded although the setting is off"
main_window_shown && fail "Ctrl+Shift+R brought the window up although the setting is off"
# Turned on by a save of the settings: the keys are the program's again.
page "(async () => {
  const call = (cmd, args) => webkit.messageHandlers.kasmo.postMessage(JSON.stringify({ cmd, args }));
  const s = JSON.parse(await call('get_settings', {})).ok;
  s.globalShortcut = true;
  return call('set_settings', { settings: s });
})()" >/dev/null
wait_until 5 eval '! "$grab_key" probe' || fail "a save with the setting on did not take Ctrl+Shift+R"
press_to_start 4 && press_to_stop
quit

finish "shortcut e2e"
