#!/usr/bin/env bash
# The command harness: its output format and its settings start-up.
set -euo pipefail
invoke=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
failures=0
expect() {  # expect NAME ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

expect version "$("$invoke" app_version)" '{"ok":"0.3.1"}'
expect not-found "$("$invoke" 'app_version ')" '{"err":"Command app_version  not found"}'
expect missing-key "$("$invoke" list_meetings)" \
  '{"err":"invalid args `lang` for command `list_meetings`: command list_meetings missing required key lang"}'

out=$(printf '%s\n' \
  '{"cmd":"set_settings","args":{"settings":{"lang":"en","workspaceId":"w\"1"}}}' \
  '{"sleep":5}' \
  '{"cmd":"get_settings"}' | "$invoke")
expected='{"ok":{"lang":"en","micDevice":"","captureSystem":true,"autoUpload":false,"defaultKind":"general","closeToTray":true,"notifications":true,"globalShortcut":true,"workspaceId":"w\"1"}}'
expect stdin-mode "$out" "$expected"$'\n'"$expected"

# Plugin commands go as the main window's page sends them: the access table first.
expect plugin "$("$invoke" 'plugin:autostart|is_enabled')" '{"ok":false}'
expect plugin-refused "$("$invoke" 'plugin:process|exit')" '{"err":"Command plugin:process|exit not allowed by ACL"}'
expect plugin-missing "$("$invoke" 'plugin:updater|install')" '{"err":"plugin:updater|install: not available in this build"}'

# The updater's settings for this run only.
out=$("$invoke" --updater-endpoint http://127.0.0.1:1/latest.json --updater-key a2V5 'plugin:updater|check')
expect updater-endpoint "${out%%:*}" '{"err"'
[[ $out == *'update check failed: '* ]] || expect updater-endpoint-text "$out" '{"err":"update check failed: …"}'

# Answers tagged with their ids; "wait":false reads the next line at once.
out=$(printf '%s\n' \
  '{"cmd":"list_meetings","args":{},"id":1,"wait":false}' \
  '{"cmd":"app_version","id":"b"}' \
  '{"sleep":100}' | "$invoke" | sort)
expect tagged "$out" '{"id":"b","ok":"0.3.1"}'$'\n''{"id":1,"err":"invalid args `lang` for command `list_meetings`: command list_meetings missing required key lang"}'

# A new process starts from the stored file.
expect reload "$("$invoke" get_settings)" "$expected"
expect file-lines "$(wc -l < "$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json")" 10

# A broken file gives the defaults and stays as it is.
printf '\xef\xbb\xbf{"lang":"en"}' > "$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json"
expect broken-file "$("$invoke" get_settings)" \
  '{"ok":{"lang":"","micDevice":"","captureSystem":true,"autoUpload":false,"defaultKind":"general","closeToTray":true,"notifications":true,"globalShortcut":true,"workspaceId":""}}'
expect broken-file-kept "$(head -c 3 "$XDG_CONFIG_HOME/io.kasmo.desktop/settings.json" | od -An -tx1 | tr -d ' ')" efbbbf

if ((failures)); then exit 1; fi
echo "invoke harness: all cases passed"
