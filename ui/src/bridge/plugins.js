// Page-side wrappers of the framework's plugin commands that the interface
// uses: the updater, the process restart, start at login and desktop
// notifications. Every call goes through `invoke`, so a failure is one text,
// like any command's.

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

// The page's notification object, with the shape of the web standard, backed
// by the notification plugin instead of the webview's own notifications.
export class PageNotification {
  static permission = "default";

  // Settles the "default" state through the plugin; once decided, the
  // stored state answers without a call.
  static async isPermissionGranted() {
    if (PageNotification.permission !== "default") return PageNotification.permission === "granted";
    const granted = await invoke("plugin:notification|is_permission_granted", {});
    if (granted === true) PageNotification.permission = "granted";
    return granted === true;
  }

  static async requestPermission() {
    const answer = await invoke("plugin:notification|request_permission", {});
    PageNotification.permission = answer === "granted" || answer === "denied" ? answer : "default";
    return answer;
  }

  constructor(title, options = {}) {
    this.title = String(title);
    this.body = options.body === undefined ? "" : String(options.body);
    // Showing is fire-and-forget, as with the standard object; a failure
    // reaches `onerror` when the page set one.
    this.onerror = null;
    invoke("plugin:notification|notify", { options: { title: this.title, body: this.body } }).catch((e) => {
      if (typeof this.onerror === "function") this.onerror(e);
    });
  }
}

// Makes the plugin-backed object the page's `Notification`.
export function installPageNotification() {
  root.Notification = PageNotification;
}
