#!/usr/bin/env bash
# One instance of the real program on a virtual display with a window manager:
# of ten launches at once one stays and the others end with 0; a later launch
# ends with 0 within two seconds and brings the running instance's minimized
# window up; a launch beside a stopped instance (SIGSTOP) ends with exit code 101
# and one line, opening nothing and touching nothing, and the instance goes on once
# it runs again; after the instance is killed (kill -9) a new launch starts normally.
#   single_instance_e2e.sh KASMO
set -uo pipefail
kasmo=$1
source "$(dirname "$0")/desktop_session.sh"
start_display
start_session_bus
start_window_manager

running() { [[ $(ps -o stat= -p "$1" 2>/dev/null) =~ ^[^Z] ]]; }
count_running() {
  local n=0 p
  for p in "$@"; do running "$p" && n=$((n + 1)); done
  echo "$n"
}

pids=()
for i in $(seq 10); do
  "$kasmo" --minimized >"$work/ten-$i.out" 2>"$work/ten-$i.err" &
  pids+=($!)
  desktop_pids="$desktop_pids $!"
done
wait_until 60 eval '(($(count_running "${pids[@]}") == 1))' ||
  fail "ten launches at once left $(count_running "${pids[@]}") processes"
instance=
for i in "${!pids[@]}"; do
  if running "${pids[$i]}"; then
    instance=${pids[$i]}
    name=ten-$((i + 1))
  else
    wait "${pids[$i]}"
    code=$?
    ((code == 0)) || fail "launch $((i + 1)) of ten ended with $code"
  fi
done
[[ -n $instance ]] || { fail "no instance is left"; finish "single instance e2e"; }
wait_for_ipc "$name" has_session

# A later launch, while the window is minimized.
minimize_main_window || fail "the window could not be minimized"
timeout 2 "$kasmo" --minimized >"$work/second.out" 2>"$work/second.err"
code=$?
((code == 0)) || fail "the second launch ended with $code (124: still running after 2 s)"
[[ -s $work/second.err ]] && fail "the second launch wrote: $(cat "$work/second.err")"
wait_until 5 main_window_shown || fail "the second launch did not bring the window up"

# A stopped instance holds the claim but cannot answer: the launch must not run
# beside it (it would list, upload or delete the recording being written).
state() { find "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" -printf '%p %s %T@\n' 2>/dev/null | sort; }
windows() { xdotool search --name '^Kasmo$' 2>/dev/null | wc -l; }
before_state=$(state)
before_windows=$(windows)
kill -STOP "$instance"
timeout 60 "$kasmo" >"$work/stopped.out" 2>"$work/stopped.err"
code=$?
((code == 101)) || fail "a launch beside a stopped instance ended with $code, not 101 (124: still running after 60 s)"
[[ $(wc -l <"$work/stopped.err") == 1 ]] && grep -q '^\[instance\] Kasmo zaten çalışıyor ve yanıt vermiyor: ' "$work/stopped.err" ||
  fail "a launch beside a stopped instance wrote: $(cat "$work/stopped.err")"
[[ -s $work/stopped.out ]] && fail "a launch beside a stopped instance wrote on standard output: $(cat "$work/stopped.out")"
(($(windows) == before_windows)) || fail "a launch beside a stopped instance opened a window"
[[ $(state) == "$before_state" ]] || fail "a launch beside a stopped instance changed the settings or recordings"
kill -CONT "$instance"
timeout 20 "$kasmo" >"$work/resumed.out" 2>"$work/resumed.err" || fail "the resumed instance did not take a launch"

# A killed instance leaves its lock and socket behind; the next launch starts anyway.
kill -9 "$instance"
wait "$instance" 2>/dev/null
start_kasmo after --minimized
wait_for_ipc after has_session
timeout 2 "$kasmo" >"$work/third.out" 2>"$work/third.err" || fail "a launch did not hand over to the new instance"

finish "single instance e2e"
