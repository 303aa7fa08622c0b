// The desktop host's side of the page: the host injects the built form of this file (bridge.js) into
// every page of ours at document start, before any of our modules run. It defines the
// `window.__TALVORA_IPC__` the desktop transport uses (see ../ipc/transport.ts for what each of its
// calls promises) and `window.__TALVORA_IPC_HOST__`, through which the host answers.
//
// Wire to the host: the page posts JSON text {id, cmd, args} on the "talvora" message channel; the
// host answers by calling __TALVORA_IPC_HOST__.reply(id, ok, text, bytes) (text is JSON, or base64
// when bytes is true) and delivers events with __TALVORA_IPC_HOST__.deliver(name, payloadJson).
// Call ids carry a random per-page prefix, so a reply that outlives its page never reaches the next
// one, and a call is settled by its first reply only.
//
// Also here, as the host's own page behaviour:
//   - a primary click by the user on a link with target "_blank" (or any link with Ctrl or Shift
//     held) to an http, https, mailto or tel address, that the page did not handle, opens the address
//     with the system's default handler instead of navigating; a click the page's own script made
//     opens nothing;
//   - a primary press on an element carrying data-talvora-drag-region starts moving the window; a
//     double click there toggles maximised.
import type { TalvoraIpc } from "../ipc/transport";

export const CHANNEL = "talvora";
export const DRAG_REGION_ATTRIBUTE = "data-talvora-drag-region";
export const OPEN_URL_COMMAND = "plugin:opener|open_url";

export interface TalvoraIpcHost {
  reply(id: string, ok: boolean, text: string, bytes: boolean): void;
  deliver(name: string, payloadJson: string): void;
}

interface MessageChannel {
  postMessage(message: string): void;
}

// What the bridge needs of the page's window.
export type BridgeWindow = Window & {
  webkit?: { messageHandlers?: Record<string, MessageChannel | undefined> };
  __TALVORA_IPC__?: TalvoraIpc;
  __TALVORA_IPC_HOST__?: TalvoraIpcHost;
};

export interface BridgeOptions {
  // Whether an event came from the user rather than from the page's script.
  isUserGesture?: (event: Event) => boolean;
  // The host's loopback media server with its per-run token ("http://127.0.0.1:<port>/<token>"),
  // where the media element streams local files in ranges; null when the server did not start (the
  // window's media elements do not play from the media scheme, so there is no address to give);
  // absent, the media scheme.
  mediaBase?: string | null;
}

const MEDIA_SCHEME_BASE = "talvora-media://localhost";

interface PendingCall {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

const EXTERNAL_PROTOCOLS = new Set(["http:", "https:", "mailto:", "tel:"]);

// The address a click asks to open with the system's handler, or null when the click is the page's
// own business (or not the user's).
export function externalLinkOf(event: MouseEvent, doc: Document, isUserGesture: (e: Event) => boolean): URL | null {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return null;
  if (!isUserGesture(event)) return null;
  const target = event.target as { closest?: (selector: string) => Element | null } | null;
  const link = typeof target?.closest === "function" ? (target.closest("a[href]") as HTMLAnchorElement | null) : null;
  if (!link) return null;
  const base = doc.querySelector<HTMLBaseElement>("base[target]");
  const linkTarget = link.target || (base ? base.target : "");
  if (linkTarget !== "_blank" && !event.ctrlKey && !event.shiftKey) return null;
  let url: URL;
  try {
    url = new URL(link.href, doc.baseURI);
  } catch {
    return null;
  }
  return EXTERNAL_PROTOCOLS.has(url.protocol) ? url : null;
}

function decodeBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function randomPrefix(win: Window): string {
  const random = new Uint32Array(2);
  win.crypto.getRandomValues(random);
  return random[0].toString(36) + random[1].toString(36);
}

// Installs the bridge on `win`; false when it is there already or the page has no channel to the
// host (a page outside the desktop host).
export function installBridge(win: BridgeWindow, options: BridgeOptions = {}): boolean {
  const channel = win.webkit?.messageHandlers?.[CHANNEL];
  if (win.__TALVORA_IPC__ || !channel) return false;
  const isUserGesture = options.isUserGesture ?? ((e: Event) => e.isTrusted);

  const pagePrefix = randomPrefix(win);
  let nextId = 0;
  const pending = new Map<string, PendingCall>();
  const listeners = new Map<string, Set<{ cb: (payload: unknown) => void }>>();

  function invoke(name: string, argsJson?: string | null): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = `${pagePrefix}:${++nextId}`;
      pending.set(id, { resolve, reject });
      try {
        channel!.postMessage(
          JSON.stringify({ id, cmd: String(name), args: argsJson === undefined || argsJson === null ? "{}" : String(argsJson) }),
        );
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(name: string, cb: (payload: unknown) => void): () => void {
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

  const mediaBase = options.mediaBase === null ? null : options.mediaBase || MEDIA_SCHEME_BASE;
  function mediaUrl(path: string): string | null {
    if (mediaBase === null) return null;
    return mediaBase + String(path).split("/").map(encodeURIComponent).join("/");
  }

  // The first reply settles the call; a later one for the same id (or one for a call of an earlier
  // page) finds nothing pending and is dropped.
  function reply(id: string, ok: boolean, text: string, bytes: boolean): void {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value: unknown;
    try {
      value = bytes ? decodeBytes(text) : JSON.parse(text);
    } catch (e) {
      call.reject("invalid reply from the host: " + String(e));
      return;
    }
    (ok ? call.resolve : call.reject)(value);
  }

  function deliver(name: string, payloadJson: string): void {
    const set = listeners.get(name);
    if (!set) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      console.error(`[Talvora] event ${name}: payload is not JSON`);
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

  const fixed = (value: unknown): PropertyDescriptor => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(win, "__TALVORA_IPC__", fixed(Object.freeze({ invoke, listen, mediaUrl })));
  Object.defineProperty(win, "__TALVORA_IPC_HOST__", fixed(Object.freeze({ reply, deliver })));

  win.addEventListener("click", (e) => {
    const url = externalLinkOf(e, win.document, isUserGesture);
    if (!url) return;
    e.preventDefault();
    invoke(OPEN_URL_COMMAND, JSON.stringify({ url: url.href })).catch((err) => console.error(err));
  });

  win.addEventListener("mousedown", (e) => {
    const target = e.target as { hasAttribute?: (name: string) => boolean } | null;
    if (e.button !== 0 || typeof target?.hasAttribute !== "function" || !target.hasAttribute(DRAG_REGION_ATTRIBUTE)) {
      return;
    }
    e.preventDefault();
    const cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    invoke(cmd, "{}").catch((err) => console.error(err));
  });
  return true;
}
