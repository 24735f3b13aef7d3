# Sourced: a private PulseAudio server in a temporary folder, with a default
# sink "speakers" (the system sound) and a microphone "mic" that hears what
# plays into the null sink "room". Sets $work, and stops the server, the
# players in $players and removes $work on exit.
#
#   source tests/recorder/private_pulse.sh
#   start_private_pulse [SINK-OPTIONS]     (for example "rate=48000")
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
players=
stop_private_pulse() {
  [[ -n $players ]] && kill $players 2>/dev/null || true
  pulseaudio --kill 2>/dev/null || true
  rm -rf "$work"
}
trap stop_private_pulse EXIT

start_private_pulse() {
  local sink_options=${1:-}
  pulseaudio --daemonize=yes -n --exit-idle-time=-1 --disallow-exit \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=speakers $sink_options" \
    --load="module-null-sink sink_name=room $sink_options" \
    --load="module-remap-source source_name=mic master=room.monitor" \
    --load=module-always-sink --log-target=file:"$work/pulse.log"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-sink speakers
  pactl set-default-source mic
}
