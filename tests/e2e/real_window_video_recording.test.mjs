// A meeting recorded with screen video plays whole in the real desktop window (WebKitGTK under a
// private X server, driven through WebKitWebDriver, with a private sound server): the recorder
// writes its movie in fragments of about 8 s, and a player that took the first fragment for the
// whole movie showed "0:00 / 0:08" and never went on. The window records 40 s, stops, and its
// player runs past 0:10 with the movie's full length on the clock.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { until } from "./lib/harness.mjs";
import { runSql } from "./lib/seed.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";
import { closeWindowSession, openWindowSession, startXvfb, which, windowCommand, windowEnv, windowMissing } from "./lib/window.mjs";

const TIMEOUT = { timeout: 600_000 };

const missing = () => windowMissing([[which("ffmpeg"), "ffmpeg"]]) ?? soundServerMissing();

describe("a video meeting recording in the real window", { skip: missing() ?? false }, () => {
  let work;
  let xvfb;
  let sound;
  let driver;
  let driverLog;
  let session;
  let library;

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-window-video-"));
    sound = await startSoundServer(path.join(work, "sound"), "Ask not what your country can do for you.");
    xvfb = await startXvfb("ignore");
    const env = windowEnv(work, xvfb.display, { ...sound.env, TALVORA_MODELS_DIR: path.join(work, "models") });
    mkdirSync(env.TALVORA_MODELS_DIR);
    library = path.join(env.XDG_DATA_HOME, "com.talvora.offline");
    ({ driver, driverLog, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  // The window, then the sound server it used, both ended before the folder goes.
  after(async () => {
    await closeWindowSession({ session, driver, xvfb, work: null });
    await sound?.stop();
    if (!process.env.KEEP_E2E_WORK) rmSync(work, { recursive: true, force: true });
  }, TIMEOUT);

  const command = async (name, args = {}) => {
    const r = await windowCommand(session, name, args);
    assert.ok(r.ok, `${name}: ${r.value}`);
    return r.value;
  };
  // The player's clock, "m:ss / m:ss", in seconds.
  const clock = () =>
    session.exec(
      "const t = document.querySelector('[data-testid=player-time]')?.textContent ?? ''; const m = t.match(/(\\d+):(\\d\\d) \\/ (\\d+):(\\d\\d)/); return m ? [Number(m[1]) * 60 + Number(m[2]), Number(m[3]) * 60 + Number(m[4])] : null;",
    );

  test("a 40-s recording plays past its first fragment", TIMEOUT, async () => {
    try {
      await session.element("the empty library", '[data-testid="job-count"]', "Drop files here", 120_000);
      const started = await command("start_video_recording", { request: { include_mic: true } });
      assert.match(started.output_path, /recording\.mov$/);
      await until(async () => ((await command("get_active_recording"))?.elapsed_ms ?? 0) >= 40_000, "40 s recorded", { timeout: 300_000, every: 500 });
      const stopped = await command("stop_recording", { meetingApps: null });
      assert.equal(stopped.output_path, started.output_path);
      assert.ok(stopped.job_id, JSON.stringify(stopped));

      // No speech model here: the transcript the player goes with is given to the job.
      const settled = await until(async () => {
        const d = await command("get_job", { jobId: stopped.job_id });
        return !["queued", "running"].includes(d.job.status) && d;
      }, "the job to leave the queue", { timeout: 300_000, every: 1000 });
      runSql(library, [
        ["UPDATE jobs SET status = 'done', error_message = NULL WHERE id = ?", [stopped.job_id]],
        [
          "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, 0, 0, 30, 'SPEAKER_ME', 'ask not what your country can do for you', '[]', 0, 0, 'local')",
          [stopped.job_id],
        ],
      ]);
      await session.refresh();
      await session.click(await session.element("the recording's row", '[data-testid="job-row"] button.row-button', settled.job.name, 60_000));
      await session.element("the player", '[role="group"][aria-label="Player"]', "", 60_000);
      await session.until("the movie's length", "const v = document.querySelector('[data-testid=video-pane] video'); return v && v.readyState >= 1 ? v.duration : null;", [], 60_000);
      const [, length] = await clock();
      assert.ok(length >= 38, `the player gives the movie ${length} s`);

      await session.click(await session.element("the play button", '[role="group"][aria-label="Player"] button[aria-label="Play"]'));
      const at = await session.until(
        "the play position past 0:10",
        "const t = document.querySelector('[data-testid=player-time]')?.textContent ?? ''; const m = t.match(/^(\\d+):(\\d\\d) /); return m && Number(m[1]) * 60 + Number(m[2]) > 10 ? t : null;",
        [],
        120_000,
      );
      assert.match(at, /^0:1\d \/ 0:[34]\d$/);
      assert.equal(await session.exec("return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent).join(' | ');"), "");
    } catch (e) {
      const log = existsSync(driverLog) ? readFileSync(driverLog, "utf8").slice(-6000) : "";
      e.message += `\n--- host and driver output (tail) ---\n${log}`;
      throw e;
    }
  });
});
