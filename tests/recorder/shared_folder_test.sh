#!/usr/bin/env bash
# Two processes that share the data folder, as a second program beside the
# first would: one records from a private PulseAudio server through the command
# harness, the other lists and uploads meanwhile. The file being written is
# neither deleted, listed nor uploaded, in its first second or seconds in; once
# the recording is complete the other process lists it.
set -euo pipefail
invoke=$1

source "$(dirname "$0")/private_pulse.sh"
source "$(dirname "$0")/checks.sh"

start_private_pulse
# Nothing the other process sends may leave the machine, nor reach anything.
export KASMO_API=http://127.0.0.1:1
folder=$XDG_DATA_HOME/io.kasmo.desktop/recordings
shopt -s nullglob

printf '%s\n' '{"cmd":"start_recording"}' '{"sleep":5000}' '{"cmd":"stop_recording"}' | "$invoke" >"$work/recorder.out" &
recorder=$!
file=
for _ in $(seq 1000); do
  files=("$folder"/*.wav)
  if ((${#files[@]})); then
    file=${files[0]}
    break
  fi
  sleep 0.01
done
[[ -n $file ]] || {
  echo "FAIL no recording file appeared: $(cat "$work/recorder.out")"
  exit 1
}

# In its first second: without its lock the file would be deleted as too short.
early=$("$invoke" pending_recordings)
size=$(stat -c %s "$file" 2>/dev/null || echo 0)
check first-second-listing "$([[ $early == '{"ok":[]}' ]] && echo 1)" "$early"
check first-second-kept "$([[ -f $file ]] && echo 1)" "$file is gone"
check first-second-short "$((size < 32044))" "the file already held $size bytes: the listing came too late to show anything"

# Seconds in: without its lock the file would be listed, and could be uploaded.
sleep 2.5
size=$(stat -c %s "$file" 2>/dev/null || echo 0)
middle=$("$invoke" pending_recordings)
upload=$("$invoke" --token device-token upload_recording \
  "{\"path\":\"$file\",\"title\":\"t\",\"kind\":\"general\",\"seconds\":3.0,\"participants\":[],\"lang\":\"tr\"}")
check seconds-in-long "$((size >= 32044))" "the file held only $size bytes after 2.5 s"
check seconds-in-listing "$([[ $middle == '{"ok":[]}' ]] && echo 1)" "$middle"
check upload-refused "$([[ $upload == '{"err":"Kayıt dosyası açılamadı: the file is still being recorded"}' ]] && echo 1)" "$upload"
check upload-kept "$([[ -f $file ]] && echo 1)" "$file is gone"

wait "$recorder"
stopped=$(sed -n 's/^{"event":"recording-stopped","payload":{"path":"\([^"]*\)",.*"bytes":\([0-9]*\)}}$/\1 \2/p' "$work/recorder.out")
check recorder-stopped "$([[ ${stopped% *} == "$file" ]] && echo 1)" "$(cat "$work/recorder.out")"
bytes=${stopped#* }

# Complete: the other process lists it, whole.
name=$(basename "$file" .wav)
late=$("$invoke" pending_recordings)
check listed-once-complete \
  "$([[ $late =~ ^\{\"ok\":\[\{\"path\":\"$file\",\"name\":\"$name\",\"bytes\":$bytes,\"seconds\":[0-9.]+\}\]\}$ ]] && echo 1)" "$late"

if ((failures)); then exit 1; fi
echo "shared recordings folder: all checks passed"
