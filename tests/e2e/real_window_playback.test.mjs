// Playback in the real desktop window (WebKitGTK under a private X server, driven through
// WebKitWebDriver): a plain 16 kHz WAV, a WebM video, an MP3 and an H.264/AAC MP4 (what screen
// recordings are) play from the host's loopback media server,
// with no playback error shown. With the server turned off (as when it cannot start) the player
// says why it cannot play instead of waiting: the window's media elements do not play from the
// media scheme.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { runSql } from "./lib/seed.mjs";
import { closeWindowSession, openWindowSession, startXvfb, which, windowEnv, windowMissing } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };

const missing = () => windowMissing([[which("ffmpeg"), "ffmpeg"]]);

for (const server of [true, false]) describe(`playback in the real window${server ? "" : " without the media server"}`, { skip: missing() ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let driverLog;
  let session;
  let library;
  const media = {};

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-window-play-"));
    const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
    media.wav = path.join(work, "talk.wav");
    ff("-f", "lavfi", "-i", "sine=f=330:d=10", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", media.wav);
    media.webm = path.join(work, "clip.webm");
    ff("-f", "lavfi", "-i", "testsrc=s=320x180:r=15:d=8", "-f", "lavfi", "-i", "sine=f=440:d=8", "-c:v", "libvpx", "-b:v", "300k", "-c:a", "libvorbis", "-shortest", media.webm);
    // The media the application itself makes and takes most: an MP3, and a screen recording's
    // H.264 video with AAC sound.
    media.mp3 = path.join(work, "talk.mp3");
    ff("-f", "lavfi", "-i", "sine=f=300:d=10", "-ar", "16000", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "56k", media.mp3);
    media.mp4 = path.join(work, "screen.mp4");
    ff("-f", "lavfi", "-i", "testsrc=s=320x180:r=15:d=8", "-f", "lavfi", "-i", "sine=f=440:d=8", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", media.mp4);
    xvfb = await startXvfb("ignore");
    const env = windowEnv(work, xvfb.display, {
      TALVORA_MODELS_DIR: path.join(work, "models"),
      TALVORA_MEDIA_SERVER: server ? "1" : "0",
    });
    mkdirSync(env.TALVORA_MODELS_DIR);
    library = path.join(env.XDG_DATA_HOME, "com.talvora.offline");
    ({ driver, driverLog, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  const noError = () => session.exec("return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent).join(' | ');");

  async function openJob(name) {
    await session.click(await session.element(`the ${name} row`, '[data-testid="job-row"] button.row-button', name, 60_000));
    await session.element("the player", '[role="group"][aria-label="Player"]', "", 60_000);
  }

  async function playsToTheSecond() {
    await session.click(await session.element("the play button", '[role="group"][aria-label="Player"] button[aria-label="Play"]'));
    try {
      await session.until(
        "the play position moving",
        "const t = document.querySelector('[data-testid=player-time]'); return t && !t.textContent.startsWith('0:00 ') ? t.textContent : null;",
        [],
        60_000,
      );
    } catch (e) {
      // "Pause" with the position standing still is a start the media engine never went on with.
      const label = await session.exec("return document.querySelector('[role=group][aria-label=Player] button.play-button')?.getAttribute('aria-label') ?? null;");
      e.message += ` (the play button reads ${JSON.stringify(label)})`;
      throw e;
    }
  }

  test(server ? "a 16 kHz WAV, a WebM video, an MP3 and an H.264/AAC video play from the media server" : "the player says why it cannot play", TIMEOUT, async () => {
    try {
      await session.element("the empty library", '[data-testid="job-count"]', "Drop files here", 120_000);
      const job = (id, name, file, kind, seconds) => [
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind) VALUES (?, ?, ?, 'en', 0, 0, 'whisper-small', 'done', 1000, 1000, 'audio', ?, ?)",
        [id, name, file, seconds, kind],
      ];
      const segment = (id) => [
        "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, 0, 0, 3, 'SPEAKER_00', 'hello there', '[]', 0, 0, 'mixed')",
        [id],
      ];
      runSql(library, [
        job("0e0e0000-0000-4000-8000-000000000001", "Sixteen", media.wav, "audio", 10),
        segment("0e0e0000-0000-4000-8000-000000000001"),
        job("0e0e0000-0000-4000-8000-000000000002", "Clip", media.webm, "video", 8),
        segment("0e0e0000-0000-4000-8000-000000000002"),
        job("0e0e0000-0000-4000-8000-000000000003", "Voice memo", media.mp3, "audio", 10),
        segment("0e0e0000-0000-4000-8000-000000000003"),
        job("0e0e0000-0000-4000-8000-000000000004", "Screen recording", media.mp4, "video", 8),
        segment("0e0e0000-0000-4000-8000-000000000004"),
      ]);
      await session.refresh();

      await openJob("Sixteen");
      if (!server) {
        const said = await session.until(
          "the player's reason",
          "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent).find((t) => t.includes('media server did not start')) ?? null;",
          [],
          60_000,
        );
        assert.match(said, /^Audio playback unavailable: the window's media server did not start\./);
        return;
      }
      await playsToTheSecond();
      assert.equal(await noError(), "");

      await session.click(await session.element("the back button", "button", "Library", 30_000, { exact: true }));
      await openJob("Clip");
      const src = await session.until(
        "the video's first frame",
        "const v = document.querySelector('[data-testid=video-pane] video'); return v && v.readyState >= 2 ? v.currentSrc : null;",
        [],
        60_000,
      );
      assert.match(src, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\//);
      await playsToTheSecond();
      assert.equal(await noError(), "");

      for (const name of ["Voice memo", "Screen recording"]) {
        await session.click(await session.element("the back button", "button", "Library", 30_000, { exact: true }));
        await openJob(name);
        await playsToTheSecond();
        assert.equal(await noError(), "", `${name} plays`);
      }
    } catch (e) {
      const log = existsSync(driverLog) ? readFileSync(driverLog, "utf8").slice(-6000) : "";
      e.message += `\n--- host and driver output (tail) ---\n${log}`;
      throw e;
    }
  });
});
