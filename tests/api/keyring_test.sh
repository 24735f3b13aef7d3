#!/usr/bin/env bash
# The device token in a real keyring: gnome-keyring on a private session bus.
set -euo pipefail
check=$1
if [[ -z "${KASMO_KEYRING_INNER:-}" ]]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/.cache" "$home/.local/share/keyrings"
  export HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home
  export KASMO_KEYRING_INNER=1
  exec dbus-run-session -- "$0" "$check"
fi

printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$check"

# The entry is found by its service and account, as another build would look for it.
"$check" write entry-token
found=$(secret-tool lookup service io.kasmo.desktop account device-token)
if [[ "$found" != "entry-token" ]]; then
  echo "FAIL the entry is not under service io.kasmo.desktop, account device-token (got '$found')"
  exit 1
fi
secret-tool clear service io.kasmo.desktop account device-token
[[ "$("$check" read)" == "<none>" ]] || { echo "FAIL still stored after clear"; exit 1; }
echo "keyring: entry form checked"
