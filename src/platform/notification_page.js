// The page's standard notification object, backed by the notification plugin's
// commands through the page bridge. The framework injects it into the main
// frame before the page's own scripts; a page may still put its own in place.
(() => {
  "use strict";
  const hasOwn = (value, key) => Object.prototype.hasOwnProperty.call(value, key);

  // The bridge answers a call with JSON text holding "ok" or "err".
  const invoke = (cmd, args) => {
    const handler = window.webkit?.messageHandlers?.kasmo;
    if (!handler) return Promise.reject("no native bridge");
    return Promise.resolve(handler.postMessage(JSON.stringify({ cmd, args }))).then((text) => {
      let reply;
      try {
        reply = JSON.parse(text);
      } catch {
        reply = undefined;
      }
      if (reply !== null && typeof reply === "object") {
        if (hasOwn(reply, "ok")) return reply.ok;
        if (hasOwn(reply, "err")) throw reply.err;
      }
      throw `invalid reply to ${cmd}: ${String(text)}`;
    });
  };

  // "default" until the plugin has said otherwise. Asked at once, so the
  // synchronous `permission` is settled by the time a page reads it.
  let permission = "default";
  invoke("plugin:notification|is_permission_granted", {}).then(
    (granted) => {
      if (granted === true && permission === "default") permission = "granted";
    },
    () => {},
  );

  class Notification extends EventTarget {
    static get permission() {
      return permission;
    }

    // Resolves with the permission state; it never rejects.
    static requestPermission(callback) {
      const answer = invoke("plugin:notification|request_permission", {}).then(
        (state) => {
          permission = state === "granted" || state === "denied" ? state : "default";
          return permission;
        },
        () => permission,
      );
      if (typeof callback === "function") answer.then(callback);
      return answer;
    }

    constructor(title, options = {}) {
      super();
      if (arguments.length === 0) throw new TypeError("Notification needs a title");
      this.title = String(title);
      this.body = options?.body === undefined ? "" : String(options.body);
      this.onshow = null;
      this.onerror = null;
      this.onclick = null;
      this.onclose = null;
      invoke("plugin:notification|notify", { options: { title: this.title, body: this.body } }).then(
        () => this.#fire("show"),
        () => this.#fire("error"),
      );
    }

    // The desktop closes its notifications by itself.
    close() {}

    #fire(type) {
      const event = new Event(type);
      const handler = this[`on${type}`];
      if (typeof handler === "function") handler.call(this, event);
      this.dispatchEvent(event);
    }
  }

  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
})();
