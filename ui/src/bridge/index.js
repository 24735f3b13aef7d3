// The page's only road to native code. Commands go out as {"cmd", "args"}
// JSON text through the WebKit script-message handler "kasmo"; the reply is
// JSON text holding either "ok" or "err". Native code delivers events by
// evaluating window.__KASMO__.runCallback(handlerId, {event, id, payload}).

// `globalThis` is `window` in the webview and lets the module load in tests.
const root = globalThis;

// Another copy of this module (or native code) may have set the object up
// already; keep it, so callbacks registered through it stay reachable.
const host = (root.__KASMO__ ??= {});
const callbacks = (host.callbacks ??= new Map());

host.registerCallback ??= (handler) => {
  // Random ids: a listener the native side still holds from before a page
  // reload must not reach a new handler that happens to get the same number.
  let id;
  do {
    id = root.crypto.getRandomValues(new Uint32Array(1))[0];
  } while (id === 0 || callbacks.has(id));
  callbacks.set(id, handler);
  return id;
};

host.unregisterCallback ??= (id) => {
  callbacks.delete(id);
};

host.runCallback ??= (id, data) => {
  // An event may still arrive after unlisten; it has nobody to go to.
  const handler = callbacks.get(id);
  if (handler) handler(data);
};

// Looked up on every call so a test or a browser-only run can install
// __KASMO_IPC__ after this module has loaded.
function post(text) {
  const fake = root.__KASMO_IPC__;
  if (fake) return fake.post(text);
  const handler = root.webkit?.messageHandlers?.kasmo;
  if (handler) return handler.postMessage(text);
  throw "no native bridge";
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Resolves with the command's value; rejects with its error value, which the
// native side always makes a string. Transport failures become strings too,
// so callers handle one kind of error.
export async function invoke(cmd, args = {}) {
  let text;
  try {
    text = await post(JSON.stringify({ cmd, args }));
  } catch (e) {
    throw errorText(e);
  }
  let reply;
  try {
    reply = typeof text === "string" ? JSON.parse(text) : undefined;
  } catch {
    reply = undefined;
  }
  if (reply !== null && typeof reply === "object") {
    if (Object.hasOwn(reply, "ok")) return reply.ok;
    if (Object.hasOwn(reply, "err")) throw reply.err;
  }
  throw `invalid reply to ${cmd}: ${String(text)}`;
}

export async function listen(event, handler) {
  const handlerId = host.registerCallback(handler);
  let eventId;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (e) {
    host.unregisterCallback(handlerId);
    throw e;
  }
  let listening = true;
  return () => {
    // React effects may clean up twice; the native listener goes only once.
    if (!listening) return Promise.resolve();
    listening = false;
    host.unregisterCallback(handlerId);
    return invoke("plugin:event|unlisten", { event, eventId });
  };
}

export function emit(event, payload) {
  return invoke("plugin:event|emit", { event, payload });
}

// WebKitGTK's media element plays only from http(s), file, blob and data
// addresses, so the native side serves the audio cache on a loopback HTTP
// origin too and names it, before any page script runs, in
// __KASMO__.assetBase ("http://127.0.0.1:PORT/TOKEN/"). Without it the
// asset scheme serves the file.
export function convertFileSrc(path) {
  const base = root.__KASMO__?.assetBase;
  return (typeof base === "string" ? base : "asset://localhost/") + encodeURIComponent(path);
}
