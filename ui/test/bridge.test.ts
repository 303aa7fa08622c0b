// The page script of the desktop host: calls and replies on the wire, events, and the page
// behaviours it adds. Each test loads a fresh page (an iframe's window) with a fake host channel.
import { afterEach, describe, expect, it, vi } from "vitest";

import { installBridge, type BridgeWindow } from "../src/bridge/bridge";

interface Posted {
  id: string;
  cmd: string;
  args: string;
}

function newPage(options: Parameters<typeof installBridge>[1] = {}) {
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  const win = frame.contentWindow as BridgeWindow;
  const posted: Posted[] = [];
  win.webkit = { messageHandlers: { talvora: { postMessage: (text: string) => void posted.push(JSON.parse(text)) } } };
  expect(installBridge(win, options)).toBe(true);
  return { win, posted, ipc: win.__TALVORA_IPC__!, host: win.__TALVORA_IPC_HOST__! };
}

type Settled = { ok: boolean; value: unknown } | "pending";

// The state of a promise without waiting for it.
async function settled(p: Promise<unknown>): Promise<Settled> {
  let state = "pending" as Settled;
  p.then(
    (value) => (state = { ok: true, value }),
    (value) => (state = { ok: false, value }),
  );
  await new Promise((r) => setTimeout(r, 0));
  return state;
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("bridge calls", () => {
  it("posts each call with its arguments and settles it by the host's reply", async () => {
    const { ipc, host, posted } = newPage();
    const a = ipc.invoke("get_job", JSON.stringify({ jobId: "j1" }));
    const b = ipc.invoke("list_jobs", undefined as unknown as string);
    const c = ipc.invoke("plugin:fs|read_file", "{}");
    expect(posted.map((p) => [p.cmd, p.args])).toEqual([
      ["get_job", '{"jobId":"j1"}'],
      ["list_jobs", "{}"],
      ["plugin:fs|read_file", "{}"],
    ]);
    expect(new Set(posted.map((p) => p.id)).size).toBe(3);
    host.reply(posted[0].id, true, '{"id":"j1"}', false);
    host.reply(posted[1].id, false, '"Command list_jobs not found"', false);
    host.reply(posted[2].id, true, btoa("\x00\x01\xff"), true);
    await expect(a).resolves.toEqual({ id: "j1" });
    await expect(b).rejects.toBe("Command list_jobs not found");
    await expect(c).resolves.toEqual(new Uint8Array([0, 1, 255]));
  });

  it("answers a call exactly once, even when the host replies again (dropped at shutdown)", async () => {
    const { ipc, host, posted } = newPage();
    const call = ipc.invoke("translate_job", "{}");
    host.reply(posted[0].id, false, '"command translate_job was dropped at shutdown"', false);
    host.reply(posted[0].id, true, '"late result"', false);
    expect(await settled(call)).toEqual({ ok: false, value: "command translate_job was dropped at shutdown" });

    // A reply that does not parse still settles the call once, as a failure.
    const broken = ipc.invoke("list_jobs", "{}");
    host.reply(posted[1].id, true, "{not json", false);
    host.reply(posted[1].id, true, "[]", false);
    const state = await settled(broken);
    expect(state).toMatchObject({ ok: false });
    expect(state !== "pending" && String(state.value)).toMatch(/^invalid reply from the host: /);
  });

  it("never hands a reply meant for an earlier page to a new one", async () => {
    const first = newPage();
    const old = first.ipc.invoke("get_job", "{}");
    const oldId = first.posted[0].id;

    // The window loads a new page; the host's answer to the earlier call arrives there.
    const second = newPage();
    const fresh = second.ipc.invoke("get_job", "{}");
    expect(second.posted[0].id).not.toBe(oldId);
    second.host.reply(oldId, true, '"for the earlier page"', false);
    expect(await settled(fresh)).toBe("pending");
    second.host.reply(second.posted[0].id, true, '"for this page"', false);
    expect(await settled(fresh)).toEqual({ ok: true, value: "for this page" });
    expect(await settled(old)).toBe("pending");
  });

  it("refuses to install twice or without a host channel, and cannot be replaced by the page", () => {
    const { win, ipc } = newPage();
    expect(installBridge(win)).toBe(false);
    expect(() => {
      (win as unknown as Record<string, unknown>).__TALVORA_IPC__ = {};
    }).toThrow();
    expect(win.__TALVORA_IPC__).toBe(ipc);

    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    expect(installBridge(frame.contentWindow as BridgeWindow)).toBe(false);
    expect((frame.contentWindow as BridgeWindow).__TALVORA_IPC__).toBeUndefined();
  });

  it("builds media addresses segment by segment", () => {
    const { ipc } = newPage();
    expect(ipc.mediaUrl!("/home/a b/x#1.wav")).toBe("talvora-media://localhost/home/a%20b/x%231.wav");
    // On the host's media server when the host names it.
    const served = newPage({ mediaBase: "http://127.0.0.1:4000/abc" }).ipc;
    expect(served.mediaUrl!("/home/a b/x#1.wav")).toBe("http://127.0.0.1:4000/abc/home/a%20b/x%231.wav");
    // No address when the host says its server did not start.
    expect(newPage({ mediaBase: null }).ipc.mediaUrl!("/home/a.wav")).toBeNull();
  });
});

describe("bridge events", () => {
  it("delivers to every listener of the name until it unlistens, and survives a bad payload or listener", () => {
    const { ipc, host } = newPage();
    const seen: unknown[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const off = ipc.listen("open-files", (p) => seen.push(["a", p]));
    ipc.listen("open-files", () => {
      throw new Error("listener failed");
    });
    ipc.listen("open-files", (p) => seen.push(["b", p]));
    host.deliver("open-files", '{"n":1}');
    host.deliver("other", "1");
    host.deliver("open-files", "{bad");
    off();
    off();
    host.deliver("open-files", "null");
    expect(seen).toEqual([
      ["a", { n: 1 }],
      ["b", { n: 1 }],
      ["b", null],
    ]);
    expect(error).toHaveBeenCalledWith("[Talvora] event open-files: payload is not JSON");
  });
});

describe("bridge page behaviour", () => {
  function click(target: Element, init: MouseEventInit = {}) {
    const event = new (target.ownerDocument.defaultView as typeof window).MouseEvent("click", {
      bubbles: true,
      cancelable: true,
      button: 0,
      ...init,
    });
    target.dispatchEvent(event);
    return event;
  }

  function link(win: Window, href: string, target = "_blank") {
    const a = win.document.createElement("a");
    a.href = href;
    a.target = target;
    a.textContent = "link";
    win.document.body.appendChild(a);
    return a;
  }

  it("opens external links on the user's click only", () => {
    // jsdom marks every dispatched event untrusted, as a browser marks the page's own clicks.
    const scripted = newPage();
    const a = link(scripted.win, "https://example.org/help");
    expect(click(a).defaultPrevented).toBe(false);
    expect(scripted.posted).toEqual([]);

    const user = newPage({ isUserGesture: () => true });
    const b = link(user.win, "https://example.org/help");
    expect(click(b).defaultPrevented).toBe(true);
    expect(user.posted.map((p) => [p.cmd, JSON.parse(p.args)])).toEqual([
      ["plugin:opener|open_url", { url: "https://example.org/help" }],
    ]);
  });

  it("leaves other clicks to the page", () => {
    const { win, posted } = newPage({ isUserGesture: () => true });
    const cases: [HTMLAnchorElement, MouseEventInit][] = [
      [link(win, "https://example.org/", ""), {}], // same-window link without a modifier
      [link(win, "file:///etc/passwd"), {}],
      [link(win, "javascript:void(0)"), {}],
      [link(win, "https://example.org/"), { button: 1 }],
      [link(win, "https://example.org/"), { altKey: true }],
      [link(win, "https://example.org/"), { metaKey: true }],
    ];
    for (const [a, init] of cases) expect(click(a, init).defaultPrevented).toBe(false);
    // The page handled it already.
    const handled = link(win, "https://example.org/");
    handled.addEventListener("click", (e) => e.preventDefault());
    click(handled);
    expect(posted).toEqual([]);

    // A modifier makes any external link open outside; so does a base target.
    click(link(win, "mailto:a@example.org", ""), { ctrlKey: true });
    const base = win.document.createElement("base");
    base.target = "_blank";
    win.document.head.appendChild(base);
    click(link(win, "tel:+4912345", ""));
    expect(posted.map((p) => JSON.parse(p.args).url)).toEqual(["mailto:a@example.org", "tel:+4912345"]);
  });

  it("moves the window from a drag region and toggles maximised on a double click", () => {
    const { win, posted } = newPage();
    const region = win.document.createElement("div");
    region.setAttribute("data-talvora-drag-region", "");
    const plain = win.document.createElement("div");
    win.document.body.append(region, plain);
    const press = (el: Element, init: MouseEventInit) =>
      el.dispatchEvent(new (win as typeof window).MouseEvent("mousedown", { bubbles: true, button: 0, ...init }));
    press(region, { detail: 1 });
    press(region, { detail: 2 });
    press(region, { button: 2 });
    press(plain, { detail: 1 });
    expect(posted.map((p) => p.cmd)).toEqual(["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"]);
  });
});
