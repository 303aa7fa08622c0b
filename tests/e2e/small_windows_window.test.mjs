// The meeting popup and the dictation widget as real desktop windows on a virtual X display: the
// main window's page announces a detected meeting and a listening dictation as the back end would,
// the host shows both windows, and xwininfo finds them at their places and sizes (popup at the top
// right, the pill centred near the top), asked to stay above others; `import -window` photographs
// the offer and the listening pill. On a private sound server, the main window's Record button starts
// a recording in the meeting view, whose time moves until Stop hands it over for transcription.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { closeMeetingWindow, openMeetingWindow } from "./lib/meeting_window.mjs";
import { soundServerMissing } from "./lib/sound_server.mjs";
import { missing, popupText, sleep, which } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };
const skipReason = missing() ?? (which("xwininfo") && which("xprop") && which("import") ? null : "missing: xwininfo, xprop or import");
// The offer's title is read by OCR where tesseract is installed (scripts/setup.sh installs it).
const ocr = which("tesseract") && which("convert");

describe("the popup and the widget as real windows", { skip: skipReason ?? false }, () => {
  const w = {};
  let session;
  let env;
  let sound;

  before(async () => {
    await openMeetingWindow(w, "talvora-e2e-small-windows-");
    ({ session, env, sound } = w);
  }, TIMEOUT);

  after(() => closeMeetingWindow(w), TIMEOUT);

  const invoke = (command, args) =>
    session.cmd("POST", "/execute/async", {
      script: `const [command, args, done] = arguments;
        window.__TALVORA_IPC__.invoke(command, JSON.stringify(args)).then(() => done("ok"), (e) => done(String(e)));`,
      args: [command, args],
    });
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload });
  const x = (program, args) => execFileSync(program, args, { env, encoding: "utf8" });

  // The mapped top-level window with this title and width: its id and geometry.
  const findWindow = async (title, width) => {
    for (let i = 0; i < 150; i++) {
      let ids = [];
      try {
        ids = x("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).trim().split("\n").filter(Boolean);
      } catch {
        // none mapped yet
      }
      for (const id of ids) {
        const info = x("xwininfo", ["-id", id]);
        const g = {
          id,
          x: Number(/Absolute upper-left X: +(-?\d+)/.exec(info)[1]),
          y: Number(/Absolute upper-left Y: +(-?\d+)/.exec(info)[1]),
          width: Number(/Width: (\d+)/.exec(info)[1]),
          height: Number(/Height: (\d+)/.exec(info)[1]),
        };
        if (g.width === width) return g;
      }
      await sleep(100);
    }
    throw new Error(`no mapped window "${title}" ${width} wide`);
  };
  const keptAbove = (id) => /_NET_WM_STATE_ABOVE/.test(x("xprop", ["-id", id, "_NET_WM_STATE"]));
  // Photographs are read from the test's own folder (another run of the suite may write the shared
  // screenshots folder meanwhile) and the last one of each is kept there.
  const ownShot = (name) => path.join(w.work, name);
  const keepShot = (name) => {
    mkdirSync(screenshots, { recursive: true });
    copyFileSync(ownShot(name), path.join(screenshots, name));
  };
  // Photographs the window once its page is drawn: a window not painted yet reads as one flat
  // colour, the offer and the pill with their text as hundreds.
  const photographDrawn = async (id, name) => {
    const file = ownShot(name);
    let colours = 0;
    for (let i = 0; i < 600 && colours < 64; i++) {
      if (i > 0) await sleep(100);
      x("import", ["-window", id, file]);
      colours = Number(x("identify", ["-format", "%k", file]));
    }
    keepShot(name);
    assert.ok(colours >= 64, `${name}: the window shows nothing drawn (${colours} colour(s))`);
  };

  test("the popup at the top right and the pill centred near the top, both kept above", TIMEOUT, async () => {
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);

    assert.equal(await invoke("plugin:window|show", { label: "meeting-popup" }), "ok");
    const popup = await findWindow("Talvora Morvane", 380);
    assert.deepEqual({ x: popup.x, y: popup.y, height: popup.height }, { x: 1920 - 16 - 380, y: 44, height: 80 });
    assert.ok(keptAbove(popup.id), "the popup asked to stay above");
    // Its page was loaded with the window, hidden, at start: it hears the meeting and titles the
    // offer with the one application detected.
    await emit("meeting-state-changed", { detected: true, apps: ["Zoom"] });
    await photographDrawn(popup.id, "real-window-meeting-popup-offer.png");
    if (ocr) {
      const shot = ownShot("real-window-meeting-popup-offer.png");
      let title = "";
      for (let i = 0; i < 300 && title !== "Zoom"; i++) {
        if (i > 0) {
          await sleep(200);
          try {
            x("import", ["-window", popup.id, shot]);
          } catch {
            break;  // the offer timed out and hid its window
          }
        }
        title = (await popupText(shot)).split(" ")[0] ?? "";
      }
      keepShot("real-window-meeting-popup-offer.png");
      assert.equal(title, "Zoom", "the offer is titled with the detected application");
    }

    assert.equal(await invoke("plugin:window|show", { label: "dictation-widget" }), "ok");
    await emit("dictation-state-changed", { phase: "listening" });
    const pill = await findWindow("Talvora Dictation", 240);
    assert.deepEqual({ x: pill.x, y: pill.y, height: pill.height }, { x: 960 - 120, y: 80, height: 64 });
    assert.ok(keptAbove(pill.id), "the widget asked to stay above");
    await photographDrawn(pill.id, "real-window-dictation-listening.png");
  });

  test("the main window's Record button records in the meeting view until Stop", TIMEOUT, async (t) => {
    if (!sound) return t.skip(soundServerMissing());
    const record = await session.element("the Record button", ".sidebar-actions button", "Record", 60_000, { exact: true });
    await session.click(record);
    await session.element("the recording bar recording", '.recording-bar[data-phase="recording"]', "Recording", 60_000);
    await session.until("the time moves", `return document.querySelector('[data-testid="meeting-timer"]')?.textContent !== "0:00";`, [], 60_000);
    const stop = await session.element("Stop", ".recording-bar button", "Stop", 10_000, { exact: true });
    await session.click(stop);
    // Handed over: transcribing, done, or (no speech model here) the job's failure.
    await session.element("Transcribing", '.recording-bar[data-phase="transcribing"], .recording-bar[data-phase="done"], .recording-bar[data-phase="failed"]', "", 60_000);
  });
});
