#!/usr/bin/env bash
# Meeting audio in the real program: signed in against the tests' meeting
# service, the user opens a meeting, goes to its transcript and clicks a
# time; the audio is downloaded into the cache, the player plays it from the
# program's loopback media origin, and its position moves past that time.
# The page is read and driven through WebKit's own remote inspector.
#   audio_e2e.sh KASMO FAKE_MEETING_SERVICE
set -uo pipefail
kasmo=$1
fake_service=$2
source "$(dirname "$0")/desktop_session.sh"
start_display
start_session_bus
start_keyring
store_token tok-7f3a
start_private_pulse

sox -n -r 16000 -c 1 -b 16 "$work/meeting.wav" synth 40 sine 440 vol 0.3
cat >"$work/meeting.json" <<'JSON'
{"id":"m1","title":"Audio check","date":"2026-12-01T09:00:00Z","kind":"general","status":"DONE",
 "durationSec":40,"participants":[{"name":"Ayşe Yılmaz"}],"shortSummary":"A tone.","decisions":[],
 "actionItems":[],"segments":[{"speaker":"A","name":"Ayşe Yılmaz","start":0,"text":"Start."},
 {"speaker":"B","name":"Burak Demir","start":20,"text":"Twenty seconds in."}]}
JSON
start_fake_service --meeting m1 "$work/meeting.json" --audio m1 audio/wav "$work/meeting.wav"
start_kasmo app
wait_for_ipc app list_meetings

click_text() {  # click_text SELECTOR TEXT: the first element matching both
  page "(() => { const e = [...document.querySelectorAll('$1')].find((n) => n.textContent.includes('$2'));
                  if (!e) return false; e.click(); return true; })()" | grep -q true
}

click_text "nav.tabbar button" "Meetings" || fail "no Meetings tab"
page_until 20 "document.body.innerText.includes('Audio check')" || fail "the meeting list does not show the meeting"
click_text "li.click" "Audio check" || fail "the meeting could not be opened"
page_until 20 "document.body.innerText.includes('Transcript')" || fail "the meeting did not open"
click_text "button" "Transcript" || fail "no transcript tab"
page_until 20 "[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === '00:20')" ||
  fail "the transcript shows no 00:20"
click_text "button" "00:20" || fail "the time could not be clicked"

# The audio came through the cache and the loopback origin, and plays past 00:20.
page_until 30 "(() => { const a = document.querySelector('audio');
                       return !!a && !a.paused && a.currentTime > 20.5; })()" ||
  fail "the player did not play past 00:20: $(page "(() => { const a = document.querySelector('audio');
        return a ? [a.src, a.readyState, a.paused, a.currentTime, a.error && a.error.code] : 'no player'; })()")"
page "document.querySelector('audio').src.startsWith(window.__KASMO__.assetBase)" | grep -q true ||
  fail "the player does not use the loopback media origin"
[[ -f $XDG_CACHE_HOME/io.kasmo.desktop/audio/m1.wav ]] || fail "the audio is not in the cache"

finish "audio e2e"
