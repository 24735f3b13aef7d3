import { afterEach, describe, expect, it, vi } from "vitest";
import {
  checkForUpdates,
  disableAutostart,
  enableAutostart,
  isAutostartEnabled,
  restartProcess,
} from "./plugins.js";

let sent;
function native(answers) {
  sent = [];
  globalThis.__KASMO_IPC__ = {
    post: async (text) => {
      const msg = JSON.parse(text);
      sent.push(msg);
      const answer = answers[msg.cmd];
      return JSON.stringify(typeof answer === "function" ? answer(msg.args) : (answer ?? { err: `${msg.cmd}: not available in this build` }));
    },
  };
}

afterEach(() => {
  delete globalThis.__KASMO_IPC__;
});

describe("updater", () => {
  it("answers null when there is no newer version", async () => {
    native({ "plugin:updater|check": { ok: null } });
    await expect(checkForUpdates()).resolves.toBeNull();
    expect(sent).toStrictEqual([{ cmd: "plugin:updater|check", args: {} }]);
  });

  it("installs the found update by its resource id through a channel that closes afterwards", async () => {
    let channel;
    native({
      "plugin:updater|check": { ok: { rid: 42, version: "0.4.0", currentVersion: "0.3.1" } },
      "plugin:updater|download_and_install": (args) => {
        channel = args.onEvent;
        globalThis.__KASMO__.runCallback(channel, { event: "Progress", data: { chunkLength: 10 } });
        return { ok: null };
      },
    });
    const update = await checkForUpdates();
    expect(update.version).toBe("0.4.0");
    const progress = vi.fn();
    await update.downloadAndInstall(progress);
    expect(sent[1]).toStrictEqual({ cmd: "plugin:updater|download_and_install", args: { rid: 42, onEvent: channel } });
    expect(progress).toHaveBeenCalledExactlyOnceWith({ event: "Progress", data: { chunkLength: 10 } });
    expect(globalThis.__KASMO__.callbacks.has(channel)).toBe(false);
  });

  it("passes failures on as text", async () => {
    native({});
    await expect(checkForUpdates()).rejects.toBe("plugin:updater|check: not available in this build");
    await expect(restartProcess()).rejects.toBe("plugin:process|restart: not available in this build");
  });
});

describe("start at login", () => {
  it.each([
    [true, true],
    [false, false],
    [null, false],
  ])("reads the registration answer %s as %s", async (answer, on) => {
    native({ "plugin:autostart|is_enabled": { ok: answer } });
    await expect(isAutostartEnabled()).resolves.toBe(on);
    expect(sent).toStrictEqual([{ cmd: "plugin:autostart|is_enabled", args: {} }]);
  });

  it("registers and unregisters, passing failures on as text", async () => {
    native({ "plugin:autostart|enable": { ok: null }, "plugin:autostart|disable": { err: "autostart: read-only config" } });
    await expect(enableAutostart()).resolves.toBeNull();
    await expect(disableAutostart()).rejects.toBe("autostart: read-only config");
    expect(sent.map((m) => m.cmd)).toStrictEqual(["plugin:autostart|enable", "plugin:autostart|disable"]);
  });
});
