// A scripted native side for page tests. Commands are answered from a table
// ({ok: value} or {err: text}, or a function of the arguments giving either,
// possibly later); events are fired the way native code fires them, through
// the handler id the page sent with "plugin:event|listen". The notification
// plugin's page script runs against it as the program injects it, before the
// page's own scripts.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const notificationPageScript = readFileSync(
  join(dirname(fileURLToPath(import.meta.url)), "../../../src/platform/notification_page.js"),
  "utf8",
);

export const ok = (value) => ({ ok: value });
export const err = (text) => ({ err: text });

// A reply the test hands out when it chooses.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve, answer: () => promise };
}

export function installScriptedBridge(table = {}) {
  const answers = { ...table };
  const calls = [];
  const listeners = new Map();
  let nextEventId = 1;

  globalThis.__KASMO_IPC__ = {
    async post(text) {
      const { cmd, args } = JSON.parse(text);
      calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        const id = nextEventId++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return JSON.stringify(ok(id));
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return JSON.stringify(ok(null));
      }
      let answer = answers[cmd];
      if (typeof answer === "function") answer = await answer(args);
      return JSON.stringify(answer ?? err(`${cmd}: not scripted`));
    },
  };

  // The program's script-message handler, as the injected script reaches it.
  globalThis.webkit = { messageHandlers: { kasmo: { postMessage: (text) => globalThis.__KASMO_IPC__.post(text) } } };
  new Function("window", notificationPageScript)(globalThis);

  return {
    calls,
    answer(cmd, answer) {
      answers[cmd] = answer;
    },
    // Arguments of every call of one command, in order.
    argsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    countOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).length;
    },
    listening(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
    emit(event, payload) {
      for (const [id, l] of listeners) {
        if (l.event === event) globalThis.__KASMO__.runCallback(l.handler, { event, id, payload });
      }
    },
  };
}
