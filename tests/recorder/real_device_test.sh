#!/usr/bin/env bash
# Records from a private PulseAudio server through the command harness. The
# microphone is a source fed by a "room" null sink where a 440 Hz tone plays;
# the system sound is the monitor of the default null sink, where a louder
# 1000 Hz tone plays. The WAV must hold both, the played tone strongest, for
# as long as the recording was active, without gaps.
set -euo pipefail
invoke=$1

source "$(dirname "$0")/private_pulse.sh"
source "$(dirname "$0")/checks.sh"

start_private_pulse

sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 10 sine 1000 vol 0.6
sox -n -r 48000 -c 1 -b 16 "$work/voice.wav" synth 10 sine 440 vol 0.2
paplay --latency-msec=20 --device=speakers "$work/tone.wav" &
players="$!"
paplay --latency-msec=20 --device=room "$work/voice.wav" &
players="$players $!"
# A fresh null sink renders in long blocks until it has run a while with
# low-latency clients; let it settle before recording.
sleep 2

out=$(printf '%s\n' '{"cmd":"start_recording"}' '{"sleep":3000}' '{"cmd":"stop_recording"}' | "$invoke")
echo "$out"
mapfile -t lines <<<"$out"

num='-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?'
status_re="^\\{\"recording\":true,\"paused\":false,\"seconds\":$num,\"micLevel\":$num,\"systemLevel\":$num,\"hasMic\":true,\"hasSystem\":true\\}\$"
started=$(sed -n 's/^{"event":"recording-started","payload":\(.*\)}$/\1/p' <<<"${lines[0]:-}")
check started-event "$([[ $started =~ $status_re ]] && echo 1)" "${lines[0]:-none}"
check start-answer "$([[ ${lines[1]:-} == "{\"ok\":$started}" ]] && echo 1)" "${lines[1]:-none}"

stopped=$(sed -n 's/^{"event":"recording-stopped","payload":\(.*\)}$/\1/p' <<<"${lines[2]:-}")
finished_re="^\\{\"path\":\"([^\"]+)\",\"seconds\":($num),\"bytes\":([0-9]+)\\}\$"
if [[ $stopped =~ $finished_re ]]; then
  path=${BASH_REMATCH[1]} seconds=${BASH_REMATCH[2]} bytes=${BASH_REMATCH[5]}
else
  echo "FAIL stopped-event: ${lines[2]:-none}"
  exit 1
fi
check stop-answer "$([[ ${lines[3]:-} == "{\"ok\":$stopped}" ]] && echo 1)" "${lines[3]:-none}"
check folder "$([[ $path == "$XDG_DATA_HOME/io.kasmo.desktop/recordings/kasmo-"*.wav ]] && echo 1)" "$path"

size=$(stat -c %s "$path")
check bytes "$([[ $size == "$bytes" ]] && echo 1)" "file $size, event $bytes"
u32() { od -An -t u4 -j "$1" -N 4 "$path" | tr -d ' '; }
u16() { od -An -t u2 -j "$1" -N 2 "$path" | tr -d ' '; }
tag() { dd if="$path" bs=1 skip="$1" count=4 status=none; }
header="$(tag 0) $(u32 4) $(tag 8) $(tag 12) $(u32 16) $(u16 20) $(u16 22) $(u32 24) $(u32 28) $(u16 32) $(u16 34) $(tag 36) $(u32 40)"
check header "$([[ $header == "RIFF $((size - 8)) WAVE fmt  16 1 1 16000 32000 2 16 data $((size - 44))" ]] && echo 1)" "$header"
check seconds "$(awk -v s="$seconds" -v b="$bytes" 'BEGIN { d = s * 32000 + 44 - b; print (d > -0.5 && d < 0.5) }')" "$seconds s for $bytes bytes"
check length "$(awk -v s="$seconds" 'BEGIN { d = s - 3.0; print (d > -0.2 && d < 0.2) }')" "$seconds s after 3 s"

# Tone strengths (Goertzel per 100 ms window, summed, so that a phase step
# between writer passes does not cancel them), and the windows after the first
# 200 ms where either tone is missing.
read -r p440 p1000 pother gaps < <(od -An -v -t d2 -w2 -j 44 "$path" | awk '
  BEGIN { pi = atan2(0, -1); split("440 1000 250 700 1300 2200", f, " ")
          for (i in f) c[i] = 2 * cos(2 * pi * f[i] / 16000) }
  { x = $1 / 32768; n++
    for (i in f) { s0 = x + c[i] * s1[i] - s2[i]; s2[i] = s1[i]; s1[i] = s0 }
    if (n % 1600 == 0) {
      k++
      for (i in f) { w = s1[i]^2 + s2[i]^2 - c[i] * s1[i] * s2[i]; p[i] += w; s1[i] = s2[i] = 0
                     if (i <= 2) win[i, k] = w }
    } }
  END { other = p[3]; for (i = 4; i <= 6; i++) if (p[i] > other) other = p[i]
        for (i = 1; i <= 2; i++) for (j = 3; j <= k; j++) if (win[i, j] < 0.25 * p[i] / k) gaps++
        print p[1] / n, p[2] / n, other / n, gaps + 0 }')
echo "tone power: 440 Hz $p440, 1000 Hz $p1000, elsewhere at most $pother; windows missing a tone: $gaps"
check played-tone-dominant "$(awk -v a="$p1000" -v b="$p440" -v o="$pother" 'BEGIN { print (a > 2 * b && a > 100 * o) }')" "1000 Hz"
check microphone-heard "$(awk -v b="$p440" -v o="$pother" 'BEGIN { print (b > 100 * o) }')" "440 Hz"
# A source that falls behind under load is written as silence for a pass; a
# few such windows are allowed, a recording that keeps dropping a source is not.
check few-gaps "$([[ $gaps -le 3 ]] && echo 1)" "$gaps windows missing a tone"

if ((failures)); then exit 1; fi
echo "real device recording: all checks passed"
