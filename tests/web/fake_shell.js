// The test bridge: defines `window.ovShell` as the application's shell does, but every
// command is answered from a table the test fills in. Loaded as an init script, so it runs
// before any page script.
//
//   ovShell.__handlers[cmd] = (args) => value | Promise | throw 'text'
//   ovShell.__calls         every invoke as {cmd, args}, args as the shell would see them
//   ovShell.__emit(event, payload)
//   ovShell.__channels      every Channel made; channel.__push(bytes) delivers a message
(() => {
  const handlers = Object.create(null);
  const calls = [];
  const listeners = new Map();
  const channels = [];

  // Arguments and answers cross the real bridge as JSON: do the same here, so a page that
  // passes something JSON cannot carry (or a handler that answers one) fails in tests too.
  const overJson = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const asErrorText = (err) =>
    typeof err === 'string' ? err : String(err && err.message !== undefined ? err.message : err);

  class Channel {
    constructor() {
      this.id = channels.length + 1;
      this.onmessage = null;
      channels.push(this);
    }
    toJSON() {
      return { __ovChannel: this.id };
    }
    __push(bytes) {
      if (typeof this.onmessage === 'function') {
        this.onmessage(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes));
      }
    }
  }

  const shell = {
    invoke(cmd, args) {
      let sent;
      try {
        sent = overJson(args === undefined ? {} : args);
      } catch (err) {
        return Promise.reject(asErrorText(err));
      }
      calls.push({ cmd, args: sent, at: Date.now() });
      const handler = handlers[cmd];
      if (!handler) {
        return Promise.reject(`test bridge: no handler for ${cmd}`);
      }
      return new Promise((resolve) => resolve(handler(sent))).then(overJson, (err) =>
        Promise.reject(asErrorText(err)),
      );
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (message) => cb(message);
      listeners.get(event).add(entry);
      return Promise.resolve(() => listeners.get(event).delete(entry));
    },
    Channel,
    window: {
      label: window.__ovTestWindowLabel || 'main',
      fullscreen: false,
      setFullscreen(on) {
        calls.push({ cmd: '__setFullscreen', args: { fullscreen: !!on }, at: Date.now() });
        this.fullscreen = !!on;
        return Promise.resolve();
      },
      setShape(areas) {
        calls.push({ cmd: '__setShape', args: { areas: overJson(areas) }, at: Date.now() });
        return Promise.resolve();
      },
    },
    __handlers: handlers,
    __calls: calls,
    __channels: channels,
    __emit(event, payload) {
      for (const cb of [...(listeners.get(event) || [])]) cb({ event, payload: overJson(payload) });
    },
    __listening(event) {
      return listeners.has(event) ? listeners.get(event).size : 0;
    },
  };
  Object.defineProperty(window, 'ovShell', { value: shell, writable: false, configurable: false });
})();
