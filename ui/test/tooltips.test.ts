// The page's own tooltips: titles are taken off their elements (the web view never shows its own,
// which outlive the element), the text shows after the pointer rests, and goes with the element.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installTooltips, TOOLTIP_DELAY_MS } from "../src/shell/tooltips";

const tip = () => document.querySelector('[role="tooltip"]');
const flush = () => Promise.resolve();
const pointer = (type: string, el: Element, related: Element | null = null) =>
  el.dispatchEvent(new MouseEvent(type, { bubbles: true, relatedTarget: related }));

describe("page tooltips", () => {
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = "";
    stop = installTooltips(document, window);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("takes every title off as it appears and keeps its text as the name or the description", async () => {
    document.body.innerHTML = `<button id="icon" title="Collapse sidebar"><svg></svg></button>
      <button id="text" title="Export all selected">Export</button>
      <button id="named" aria-label="Back 15 seconds" title="Back 15 seconds (J)"></button>
      <span id="dot" class="local-dot" title="Stored on this computer"></span>
      <iframe id="frame" title="Preview"></iframe>`;
    await flush();
    const el = (id: string) => document.getElementById(id)!;
    expect(el("icon").getAttribute("title")).toBeNull();
    expect(el("icon").getAttribute("aria-label")).toBe("Collapse sidebar");
    expect(el("text").getAttribute("aria-description")).toBe("Export all selected");
    expect(el("named").getAttribute("aria-label")).toBe("Back 15 seconds");
    expect(el("named").getAttribute("data-tip")).toBe("Back 15 seconds (J)");
    expect(el("frame").getAttribute("title")).toBe("Preview");
    // A plain span may not be named: its tip stays a tip.
    expect(el("dot").getAttribute("data-tip")).toBe("Stored on this computer");
    expect(el("dot").getAttribute("aria-label")).toBeNull();
    expect(el("dot").getAttribute("aria-description")).toBeNull();
    // A title set again by a later render is taken off again, and the name follows it.
    el("icon").setAttribute("title", "Expand sidebar");
    await flush();
    expect(el("icon").getAttribute("title")).toBeNull();
    expect(el("icon").getAttribute("aria-label")).toBe("Expand sidebar");
  });

  it("shows the text once the pointer rests and removes it when the element leaves the page", async () => {
    document.body.innerHTML = `<main><button id="open" title="Open the transcript"><svg></svg></button></main>`;
    await flush();
    const button = document.getElementById("open")!;
    pointer("pointerover", button.querySelector("svg")!);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
    expect(tip()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(tip()?.textContent).toBe("Open the transcript");

    // The click opens another view: the button is replaced while the pointer rests where it was.
    document.querySelector("main")!.innerHTML = "<p>Transcript</p>";
    await flush();
    expect(tip()).toBeNull();
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 2);
    expect(tip()).toBeNull();
  });

  it("follows a changed title while it shows and leaves other changes of the page alone", async () => {
    document.body.innerHTML = `<button id="play" title="Play (Space)"><svg></svg></button><ul id="rows"></ul>`;
    await flush();
    const play = document.getElementById("play")!;
    pointer("pointerover", play);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    play.setAttribute("title", "Pause (Space)");
    await flush();
    expect(tip()?.textContent).toBe("Pause (Space)");
    // The page keeps changing under a resting pointer (a progress row); the tip's text is not
    // written again, which would be a change of its own, seen again, without end.
    const text = tip()!.firstChild;
    for (let i = 0; i < 3; i++) {
      document.getElementById("rows")!.append(document.createElement("li"));
      await flush();
      await flush();
    }
    expect(tip()!.firstChild).toBe(text);
  });

  it("goes when the pointer leaves, and after a press stays away until the pointer comes back", async () => {
    document.body.innerHTML = `<button id="a" title="Zoom in"><svg></svg></button><p id="away">text</p>`;
    await flush();
    const a = document.getElementById("a")!;
    const away = document.getElementById("away")!;
    pointer("pointerover", a);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(tip()).not.toBeNull();
    pointer("pointerout", a, away);
    expect(tip()).toBeNull();

    pointer("pointerover", a);
    pointer("pointerdown", a);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 2);
    expect(tip()).toBeNull();
    pointer("pointerout", a, away);
    pointer("pointerover", a);
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(tip()?.textContent).toBe("Zoom in");
  });
});
