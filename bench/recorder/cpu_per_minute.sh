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

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
players=
cleanup() {
  [[ -n $players ]] && kill $players 2>/dev/null || true
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pulseaudio --daemonize=yes -n --exit-idle-time=-1 --disallow-exit \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=bench_speakers rate=48000" \
  --load="module-null-sink sink_name=bench_room rate=48000" \
  --load="module-remap-source source_name=bench_mic master=bench_room.monitor" \
  --load=module-always-sink --log-target=file:"$work/pulse.log"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-sink bench_speakers
pactl set-default-source bench_mic

length=$((seconds + 30))
sox -n -r 48000 -c 2 -b 16 "$work/music.wav" synth "$length" sine 1000 vol 0.5
sox -n -r 48000 -c 1 -b 16 "$work/voice.wav" synth "$length" sine 440 vol 0.3
latency=()
[[ -n ${PLAYER_LATENCY_MS:-} ]] && latency=(--latency-msec="$PLAYER_LATENCY_MS")
paplay "${latency[@]}" --device=bench_speakers "$work/music.wav" &
players="$!"
paplay "${latency[@]}" --device=bench_room "$work/voice.wav" &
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
