#!/usr/bin/env bash
# Without a display the application cannot be built: one line on standard
# error and exit code 101.
set -uo pipefail
kasmo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A runtime folder of its own: no running instance takes this launch over.
mkdir -m 700 "$work/run"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_CONFIG_HOME="$work/c" XDG_DATA_HOME="$work/d" \
  XDG_CACHE_HOME="$work/x" XDG_RUNTIME_DIR="$work/run" "$kasmo" >"$work/out" 2>"$work/err"
code=$?
if [[ $code != 101 ]]; then echo "FAIL: exit code $code, expected 101"; cat "$work/err"; exit 1; fi
if [[ "$(grep -c . "$work/err")" != 1 ]] || ! grep -q '^Kasmo başlatılamadı: ' "$work/err"; then
  echo "FAIL: expected one line starting \"Kasmo başlatılamadı: \""; cat "$work/err"; exit 1
fi
echo "startup failure: $(cat "$work/err")"
