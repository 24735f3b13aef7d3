#!/usr/bin/env bash
# What the program costs while it records, and its memory at rest: the real
# program on a virtual display with a private PulseAudio (tones playing into
# the system sound and the microphone) and the tests' meeting service, signed
# in. CPU of the program's whole process tree (the program and WebKit's
# processes) is summed over 30 s in three states — recording view visible,
# paused, window hidden — next to the capture floor in the same seconds: two
# `parec` clients recording the same two sources with the program's 40 ms
# fragments, in the sources' own formats. Memory: the tree's
# proportional set size (PSS) signed in at rest on the home view.
#   bench/ui/recording_cpu.sh [BUILD_DIR] [SECONDS]
# Targets, as ratios to the floor: visible <= 3, paused <= 2, hidden <= 1.5;
# tree PSS at rest <= 150 MiB.
set -uo pipefail
build=${1:-build}
seconds=${2:-30}
cmake --build "$build" --target kasmo fake-meeting-service >/dev/null || exit 1
kasmo=$(realpath "$build/kasmo")
fake_service=$(realpath "$build/fake-meeting-service")
source "$(dirname "$0")/../../tests/desktop/desktop_session.sh"

start_display
start_session_bus
start_keyring
store_token tok-7f3a
start_private_pulse
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 600 sine 1000 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/voice.wav" synth 600 sine 440 vol 0.3
paplay --device=speakers "$work/tone.wav" &
players="$!"
paplay --device=room "$work/voice.wav" &
players="$players $!"
desktop_pids="$desktop_pids $players"  # the tones outlast the run
start_fake_service
start_kasmo app
wait_for_ipc app list_meetings
sleep 5  # the page settles

# The program's process and every process below it.
tree_pids() {
  local pids=$kasmo_pid grown=1
  while ((grown)); do
    grown=0
    for stat in /proc/[0-9]*/stat; do
      local pid ppid
      read -r pid ppid < <(sed 's/^\([0-9]*\) (.*) . \([0-9]*\).*/\1 \2/' "$stat" 2>/dev/null) || continue
      [[ " $pids " == *" $ppid "* && " $pids " != *" $pid "* ]] && { pids="$pids $pid"; grown=1; }
    done
  done
  echo "$pids"
}
# CPU ticks (user + system) of each pid: "pid ticks" lines.
ticks() {
  local pid
  for pid in "$@"; do
    [[ -r /proc/$pid/stat ]] || continue
    sed 's/^.*) //' "/proc/$pid/stat" | awk -v p="$pid" '{ print p, $12 + $13 }'
  done
  # The program's main thread on its own: the page bridge, command dispatch
  # and GTK's drawing run there; capture and file work run on other threads.
  sed 's/^.*) //' "/proc/$kasmo_pid/task/$kasmo_pid/stat" | awk '{ print "main", $12 + $13 }'
}
name_of() { sed 's/^[0-9]* (\(.*\)) .*/\1/' "/proc/$1/stat" 2>/dev/null; }

# CPU % of one core over `seconds`, for the tree (with its share per process) and the floor.
measure() {
  local label=$1 pids floor_pids before after
  pids=$(tree_pids)
  parec --latency-msec=40 --fix-format --fix-rate --fix-channels -d mic >/dev/null &
  local p1=$!
  parec --latency-msec=40 --fix-format --fix-rate --fix-channels -d speakers.monitor >/dev/null &
  local p2=$!
  floor_pids="$p1 $p2"
  sleep 2
  before=$(ticks $pids $floor_pids)
  sleep "$seconds"
  after=$(ticks $pids $floor_pids)
  kill $floor_pids 2>/dev/null
  wait $floor_pids 2>/dev/null
  awk -v label="$label" -v s="$seconds" -v floor="$floor_pids" -v hz="$(getconf CLK_TCK)" '
    NR == FNR { b[$1] = $2; next }
    { d[$1] = $2 - b[$1] }
    END {
      split(floor, f, " "); for (i in f) isfloor[f[i]] = 1
      for (p in d) if (p == "main") continue; else if (isfloor[p]) fl += d[p]; else tr += d[p]
      tree = 100 * tr / hz / s; fpc = 100 * fl / hz / s
      printf "%-10s tree %6.1f %%   floor %5.1f %%   ratio %5.1f\n", label, tree, fpc, (fpc > 0 ? tree / fpc : 0)
      for (p in d) if (!isfloor[p] && p != "main") parts = parts sprintf(" %s:%.1f", p, 100 * d[p] / hz / s)
      print "           by pid" parts
      printf "           the program'"'"'s main thread %.1f %%\n", 100 * d["main"] / hz / s
    }' <(echo "$before") <(echo "$after")
  for p in $pids; do printf '           %s %s\n' "$p" "$(name_of "$p")"; done | sort -u | head -8
}

# Proportional memory of the tree, from each process's smaps_rollup.
pss() {
  local total=0 pid kb
  for pid in $(tree_pids); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)
    printf '           %-8s %-24s PSS %7d KiB\n' "$pid" "$(name_of "$pid")" "${kb:-0}"
    total=$((total + ${kb:-0}))
  done
  printf 'tree PSS at rest, signed in: %d KiB (%.1f MiB)\n' "$total" "$(awk -v k="$total" 'BEGIN { print k / 1024 }')"
}

click_text() {  # click_text SELECTOR TEXT
  page "(() => { const e = [...document.querySelectorAll('$1')].find((n) => n.textContent.trim() === '$2');
                  if (!e) return false; e.click(); return true; })()" | grep -q true
}

echo "== memory at rest (home view, signed in)"
pss

click_text "button" "Start recording" || { echo "no Start recording button"; exit 1; }
wait_until 20 eval '[[ $(page "!!document.querySelector(\".meter\")") == true ]]' || { echo "the recording view did not come"; exit 1; }
sleep 3
echo "== CPU over $seconds s"
measure visible
click_text "button" "Pause" || { echo "no Pause button"; exit 1; }
sleep 2
measure paused
click_text "button" "Resume" || click_text "button" "Continue" || echo "(no resume button; measuring hidden while paused)"
wid=$(xdotool search --onlyvisible --name '^Kasmo$' | head -n1)
xdotool windowunmap "$wid"
sleep 2
measure hidden
