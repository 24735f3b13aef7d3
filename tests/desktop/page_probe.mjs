// Reads and drives the program's page from a test through WebKit's own remote
// inspector (the program started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT):
// each expression is evaluated in the page, awaited when it is a promise, and
// its value printed as one JSON line.
//
//   node --experimental-websocket page_probe.mjs PORT EXPRESSION...

const [port, ...expressions] = process.argv.slice(2);
if (!port || expressions.length === 0) {
  console.error("usage: page_probe.mjs PORT EXPRESSION...");
  process.exit(2);
}

const socket = new WebSocket(`ws://127.0.0.1:${port}/socket/1/1/WebPage`);
const waiting = new Map();
let nextId = 1;
let page;
let pageReady;
const pageFound = new Promise((resolve) => (pageReady = resolve));

socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.method === "Target.targetCreated" && message.params.targetInfo.type === "page") {
    page = message.params.targetInfo.targetId;
    pageReady();
  } else if (message.method === "Target.dispatchMessageFromTarget") {
    const inner = JSON.parse(message.params.message);
    waiting.get(inner.id)?.(inner);
    waiting.delete(inner.id);
  }
};

function send(method, params) {
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    const inner = { id, method, params };
    socket.send(JSON.stringify({ id, method: "Target.sendMessageToTarget", params: { targetId: page, message: JSON.stringify(inner) } }));
  });
}

// WebKit's Runtime.evaluate does not await: the value is taken as a promise
// and awaited with Runtime.awaitPromise.
async function evaluate(expression) {
  const promise = await send("Runtime.evaluate", { expression: `Promise.resolve((${expression}\n))` });
  if (promise.error || promise.result?.wasThrown) return promise;
  return send("Runtime.awaitPromise", { promiseObjectId: promise.result.result.objectId, returnByValue: true });
}

const deadline = setTimeout(() => {
  console.error("page_probe: no answer from the page");
  process.exit(1);
}, 20000);

socket.onerror = () => {
  console.error("page_probe: cannot reach the remote inspector");
  process.exit(1);
};

socket.onopen = async () => {
  await pageFound;
  for (const expression of expressions) {
    const reply = await evaluate(expression);
    if (reply.error || reply.result?.wasThrown) {
      console.log(JSON.stringify({ error: reply.error?.message ?? reply.result?.result?.description ?? "thrown" }));
      process.exitCode = 1;
    } else {
      console.log(JSON.stringify(reply.result.result.value ?? null));
    }
  }
  clearTimeout(deadline);
  socket.close();
};
