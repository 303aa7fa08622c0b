#include "desktop/ipc_shim.hpp"

namespace talvora_offline_lib::desktop {

// Contract with the front end (ui/src/ipc/transport.ts):
//
//   window.__TALVORA_IPC__.invoke(name, argsJson) -> Promise
//       Runs the command `name` with `argsJson`, the JSON text of one object. Resolves with the
//       result as a decoded JSON value (a Uint8Array for calls that answer raw bytes, such as
//       plugin:fs|read_file); rejects with the error value exactly as the back end produced it
//       (usually a string: "Command x not found", "Command plugin:x|y not allowed by ACL").
//   window.__TALVORA_IPC__.listen(name, cb) -> unlisten
//       cb(payload) for every event `name` that reaches this window (every event reaches every
//       window); unlisten() removes this one registration and may be called more than once.
//   window.__TALVORA_IPC__.mediaUrl(path) -> string
//       The address under which the page plays a local media file. It answers only for paths the
//       back end has handed to the page.
//
// Wire to the host: the page posts JSON text {id, cmd, args} on the "talvora" message channel; the
// host answers by calling __TALVORA_IPC_HOST__.reply(id, ok, text, bytes) (text is JSON, or base64
// when bytes is true) and delivers events with __TALVORA_IPC_HOST__.deliver(name, payloadJson).
// Call ids carry a random per-page prefix, so a reply that outlives its page never reaches the next
// one.
//
// Also here, as the host's own page behaviour:
//   - a primary click on a link with target "_blank" (or any link with Ctrl or Shift held) to an
//     http, https, mailto or tel address, that the page did not handle, opens the address with the
//     system's default handler instead of navigating;
//   - a primary press on an element carrying data-talvora-drag-region starts moving the window; a
//     double click there toggles maximised.
std::string_view ipc_shim_script() {
  return R"JS((() => {
  "use strict";
  if (window.__TALVORA_IPC__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.talvora) {
    return;
  }
  const channel = window.webkit.messageHandlers.talvora;
  const random = new Uint32Array(2);
  crypto.getRandomValues(random);
  const pagePrefix = random[0].toString(36) + random[1].toString(36);
  let nextId = 0;
  const pending = new Map();
  const listeners = new Map();

  function invoke(name, argsJson) {
    return new Promise((resolve, reject) => {
      const id = pagePrefix + ":" + (++nextId);
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({
          id,
          cmd: String(name),
          args: argsJson === undefined || argsJson === null ? "{}" : String(argsJson),
        }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(name, cb) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    const entry = { cb };
    set.add(entry);
    return () => {
      const current = listeners.get(key);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) listeners.delete(key);
    };
  }

  function mediaUrl(path) {
    const text = String(path);
    return "talvora-media://localhost" + text.split("/").map(encodeURIComponent).join("/");
  }

  function decodeBytes(base64) {
    const binary = atob(base64);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function reply(id, ok, text, bytes) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = bytes ? decodeBytes(text) : JSON.parse(text);
    } catch (e) {
      call.reject("invalid reply from the host: " + String(e));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  }

  function deliver(name, payloadJson) {
    const set = listeners.get(name);
    if (!set) return;
    let payload;
    try {
      payload = JSON.parse(payloadJson);
    } catch (e) {
      console.error("[Talvora] event " + name + ": payload is not JSON");
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry.cb(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__TALVORA_IPC__", fixed(Object.freeze({ invoke, listen, mediaUrl })));
  Object.defineProperty(window, "__TALVORA_IPC_HOST__", fixed(Object.freeze({ reply, deliver })));

  const externalProtocols = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!link) return;
    const base = document.querySelector("base[target]");
    const target = link.target || (base ? base.target : "");
    if (target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!externalProtocols.has(url.protocol)) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", JSON.stringify({ url: url.href })).catch((err) => console.error(err));
  });

  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-talvora-drag-region")) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd, "{}").catch((err) => console.error(err));
  });
})();
)JS";
}

}  // namespace talvora_offline_lib::desktop
