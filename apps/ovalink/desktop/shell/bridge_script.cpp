#include "desktop/shell/bridge_script.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace ov::desktop {
namespace {

// Messages to the shell are JSON text: {"k":"invoke","id","cmd","args"},
// {"k":"fullscreen","id","on"}, {"k":"drag","id"} (move the window with the pointer) and
// {"k":"shape","id","areas"} (a see-through window's opaque boxes, [{x, y, w, h, r}]). The shell
// answers through __ovShellNative: reply(id, ok, value), event(name, payload) and channel(id,
// bytes), whose bytes are a Uint8Array from the pages' extension or, without it, Base64 text (a
// JSON array of numbers is far too slow for video frames). channel() returns what the page's
// handler returns (a promise, for the viewer's pictures): the shell hears it as the answer.
constexpr std::string_view kBridgeBody = R"js(
  if (window.ovShell) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovShell;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let nextCall = 1;
  let nextChannel = 0;

  const call = (k, fields) => new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    try {
      post(Object.assign({ k, id }, fields));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });

  const decode = typeof Uint8Array.fromBase64 === 'function'
    ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
        const raw = atob(text);
        const bytes = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
        return bytes;
      };

  class Channel {
    constructor() {
      this.id = channelBase + (++nextChannel);
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return { __ovChannel: this.id }; }
  }

  const native = {
    reply(id, ok, value) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok) entry.resolve(value); else entry.reject(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const cb of [...set]) {
        try { cb({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
    channel(id, data) {
      const channel = channels.get(id);
      if (!channel || typeof channel.onmessage !== 'function') return null;
      try {
        return channel.onmessage(typeof data === 'string' ? decode(data) : data);
      } catch (e) {
        console.error(e);
        return null;
      }
    },
  };
  Object.defineProperty(window, '__ovShellNative', { value: Object.freeze(native) });

  const shell = {
    invoke(cmd, args) {
      return call('invoke', { cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen(event, cb) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      const entry = (e) => cb(e);
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
    Channel,
    window: Object.freeze({
      label,
      setFullscreen(on) { return call('fullscreen', { on: !!on }); },
      setShape(areas) { return call('shape', { areas }); },
    }),
  };
  Object.defineProperty(window, 'ovShell', { value: Object.freeze(shell), enumerable: true });

  // An element marked data-ov-drag-region moves its (undecorated) window: once the pointer
  // has travelled a few pixels with the left button held, so that a plain click stays a click.
  let dragFrom = null;
  window.addEventListener('mousedown', (e) => {
    const region = e.button === 0 && e.target instanceof Element &&
        e.target.closest('[data-ov-drag-region]');
    dragFrom = region ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  window.addEventListener('mousemove', (e) => {
    if (!dragFrom) return;
    if ((e.buttons & 1) === 0) { dragFrom = null; return; }
    if (Math.abs(e.screenX - dragFrom.x) + Math.abs(e.screenY - dragFrom.y) < 4) return;
    dragFrom = null;
    call('drag', {}).catch(() => {});
  }, true);
  window.addEventListener('mouseup', () => { dragFrom = null; }, true);
)js";

}  // namespace

std::string bridge_script(std::string_view label, std::uint64_t channel_base) {
  return fmt::format("(() => {{\n  const label = {};\n  const channelBase = {};\n{}}})();\n",
                     nlohmann::json(std::string(label)).dump(), channel_base, kBridgeBody);
}

}  // namespace ov::desktop
