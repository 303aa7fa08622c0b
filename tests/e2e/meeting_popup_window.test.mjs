// The meeting popup's height in the real desktop window: the page shows the popup and asks for
// heights below, inside and above its range, and the popup's X window, read with xwininfo, keeps
// its width and takes the clamped height. The window system sizes windows in whole pixels: a height
// of 200.5 becomes 201 (rounded half away from zero), which is what the check accepts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { closeWindowSession, cornerColours, missing, openWindowSession, screenAt, sleep, startXvfb, which, windowEnv, windowGeometry } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };
const skipReason = missing() ?? (which("xwininfo") ? null : "missing: xwininfo (Debian's x11-utils package)");

describe("the meeting popup's height on the real window", { skip: skipReason ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let session;
  let env;

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-popup-"));
    mkdirSync(screenshots, { recursive: true });
    xvfb = await startXvfb("ignore");
    mkdirSync(path.join(work, "models"));
    env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: path.join(work, "models") });
    ({ driver, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  // One command from the main window's page; its answer or its error text.
  const invoke = (command, args) =>
    session.cmd("POST", "/execute/async", {
      script: `const [command, args, done] = arguments;
        window.__TALVORA_IPC__.invoke(command, JSON.stringify(args)).then(() => done("ok"), (e) => done(String(e)));`,
      args: [command, args],
    });

  // The size of every mapped top-level X window with the application's title: "WxH" each.
  const windowSizes = () => {
    const opts = { env, encoding: "utf8" };
    let ids = [];
    try {
      ids = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Talvora Morvane$"], opts).trim().split("\n").filter(Boolean);
    } catch {
      // none mapped yet
    }
    return ids.map((id) => {
      const info = execFileSync("xwininfo", ["-id", id], opts);
      return `${/Width: (\d+)/.exec(info)[1]}x${/Height: (\d+)/.exec(info)[1]}`;
    });
  };
  const popupSize = async (want) => {
    for (let i = 0; i < 100; i++) {
      const sizes = windowSizes();
      if (sizes.includes(want)) return want;
      await sleep(100);
    }
    return windowSizes().join(", ");
  };

  test("the popup takes the clamped height and keeps its width", TIMEOUT, async () => {
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    assert.equal(await invoke("plugin:window|show", { label: "meeting-popup" }), "ok");
    assert.equal(await popupSize("380x80"), "380x80", "the popup's size at start");
    for (const [height, want] of [
      [1000, "380x420"],
      [10, "380x80"],
      [200.5, "380x201"],
    ]) {
      assert.equal(await invoke("set_meeting_popup_height", { height }), "ok");
      assert.equal(await popupSize(want), want, `height ${height}`);
    }
  });

  // No compositor runs here, so the window cannot be see-through: beside the card's rounded
  // corners the screen shows what is behind the popup, at every height it takes.
  test("the popup's rounded corners show what is behind it", TIMEOUT, async () => {
    const opts = { env, encoding: "utf8" };
    assert.equal(await invoke("plugin:window|hide", { label: "meeting-popup" }), "ok");
    assert.equal(await invoke("set_meeting_popup_height", { height: 80 }), "ok");
    const ids = execFileSync("xdotool", ["search", "--name", "^Talvora Morvane$"], opts).trim().split("\n").filter(Boolean);
    const id = ids.find((i) => windowGeometry(env, i).width === 380);
    assert.ok(id, "the popup's window");
    const place = windowGeometry(env, id);
    let shots = 0;
    const shot = (g) => screenAt(env, g, path.join(work, `screen-${++shots}.png`));
    const sizes = [80, 201].map((height) => ({ ...place, height }));
    const behind = sizes.map((g) => cornerColours(shot(g)));

    assert.equal(await invoke("plugin:window|show", { label: "meeting-popup" }), "ok");
    for (const [i, g] of sizes.entries()) {
      if (i > 0) assert.equal(await invoke("set_meeting_popup_height", { height: 200.5 }), "ok");
      assert.equal(await popupSize(`380x${g.height}`), `380x${g.height}`);
      // Once the card is drawn (its centre differs from what was there), its corners are looked at.
      let seen;
      for (let tries = 0; tries < 100; tries++) {
        seen = { file: shot(g) };
        Object.assign(seen, cornerColours(seen.file));
        if (seen.centre !== behind[i].centre) break;
        await sleep(100);
      }
      assert.notEqual(seen.centre, behind[i].centre, `the card drawn at height ${g.height}`);
      copyFileSync(seen.file, path.join(screenshots, `real-window-popup-corners-${g.height}.png`));
      assert.deepEqual(seen.corners, behind[i].corners, `the popup's corners at height ${g.height}`);
    }
  });
});
