// A scripted native side for page tests. Commands are answered from a table
// ({ok: value} or {err: text}, or a function of the arguments giving either,
// possibly later); events are fired the way native code fires them, through
// the handler id the page sent with "plugin:event|listen".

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
