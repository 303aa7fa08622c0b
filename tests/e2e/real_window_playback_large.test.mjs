// A 2 GB video in the real desktop window (WebKitGTK under a private X server, driven through
// WebKitWebDriver): it starts playing and plays on, while the window's web process stays small and
// the host's media server reads only a small part of the file (what its threads read is counted).
// The video is made by ffmpeg in the test's own folder.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { bytesRead, insertVideoJob, makeBigVideo, processTree, webProcessMemory } from "./lib/big_video.mjs";
import { closeWindowSession, hostPath, openWindowSession, startXvfb, which, windowEnv, windowMissing } from "./lib/window.mjs";

const TIMEOUT = { timeout: 900_000 };
const GIB = 1024 ** 3;
const MIB = 1024 ** 2;
const JOB = "0e0e0000-0000-4000-8000-0000000000b1";

const missing = () => windowMissing([[which("ffmpeg"), "ffmpeg"]]);

describe("a 2 GB video in the real window", { skip: missing() ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let driverLog;
  let session;
  let video;
  let library;

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-window-bigvideo-"));
    video = makeBigVideo(work, 2 * GIB);
    xvfb = await startXvfb("ignore");
    const env = windowEnv(work, xvfb.display, { TALVORA_MODELS_DIR: path.join(work, "models") });
    mkdirSync(env.TALVORA_MODELS_DIR);
    library = path.join(env.XDG_DATA_HOME, "com.talvora.offline");
    ({ driver, driverLog, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  // The video's play position once it is past `seconds` and playing there, else null.
  const playingPast = (seconds) =>
    session.until(
      `the video playing past ${seconds} s`,
      `const v = document.querySelector('[data-testid=video-pane] video');
       return v && !v.paused && !v.seeking && v.readyState >= 3 && v.currentTime > arguments[0] ? v.currentTime : null;`,
      [seconds],
      240_000,
    );

  test("plays with a small part of the file read, the web process staying small", TIMEOUT, async (t) => {
    // The web process's resident memory, sampled all the while the video loads and plays.
    let peak = 0;
    let peakPss = 0;
    let webPids = [];
    const sample = () => {
      const found = webProcessMemory(host);
      webPids = found.map((p) => p.pid);
      for (const p of found) peak = Math.max(peak, p.rss);
      for (const p of found) peakPss = Math.max(peakPss, p.pss);
    };
    let host;
    let sampler;
    try {
      assert.ok(video.size >= 2 * GIB, `the video has ${video.size} bytes`);
      host = processTree().find((p) => p.ppid === driver.pid && p.comm === path.basename(hostPath).slice(0, 15))?.pid;
      assert.ok(host, "the window's process is found under the driver");

      await session.element("the empty library", '[data-testid="job-count"]', "Drop files here", 120_000);
      insertVideoJob(library, {
        id: JOB,
        name: "Long screen recording",
        file: video.file,
        seconds: video.seconds,
      });
      await session.refresh();
      sampler = setInterval(sample, 100);
      const before = bytesRead(host, "media-server");

      await session.click(await session.element("the job's row", '[data-testid="job-row"] button.row-button', "Long screen recording", 60_000));
      await session.element("the player", '[role="group"][aria-label="Player"]', "", 60_000);
      await session.until(
        "the video's first frame",
        "const v = document.querySelector('[data-testid=video-pane] video'); return v && v.readyState >= 2;",
        [],
        120_000,
      );
      await session.click(await session.element("the play button", '[role="group"][aria-label="Player"] button[aria-label="Play"]'));
      const early = await playingPast(2);
      sample();

      // Half a minute in: a player that fetched the whole file ahead of the play position (as the
      // window's media engine does for a source it is told to preload whole) has read far more.
      const later = await playingPast(30);
      sample();
      clearInterval(sampler);

      const read = bytesRead(host, "media-server") - before;
      t.diagnostic(
        `played to ${early.toFixed(1)} s, then to ${later.toFixed(1)} s of ${video.seconds} s; the host read ${(read / MIB).toFixed(0)} MiB of a ` +
          `${(video.size / MIB).toFixed(0)} MiB file; web process ${webPids.join(", ")} at most ${(peak / MIB).toFixed(0)} MiB resident, ${(peakPss / MIB).toFixed(0)} MiB proportional`,
      );
      assert.ok(webPids.length > 0, "the web process is found under the window's process");
      // The web process's own memory is its proportional share: the libraries it maps (the web
      // engine, software GL under Xvfb) are shared with the window's process and the other windows'
      // web processes, and resident size counts them whole in each.
      assert.ok(peakPss < 500 * MIB, `the web process held up to ${peakPss} bytes (${peak} resident)`);
      // How far ahead the media engine reads varies from run to run (3-20 % of the file by this point
      // has been seen); reading the whole file ahead, as it does when told to preload, had read 45 %
      // by this point on a quiet machine.
      assert.ok(read < video.size / 3, `the host read ${read} bytes of a file of ${video.size}`);
      const alerts = await session.exec("return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent).join(' | ');");
      assert.equal(alerts, "");
    } catch (e) {
      const state = await session
        .exec(`const v = document.querySelector('[data-testid=video-pane] video');
               return v && { t: v.currentTime, ready: v.readyState, net: v.networkState, paused: v.paused, seeking: v.seeking,
                             error: v.error && v.error.code, buffered: [...Array(v.buffered.length).keys()].map((i) => [v.buffered.start(i), v.buffered.end(i)]) };`)
        .catch((x) => x.message);
      e.message += `\n--- the video: ${JSON.stringify(state)}; web process peak ${peak} bytes`;
      const log = existsSync(driverLog) ? readFileSync(driverLog, "utf8").slice(-6000) : "";
      e.message += `\n--- host and driver output (tail) ---\n${log}`;
      throw e;
    } finally {
      clearInterval(sampler);
    }
  });
});
