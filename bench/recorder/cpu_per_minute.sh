#!/usr/bin/env bash
# The recorder's process CPU time per minute of a real recording: a private
# PulseAudio server with a microphone source and a playing default sink, the
# command harness recording for SECONDS (default 60) and for 0 seconds, and the
# difference of their CPU times scaled to one minute. The players use the
# server's default latency, as media players do; PLAYER_LATENCY_MS asks for a
# low one instead, which makes the sources post every few milliseconds.
#
#   bench/recorder/cpu_per_minute.sh path/to/kasmo-invoke [SECONDS]
set -euo pipefail
invoke=$1
seconds=${2:-60}

source "$(dirname "$0")/../../tests/recorder/private_pulse.sh"
start_private_pulse "rate=48000"

length=$((seconds + 30))
sox -n -r 48000 -c 2 -b 16 "$work/music.wav" synth "$length" sine 1000 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/voice.wav" synth "$length" sine 440 vol 0.3
latency=()
[[ -n ${PLAYER_LATENCY_MS:-} ]] && latency=(--latency-msec="$PLAYER_LATENCY_MS")
paplay "${latency[@]}" --device=speakers "$work/music.wav" &
players="$!"
paplay "${latency[@]}" --device=room "$work/voice.wav" &
players="$players $!"
sleep 2

cpu_of() {  # user+system seconds of one harness run that records for $1 ms
  local t TIMEFORMAT='%U %S'
  t=$( { time "$invoke" >/dev/null 2>&1 <<<"{\"cmd\":\"start_recording\"}
{\"sleep\":$1}
{\"cmd\":\"stop_recording\"}"; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, a, " "); print a[1] + a[2] }'
}

idle=$(cpu_of 0)
busy=$(cpu_of $((seconds * 1000)))
awk -v b="$busy" -v i="$idle" -v s="$seconds" 'BEGIN {
  per_minute = (b - i) * 60 / s
  printf "recording %d s: %.3f s CPU (start and stop alone: %.3f s)\n", s, b, i
  printf "CPU per minute of recording: %.3f s = %.3f %% of one core\n", per_minute, per_minute / 60 * 100 }'
