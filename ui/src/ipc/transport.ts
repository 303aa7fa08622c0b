// The wire between the page and the back end. Everything above this file speaks in command names,
// argument objects and event names; only this file knows how they travel.
//
// Three transports, chosen once, at the first call:
//
// 1. Inside the desktop host. The host injects a user script (src/bridge) at document start
//    (before any of our modules run) that defines `window.__TALVORA_IPC__`:
//
//      interface TalvoraIpc {
//        // Runs the command `name` with `argsJson`, the JSON text of one object (`"{}"` when the
//        // command takes no arguments). Resolves with the command's result as a decoded JSON value
//        // (null for a command that returns nothing). Rejects with the command's error value as
//        // the back end produced it: usually a string such as "Command x not found" or
//        // "Command plugin:updater|download not allowed by ACL"; the page never wraps it.
//        invoke(name: string, argsJson: string): Promise<unknown>;
//        // Registers `cb` for the event `name` (any string, including "llm:chat:<stream id>").
//        // Every event the back end or another window emits reaches every window; `cb` receives
//        // the payload as a decoded JSON value (null for a signal without payload). Returns the
//        // function that removes this one registration; calling it twice is harmless.
//        listen(name: string, cb: (payload: unknown) => void): () => void;
//        // The address under which the page plays the local media file at `path`. The host serves
//        // only paths the back end has handed to the page (a job's playback source, a relink).
//        mediaUrl(path: string): string;
//      }
//
//    A call that answers raw bytes (`plugin:fs|read_file`) resolves with a Uint8Array.
//
//    Framework calls travel through the same `invoke` under their `plugin:<group>|<command>` names
//    (see framework.ts); the host decides which of them the page may make.
//
// 2. The loopback development server (a page opened as `http://127.0.0.1:<port>/?token=<token>`):
//      POST /invoke/<name, percent-encoded>  body: the JSON arguments,
//           header `Authorization: Bearer <token>`
//           200 -> the JSON result; 400 -> {"error": <error value>}, rejected with that value.
//      GET /events?token=<token>  server-sent events: `event: <name>`, `data: <payload JSON>`.
//      GET /media/<absolute path, percent-encoded>?token=<token>  a media file the back end handed
//           to the page, in ranges.
//    One EventSource carries every event for the page.
//
// 3. Neither: a page opened from plain static files. Commands fail with a clear message and no
//    event ever arrives, so the page can still render its offline state.

export type Unlisten = () => void;

export interface Transport {
  readonly kind: "desktop" | "devserver" | "offline";
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  // Null where the transport cannot play local media.
  mediaUrl(path: string): string | null;
}

export interface TalvoraIpc {
  invoke(name: string, argsJson: string): Promise<unknown>;
  listen(name: string, cb: (payload: unknown) => void): () => void;
  mediaUrl?(path: string): string | null;
}

declare global {
  interface Window {
    __TALVORA_IPC__?: TalvoraIpc;
  }
}

export const OFFLINE_MESSAGE =
  "Not connected to the Talvora back end: open this page from the application.";

export function desktopTransport(ipc: TalvoraIpc): Transport {
  return {
    kind: "desktop",
    invoke: (name, args) => ipc.invoke(name, JSON.stringify(args)),
    listen: (event, handler) => ipc.listen(event, handler),
    mediaUrl: (path) => (ipc.mediaUrl ? ipc.mediaUrl(path) : null),
  };
}

// The part of the page address the dev-server transport needs; kept apart so tests can give one.
export interface DevServerLocation {
  origin: string;
  token: string;
}

export function devServerTransport(
  where: DevServerLocation,
  fetchImpl: typeof fetch = (...a) => fetch(...a),
  makeEventSource: (url: string) => EventSource = (url) => new EventSource(url),
): Transport {
  let source: EventSource | null = null;
  const eventsUrl = `${where.origin}/events?token=${encodeURIComponent(where.token)}`;

  return {
    kind: "devserver",
    async invoke(name, args) {
      const response = await fetchImpl(`${where.origin}/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          Authorization: `Bearer ${where.token}`,
        },
        body: JSON.stringify(args),
      });
      if (response.status === 200) return await response.json();
      if (response.status === 400) {
        const body = (await response.json()) as { error?: unknown };
        throw body.error;
      }
      throw `${name}: the development server answered HTTP ${response.status}`;
    },
    listen(event, handler) {
      // Opened on the first listener only: a page that never listens holds no connection.
      source ??= makeEventSource(eventsUrl);
      const onMessage = (e: Event) => {
        const text = (e as MessageEvent<string>).data;
        let payload: unknown = null;
        if (text !== undefined && text !== "") {
          try {
            payload = JSON.parse(text);
          } catch {
            console.warn(`[Talvora] event ${event}: payload is not JSON`);
            return;
          }
        }
        handler(payload);
      };
      const es = source;
      es.addEventListener(event, onMessage);
      let live = true;
      return () => {
        if (!live) return;
        live = false;
        es.removeEventListener(event, onMessage);
      };
    },
    mediaUrl: (path) =>
      `${where.origin}/media${String(path).split("/").map(encodeURIComponent).join("/")}?token=${encodeURIComponent(where.token)}`,
  };
}

export function offlineTransport(): Transport {
  return {
    kind: "offline",
    invoke: () => Promise.reject(OFFLINE_MESSAGE),
    listen: () => () => {},
    mediaUrl: () => null,
  };
}

export function chooseTransport(win: Window): Transport {
  if (win.__TALVORA_IPC__) return desktopTransport(win.__TALVORA_IPC__);
  const token = new URLSearchParams(win.location.search).get("token");
  const httpPage = win.location.protocol === "http:" || win.location.protocol === "https:";
  if (token && httpPage) return devServerTransport({ origin: win.location.origin, token });
  return offlineTransport();
}

let current: Transport | null = null;

export function transport(): Transport {
  current ??= chooseTransport(window);
  return current;
}

// For tests: replaces the transport every wrapper uses; null goes back to choosing at first use.
export function setTransport(t: Transport | null): void {
  current = t;
}
