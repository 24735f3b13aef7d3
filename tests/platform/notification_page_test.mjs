// The notification plugin's page script, run as the webview runs it (a classic
// script in a fresh global) against a scripted page bridge.
//   node --test tests/platform/notification_page_test.mjs

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import vm from "node:vm";

const source = readFileSync(new URL("../../src/platform/notification_page.js", import.meta.url), "utf8");

// A page whose bridge records each call and answers from `replies` (command
// name without the namespace → the JSON text the native side sends).
function page(replies) {
  const calls = [];
  const global = vm.createContext({ EventTarget, Event });
  global.window = global;
  global.webkit = {
    messageHandlers: {
      kasmo: {
        postMessage(text) {
          const call = JSON.parse(text);
          calls.push(call);
          const reply = replies[call.cmd.replace("plugin:notification|", "")];
          return typeof reply === "function" ? reply(call) : Promise.resolve(reply);
        },
      },
    },
  };
  vm.runInContext(source, global);
  return { global, calls, Notification: global.Notification };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

test("permission is settled through the plugin as the page loads", async () => {
  const cases = [
    { reply: '{"ok":true}', permission: "granted" },
    { reply: '{"ok":false}', permission: "default" },
    { reply: '{"err":"plugin:notification|is_permission_granted: not available in this build"}', permission: "default" },
    { reply: "not json", permission: "default" },
  ];
  for (const c of cases) {
    const { calls, Notification } = page({ is_permission_granted: c.reply });
    assert.equal(Notification.permission, "default");
    assert.deepEqual(calls, [{ cmd: "plugin:notification|is_permission_granted", args: {} }]);
    await settled();
    assert.equal(Notification.permission, c.permission, c.reply);
  }
});

test("requestPermission resolves with the state and never rejects", async () => {
  const cases = [
    { reply: '{"ok":"granted"}', state: "granted" },
    { reply: '{"ok":"denied"}', state: "denied" },
    { reply: '{"ok":"maybe"}', state: "default" },
    { reply: '{"err":"no"}', state: "default" },
  ];
  for (const c of cases) {
    const { calls, Notification } = page({ is_permission_granted: '{"ok":false}', request_permission: c.reply });
    let fromCallback;
    assert.equal(await Notification.requestPermission((s) => (fromCallback = s)), c.state, c.reply);
    await settled();
    assert.equal(fromCallback, c.state);
    assert.equal(Notification.permission, c.state);
    assert.deepEqual(calls[1], { cmd: "plugin:notification|request_permission", args: {} });
  }
});

test("a new notification is shown through notify, and reports how it went", async () => {
  for (const reply of ['{"ok":null}', '{"err":"notification not shown: no notification service on the session bus"}']) {
    const { calls, Notification } = page({ is_permission_granted: '{"ok":true}', notify: reply });
    const n = new Notification("Recording started", { body: "Press Ctrl+Shift+R" });
    const plain = new Notification("Summary ready");
    const seen = [];
    n.onshow = () => seen.push("onshow");
    n.onerror = () => seen.push("onerror");
    n.addEventListener("show", () => seen.push("show"));
    n.addEventListener("error", () => seen.push("error"));
    await settled();
    assert.deepEqual(calls.slice(1), [
      { cmd: "plugin:notification|notify", args: { options: { title: "Recording started", body: "Press Ctrl+Shift+R" } } },
      { cmd: "plugin:notification|notify", args: { options: { title: "Summary ready", body: "" } } },
    ]);
    assert.equal(n.title, "Recording started");
    assert.equal(plain.body, "");
    assert.deepEqual(seen, reply.includes('"ok"') ? ["onshow", "show"] : ["onerror", "error"]);
  }
});

test("the page can put its own notification object in place; without a bridge nothing breaks", () => {
  const { global } = page({ is_permission_granted: '{"ok":true}' });
  const own = class {};
  global.Notification = own;
  assert.equal(global.Notification, own);

  const bare = vm.createContext({ EventTarget, Event });
  bare.window = bare;
  vm.runInContext(source, bare);
  assert.equal(bare.Notification.permission, "default");
});
