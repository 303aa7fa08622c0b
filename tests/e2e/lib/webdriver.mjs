// A small WebDriver client over plain HTTP (fetch), enough to drive the desktop host's main window
// through WebKitWebDriver: sessions, elements, clicks, keys, scripts and screenshots.
import { writeFileSync } from "node:fs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// Special keys of the WebDriver key table.
export const Key = {
  Enter: "\uE007",
  Backspace: "\uE003",
  Escape: "\uE00C",
  Shift: "\uE008",
  Control: "\uE009",
  Tab: "\uE004",
  ArrowDown: "\uE015",
};

export class WebDriverError extends Error {}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  static async create(base, capabilities) {
    const value = await request(base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId);
  }

  cmd(method, route, body) {
    return request(this.base, method, `/session/${this.id}${route}`, body);
  }

  async close() {
    await this.cmd("DELETE", "");
  }

  // Runs `script` (a function body) in the page; elements in the answer become element handles.
  exec(script, ...args) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }

  // Waits until `script` answers something truthy; answers that value.
  async until(what, script, args = [], timeoutMs = 30_000) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.exec(script, ...args);
        if (last) return last;
      } catch (e) {
        last = e.message;
      }
      if (Date.now() > end) throw new WebDriverError(`${what}: not within ${timeoutMs} ms (last answer: ${JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  // The first element matching `css` whose text contains `text` (any when text is empty); with
  // `exact`, whose trimmed text is `text`.
  element(what, css, text = "", timeoutMs = 30_000, { exact = false } = {}) {
    return this.until(
      what,
      `const [css, text, exact] = arguments;
       return [...document.querySelectorAll(css)].find((e) => exact ? e.textContent.trim() === text : e.textContent.includes(text)) ?? null;`,
      [css, text, exact],
      timeoutMs,
    );
  }

  // A user's click at the element's centre (scrolled into view first).
  async click(element) {
    await this.cmd("POST", `/element/${element[ELEMENT]}/click`, {});
  }

  // Key presses to the focused element, one character (or special key) after another.
  async keys(text, { control = false } = {}) {
    const actions = [];
    if (control) actions.push({ type: "keyDown", value: Key.Control });
    for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
    if (control) actions.push({ type: "keyUp", value: Key.Control });
    await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.cmd("DELETE", "/actions");
  }

  // The mouse pointer onto the element's centre, as a user's hand would move it there.
  async hover(element) {
    const actions = [{ type: "pointerMove", duration: 0, origin: { [ELEMENT]: element[ELEMENT] }, x: 0, y: 0 }];
    await this.cmd("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
  }

  async text(element) {
    return this.cmd("GET", `/element/${element[ELEMENT]}/text`);
  }

  async refresh() {
    await this.cmd("POST", "/refresh", {});
  }

  // WebKit answers a screenshot after the page's next paint, and a still page painted without
  // compositing (the host's choice on a display without a GPU, as under Xvfb) makes none: a pixel in
  // the corner, all but transparent, appears meanwhile and goes once the picture is taken.
  async screenshot(file) {
    await this.exec(`setTimeout(() => {
      const nudge = document.createElement("div");
      nudge.className = "__talvora-paint-nudge";
      nudge.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:rgba(0,0,0,0.01);pointer-events:none";
      document.documentElement.append(nudge);
    }, 100);`);
    const png = await this.cmd("GET", "/screenshot");
    await this.exec(`document.querySelectorAll(".__talvora-paint-nudge").forEach((e) => e.remove());`).catch(() => {});
    writeFileSync(file, Buffer.from(png, "base64"));
  }
}

async function request(base, method, route, body) {
  const res = await fetch(new URL(route.replace(/^\//, ""), base), {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
    // No command of ours takes long; a driver that does not answer has lost the browser.
    signal: AbortSignal.timeout(120_000),
  });
  const answer = await res.json().catch(() => ({ value: { error: `HTTP ${res.status}`, message: "no JSON answer" } }));
  if (!res.ok || (answer.value && typeof answer.value === "object" && "error" in answer.value && res.status >= 400)) {
    const v = answer.value ?? {};
    throw new WebDriverError(`${method} ${route}: ${v.error}: ${v.message}`);
  }
  return answer.value;
}

// Waits until the driver at `base` answers its status as ready.
export async function driverReady(base, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    try {
      const status = await request(base, "GET", "/status");
      if (status?.ready) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new WebDriverError(`the WebDriver server at ${base} did not become ready`);
}
