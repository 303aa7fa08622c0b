// The meeting view in the real desktop window (WebKitGTK on a virtual X display): a note of ten
// typed lines stays drawn once the caret has left its lines, read back from photographs of the
// window, and the notes column keeps its width while they are typed; and a recording whose transcription fails shows the failure with its message and a way to
// the job, instead of waiting for a transcript for ever.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { Key } from "./lib/webdriver.mjs";
import { closeMeetingWindow, openMeetingWindow } from "./lib/meeting_window.mjs";
import { soundServerMissing } from "./lib/sound_server.mjs";
import { missing, sleep, which } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };
const skipReason = missing() ?? (["xdotool", "import", "convert"].every(which) ? null : "missing: xdotool, import or convert");

describe("the meeting view in the real window", { skip: skipReason ?? false }, () => {
  const w = {};
  let session;
  let env;
  let sound;

  before(async () => {
    await openMeetingWindow(w, "talvora-e2e-meeting-view-");
    ({ session, env, sound } = w);
  }, TIMEOUT);

  after(() => closeMeetingWindow(w), TIMEOUT);

  const x = (program, args) => execFileSync(program, args, { env, encoding: "utf8" });
  // The main window: the largest visible one of its name (the small windows share it).
  const mainWindow = () =>
    x("xdotool", ["search", "--onlyvisible", "--name", "^Talvora Morvane$"])
      .trim()
      .split("\n")
      .filter(Boolean)
      .map((id) => ({ id, ...Object.fromEntries(x("xdotool", ["getwindowgeometry", "--shell", id]).trim().split("\n").map((l) => l.split("="))) }))
      .sort((a, b) => Number(b.WIDTH) * Number(b.HEIGHT) - Number(a.WIDTH) * Number(a.HEIGHT))[0];

  // Clicks the element once found; the page may re-render it between finding and clicking.
  const clickFound = async (what, css, text = "") => {
    for (let attempt = 1; ; attempt++) {
      try {
        return await session.click(await session.element(what, css, text, 60_000));
      } catch (e) {
        if (attempt === 5 || !/stale element/.test(e.message)) throw e;
      }
    }
  };

  test("a typed ten-line note stays drawn after the caret leaves its lines", TIMEOUT, async () => {
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    await clickFound("Prepare a meeting", "button.nav-entry", "Prepare a meeting");
    // The prep has loaded once its header shows; its notes editor is then the one to type in.
    await session.element("the prep's title", 'input[aria-label="Meeting title"]', "", 60_000);
    await clickFound("the agenda", '[data-testid="meeting-notes"]');
    // The notes column takes the width the prep's panels leave, empty or not: it neither shrinks to
    // its text nor moves while the user types.
    const column = () =>
      session.exec(`const slot = document.querySelector('.meeting-body').firstElementChild.getBoundingClientRect();
        const panels = document.querySelector('.meeting-panels').getBoundingClientRect();
        const body = document.querySelector('.meeting-body').getBoundingClientRect();
        return { left: Math.round(slot.left - body.left), width: Math.round(slot.width), gap: Math.round(panels.left - slot.right), right: Math.round(body.right - panels.right) };`);
    const empty = await column();
    // From the body's left edge to 16 pixels before the panels, which end at the body's right edge.
    assert.deepEqual({ ...empty, width: 0 }, { left: 0, width: 0, gap: 16, right: 0 }, JSON.stringify(empty));
    const lines = Array.from({ length: 10 }, (_, i) => `Line ${i + 1} of the agenda`);
    const widths = [];
    for (const [i, line] of lines.entries()) {
      await session.keys(i === 0 ? line : Key.Enter + line);
      widths.push(await column());
    }
    for (const w of widths) assert.deepEqual(w, empty, `the notes column while typing: ${JSON.stringify(widths)}`);
    await session.until("ten lines in the editor", `return document.querySelectorAll('[data-testid="meeting-notes"] > .nb').length === 10;`);
    // The caret goes back to the first line, leaving the others.
    await clickFound("the first line", '[data-testid="meeting-notes"] > .nb', "Line 1 of");

    // Each line's box on the photograph of the window: a drawn line holds its letters' many
    // shades, a line not drawn is bare background.
    const boxes = await session.exec(
      `return [...document.querySelectorAll('[data-testid="meeting-notes"] > .nb')].map((e) => {
         const r = e.getBoundingClientRect();
         return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
       });`,
    );
    assert.equal(boxes.length, 10);
    const win = mainWindow();
    // Photographed into the test's own folder (another run of the suite may write the shared
    // screenshots folder meanwhile); the last photograph is kept there.
    const shot = path.join(w.work, "notes-ten-lines.png");
    let shades = [];
    for (let i = 0; i < 60; i++) {
      if (i > 0) await sleep(200);
      x("import", ["-window", win.id, shot]);
      shades = boxes.map(([left, top, width, height]) => Number(x("convert", [shot, "-crop", `${width}x${height}+${left}+${top}`, "+repage", "-format", "%k", "info:"])));
      if (shades.every((n) => n >= 8)) break;
    }
    mkdirSync(screenshots, { recursive: true });
    copyFileSync(shot, path.join(screenshots, "real-window-meeting-notes-ten-lines.png"));
    assert.ok(shades.every((n) => n >= 8), `lines not drawn (shades per line: ${shades.join(", ")})`);
  });

  test("a recording whose job fails shows the failure and opens the job", TIMEOUT, async (t) => {
    if (!sound) return t.skip(soundServerMissing());
    // No speech model is installed: the recording's job fails.
    await clickFound("the Record button", ".sidebar-actions button", "Record");
    await session.element("the recording bar recording", '.recording-bar[data-phase="recording"]', "Recording", 60_000);
    await session.until("the time moves", `return document.querySelector('[data-testid="meeting-timer"]')?.textContent !== "0:00";`, [], 60_000);
    await clickFound("Stop", ".recording-bar button", "Stop");
    const alert = await session.element("the failure", '.recording-bar[data-phase="failed"] [role="alert"]', "Transcription failed: ", 120_000);
    const message = (await session.text(alert)).replace(/^Transcription failed: /, "").trim();
    assert.ok(message.length > 0, "the failure carries its message");
    await session.screenshot(path.join(screenshots, "real-window-meeting-job-failed.png"));
    await clickFound("Open job", ".recording-bar button", "Open job");
    // The job's own view shows the same message.
    await session.until("the job's view with its error", `return document.body.innerText.includes(arguments[0]) && !document.querySelector(".recording-bar");`, [message], 60_000);
  });
});
