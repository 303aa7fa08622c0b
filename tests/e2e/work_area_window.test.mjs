// The main window on a screen smaller than the size it asks for (a 1440x900 laptop): it opens
// inside the screen, whole, and its page is laid out for the room it has.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { closeWindowSession, missing, openWindowSession, sleep, startXvfb, windowEnv } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };
const SCREEN = { width: 1440, height: 900 };

describe("the main window on a 1440x900 screen", { skip: missing() ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let session;
  let env;

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-work-area-"));
    xvfb = await startXvfb("ignore", `${SCREEN.width}x${SCREEN.height}x24`);
    mkdirSync(path.join(work, "models"));
    env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: path.join(work, "models") });
    ({ driver, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  test("opens within the screen", TIMEOUT, async () => {
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    const opts = { env, encoding: "utf8" };
    const id = execFileSync("xdotool", ["search", "--sync", "--onlyvisible", "--limit", "1", "--name", "^Talvora Morvane$"], { ...opts, timeout: 60_000 }).trim();
    // The window's own size request settles once it is mapped; read it until two reads agree.
    let geometry = null;
    for (let i = 0; i < 50; i++) {
      const read = Object.fromEntries(
        execFileSync("xdotool", ["getwindowgeometry", "--shell", id], opts)
          .trim()
          .split("\n")
          .map((l) => l.split("="))
          .map(([k, v]) => [k, Number(v)]),
      );
      if (geometry && JSON.stringify(read) === JSON.stringify(geometry)) break;
      geometry = read;
      await sleep(200);
    }
    const { X, Y, WIDTH, HEIGHT } = geometry;
    assert.ok(X >= 0 && Y >= 0, `the window starts off the screen: ${JSON.stringify(geometry)}`);
    assert.ok(X + WIDTH <= SCREEN.width && Y + HEIGHT <= SCREEN.height, `the window spills over the screen: ${JSON.stringify(geometry)}`);
    // It takes the room there is rather than a small corner of it.
    assert.ok(WIDTH >= SCREEN.width - 40 && HEIGHT >= SCREEN.height - 40, `the window is smaller than it need be: ${JSON.stringify(geometry)}`);
    const inner = await session.exec("return [window.innerWidth, window.innerHeight];");
    assert.ok(inner[0] <= SCREEN.width && inner[1] <= SCREEN.height, `the page is laid out wider than the screen: ${inner}`);
    await session.screenshot(path.join(screenshots, "work-area-1440x900.png"));
  });
});
