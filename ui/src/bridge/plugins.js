// Page-side wrappers of the framework's plugin commands that the interface
// uses: the updater, the process restart and start at login. Every call goes
// through `invoke`, so a failure is one text, like any command's. Desktop
// notifications go through the page's standard `Notification` object, which
// the notification plugin puts in place before the page's scripts run.

import { invoke } from "./index.js";

const root = globalThis;

// A page channel: native code posts each message of a long-running call
// (such as the updater's download progress) to this callback id.
function openChannel(onMessage) {
  const id = root.__KASMO__.registerCallback((message) => onMessage?.(message));
  return { id, close: () => root.__KASMO__.unregisterCallback(id) };
}

// A newer version found by the updater; `rid` names the native update object.
export class Update {
  constructor(metadata) {
    this.rid = metadata.rid;
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
  }

  async downloadAndInstall(onEvent) {
    const channel = openChannel(onEvent);
    try {
      await invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: channel.id });
    } finally {
      channel.close();
    }
  }
}

// Null when the running version is the newest.
export async function checkForUpdates() {
  const metadata = await invoke("plugin:updater|check", {});
  return metadata ? new Update(metadata) : null;
}

export function restartProcess() {
  return invoke("plugin:process|restart", {});
}

// Start at login lives in the system's registration, not in the settings.
// Anything but a plain true counts as not registered.
export async function isAutostartEnabled() {
  return (await invoke("plugin:autostart|is_enabled", {})) === true;
}

export function enableAutostart() {
  return invoke("plugin:autostart|enable", {});
}

export function disableAutostart() {
  return invoke("plugin:autostart|disable", {});
}
