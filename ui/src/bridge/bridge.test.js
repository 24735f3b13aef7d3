import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { convertFileSrc, emit, invoke, listen } from "./index.js";

// A scripted native side: records every message and answers with the reply
// that `answer` gives for it.
function fakeNative(answer) {
  const sent = [];
  globalThis.__KASMO_IPC__ = {
    post: async (text) => {
      const msg = JSON.parse(text);
      sent.push(msg);
      return answer(msg, text);
    },
  };
  return sent;
}

afterEach(() => {
  delete globalThis.__KASMO_IPC__;
  delete globalThis.webkit;
});

describe("invoke", () => {
  it("sends the command and its arguments as JSON text", async () => {
    let raw;
    fakeNative((_, text) => {
      raw = text;
      return '{"ok":1}';
    });
    await invoke("get_meeting", { id: "m1", lang: "tr" });
    expect(raw).toBe('{"cmd":"get_meeting","args":{"id":"m1","lang":"tr"}}');
    await invoke("app_version");
    expect(raw).toBe('{"cmd":"app_version","args":{}}');
  });

  it.each([
    ["an object", '{"ok":{"a":[1,2]}}', { a: [1, 2] }],
    ["a string", '{"ok":"0.3.1"}', "0.3.1"],
    ["null", '{"ok":null}', null],
    ["false", '{"ok":false}', false],
    ["zero", '{"ok":0}', 0],
  ])("resolves with %s", async (_, reply, value) => {
    fakeNative(() => reply);
    await expect(invoke("x")).resolves.toStrictEqual(value);
  });

  it("rejects with the error string itself", async () => {
    fakeNative(() => '{"err":"Sunucuya bağlanılamadı: timeout"}');
    const e = await invoke("me").catch((x) => x);
    expect(e).toBe("Sunucuya bağlanılamadı: timeout");
  });

  it.each([
    ["reply is not JSON", async () => "nope", "invalid reply to x: nope"],
    ["reply has neither ok nor err", async () => "{}", "invalid reply to x: {}"],
    ["reply is JSON null", async () => "null", "invalid reply to x: null"],
    ["reply is not text", async () => ({ ok: 1 }), "invalid reply to x: [object Object]"],
    ["transport rejects with an Error", () => Promise.reject(new Error("handler gone")), "handler gone"],
    [
      "transport throws",
      () => {
        throw new Error("boom");
      },
      "boom",
    ],
  ])("rejects with a text when the %s", async (_, post, text) => {
    globalThis.__KASMO_IPC__ = { post };
    const e = await invoke("x").catch((x) => x);
    expect(e).toBe(text);
  });

  it("uses the WebKit handler unless a page transport is installed, looked up per call", async () => {
    const postMessage = vi.fn(async () => '{"ok":"webkit"}');
    globalThis.webkit = { messageHandlers: { kasmo: { postMessage } } };
    await expect(invoke("a")).resolves.toBe("webkit");
    expect(postMessage).toHaveBeenCalledWith('{"cmd":"a","args":{}}');

    fakeNative(() => '{"ok":"fake"}');
    await expect(invoke("a")).resolves.toBe("fake");
    expect(postMessage).toHaveBeenCalledTimes(1);
  });

  it("rejects with a text when there is no transport at all", async () => {
    await expect(invoke("a")).rejects.toBe("no native bridge");
  });
});

describe("events", () => {
  let sent;
  let nextEventId;
  beforeEach(() => {
    nextEventId = 100;
    sent = fakeNative((msg) => {
      if (msg.cmd === "plugin:event|listen") return JSON.stringify({ ok: nextEventId++ });
      return '{"ok":null}';
    });
  });

  it("delivers events to the right handler until unlisten", async () => {
    const started = vi.fn();
    const stopped = vi.fn();
    const unStarted = await listen("recording-started", started);
    await listen("recording-stopped", stopped);

    const [l1, l2] = sent;
    expect(l1).toMatchObject({
      cmd: "plugin:event|listen",
      args: { event: "recording-started", target: { kind: "Any" } },
    });
    expect(l2.args.event).toBe("recording-stopped");
    expect(typeof l1.args.handler).toBe("number");
    expect(l1.args.handler).not.toBe(l2.args.handler);

    const data = { event: "recording-started", id: 100, payload: { seconds: 3 } };
    globalThis.__KASMO__.runCallback(l1.args.handler, data);
    expect(started).toHaveBeenCalledExactlyOnceWith(data);
    expect(stopped).not.toHaveBeenCalled();

    await unStarted();
    expect(sent.at(-1)).toStrictEqual({
      cmd: "plugin:event|unlisten",
      args: { event: "recording-started", eventId: 100 },
    });
    globalThis.__KASMO__.runCallback(l1.args.handler, data);
    expect(started).toHaveBeenCalledTimes(1);

    // A second cleanup must not unlisten again: the id may be reused by then.
    await unStarted();
    expect(sent.filter((m) => m.cmd === "plugin:event|unlisten")).toHaveLength(1);
  });

  it("leaves no handler behind when listening fails", async () => {
    const failing = fakeNative(() => '{"err":"Command plugin:event|listen not allowed by ACL"}');
    const handler = vi.fn();
    await expect(listen("upload-progress", handler)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    globalThis.__KASMO__.runCallback(failing[0].args.handler, { payload: 1 });
    expect(handler).not.toHaveBeenCalled();
  });

  it("emits an event with its payload", async () => {
    await emit("upload-progress", { sent: 1, total: 2 });
    expect(sent).toStrictEqual([
      { cmd: "plugin:event|emit", args: { event: "upload-progress", payload: { sent: 1, total: 2 } } },
    ]);
  });

  it("ignores callbacks for unknown ids", () => {
    expect(() => globalThis.__KASMO__.runCallback(12345, { payload: 0 })).not.toThrow();
  });
});

describe("the page-wide __KASMO__ object", () => {
  afterEach(() => {
    vi.resetModules();
  });

  it("is kept when already present, and shared by every copy of the bridge", async () => {
    const saved = globalThis.__KASMO__;
    const existing = { other: 1 };
    globalThis.__KASMO__ = existing;
    try {
      vi.resetModules();
      const first = await import("./index.js");
      vi.resetModules();
      const second = await import("./index.js");
      expect(globalThis.__KASMO__).toBe(existing);
      expect(existing.other).toBe(1);

      let handlerId;
      globalThis.__KASMO_IPC__ = {
        post: async (text) => {
          handlerId = JSON.parse(text).args.handler;
          return '{"ok":7}';
        },
      };
      const handler = vi.fn();
      // Registered through the second copy, run through the first's runCallback.
      await second.listen("e", handler);
      existing.runCallback(handlerId, { payload: "p" });
      expect(handler).toHaveBeenCalledOnce();
      expect(second).not.toBe(first);
    } finally {
      globalThis.__KASMO__ = saved;
    }
  });
});

describe("convertFileSrc", () => {
  it.each([
    ["C:\\Users\\Ayşe Y\\AppData\\Local\\audio\\m1.wav", "C%3A%5CUsers%5CAy%C5%9Fe%20Y%5CAppData%5CLocal%5Caudio%5Cm1.wav"],
    ["/root/.cache/kasmo/audio/m 2.mp3", "%2Froot%2F.cache%2Fkasmo%2Faudio%2Fm%202.mp3"],
    ["a#b?c%d&e", "a%23b%3Fc%25d%26e"],
  ])("%s", (path, encoded) => {
    expect(convertFileSrc(path)).toBe("asset://localhost/" + encoded);
  });

  // The native side names its loopback media origin before the page's
  // scripts run; it is read on every call.
  it.each([
    ["a loopback origin", "http://127.0.0.1:40123/Zk3q/", "http://127.0.0.1:40123/Zk3q/%2Fc%2Faudio%2Fm%201.mp3"],
    ["an empty text", "", "%2Fc%2Faudio%2Fm%201.mp3"],
    ["null", null, "asset://localhost/%2Fc%2Faudio%2Fm%201.mp3"],
    ["a number", 8080, "asset://localhost/%2Fc%2Faudio%2Fm%201.mp3"],
  ])("with an asset base of %s", (_, base, url) => {
    globalThis.__KASMO__.assetBase = base;
    try {
      expect(convertFileSrc("/c/audio/m 1.mp3")).toBe(url);
    } finally {
      delete globalThis.__KASMO__.assetBase;
    }
  });
});
