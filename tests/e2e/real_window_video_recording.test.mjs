// Meeting recordings made from the real desktop window (WebKitGTK under a private X server, driven
// through WebKitWebDriver, with a private sound server whose far side plays a 220 Hz tone):
// - a meeting recorded with screen video plays whole: the recorder writes its movie in fragments of
//   about 8 s, and a player that took the first fragment for the whole movie showed "0:00 / 0:08"
//   and never went on. The window records 40 s, stops, and its player runs past 0:10 with the
//   movie's full length on the clock;
// - what the window itself plays while it records stays out of the recording's system audio, while
//   the far side's sound is in it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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
    // The recorder keeps both sides apart in a copy beside the mix, which the second test reads.
    const env = windowEnv(work, xvfb.display, { ...sound.env, TALVORA_MODELS_DIR: path.join(work, "models"), TALVORA_CAPTURE_RAW: "1" });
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

  // How strongly `hz` sounds in every `channels`-th sample from `first` (Goertzel): the tone's
  // amplitude where it sounded throughout.
  const strength = (samples, channels, first, rate, hz) => {
    const coeff = 2 * Math.cos((2 * Math.PI * hz) / rate);
    let s1 = 0;
    let s2 = 0;
    let n = 0;
    for (let i = first; i < samples.length; i += channels, n++) {
      const s0 = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return n ? (2 * Math.sqrt(Math.max(s1 * s1 + s2 * s2 - coeff * s1 * s2, 0))) / n : 0;
  };
  // The float samples of a WAV file's data chunk.
  const wavSamples = (file) => {
    const b = readFileSync(file);
    for (let at = 12; at + 8 <= b.length; ) {
      const size = b.readUInt32LE(at + 4);
      if (b.toString("latin1", at, at + 4) === "data") return new Float32Array(b.buffer.slice(b.byteOffset + at + 8, b.byteOffset + at + 8 + size));
      at += 8 + size + (size % 2);
    }
    return new Float32Array();
  };

  // A failure says what the window's host wrote last.
  const withHostLog = async (body) => {
    try {
      await body();
    } catch (e) {
      const log = existsSync(driverLog) ? readFileSync(driverLog, "utf8").slice(-6000) : "";
      // Some errors (a WebDriver error among them) keep their message behind a getter.
      throw new Error(`${e?.message ?? e}\n--- host and driver output (tail) ---\n${log}`, { cause: e });
    }
  };

  test("a 40-s recording plays past its first fragment", TIMEOUT, async () => {
    await withHostLog(async () => {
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
    });
  });

  test("what the window plays while it records stays out of the system audio", TIMEOUT, async () => {
    await withHostLog(async () => {
      const tone = path.join(work, "tone.wav");
      execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=60", "-ar", "48000", "-ac", "2", tone]);
      // Sound-server streams are numbered in the order they open: the window's player is one opened
      // after this point, whether it opens when the media loads or when it plays. (The earlier test's
      // player may still be closing; counting streams could miss the new one behind it.)
      const streams = () =>
        execFileSync("sh", ["-c", "pactl list short sink-inputs | cut -f1"], { env: { ...process.env, ...sound.env }, encoding: "utf8" })
          .split(/\s+/)
          .filter(Boolean)
          .map(Number);
      const newestBefore = Math.max(-1, ...streams());
      const id = "0e0e0000-0000-4000-8000-0000000000aa";
      runSql(library, [
        [
          "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind) VALUES (?, 'Tone', ?, 'en', 0, 0, 'whisper-small', 'done', 1000, 1000, 'audio', 60, 'audio')",
          [id, tone],
        ],
        [
          "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, 0, 0, 60, 'SPEAKER_00', 'a long tone', '[]', 0, 0, 'mixed')",
          [id],
        ],
      ]);
      await session.refresh();
      await session.click(await session.element("the Tone row", '[data-testid="job-row"] button.row-button', "Tone", 60_000));
      await session.element("the player", '[role="group"][aria-label="Player"]', "", 60_000);

      const started = await command("start_recording", { request: { include_system_audio: true } });
      await session.click(await session.element("the play button", '[role="group"][aria-label="Player"] button[aria-label="Play"]'));
      // The window plays into the same sound server as the far side.
      await until(() => streams().some((n) => n > newestBefore), "the window's player on the sound server", { timeout: 120_000 });
      await until(async () => ((await clock())?.[0] ?? 0) >= 1, "the window's playback under way", { timeout: 120_000 });
      const from = (await command("get_active_recording")).elapsed_ms;
      await until(async () => (await command("get_active_recording")).elapsed_ms >= from + 5000, "five seconds of the window's playback recorded", { timeout: 120_000 });
      const stopped = await command("stop_recording", { meetingApps: null });
      assert.equal(stopped.output_path, started.output_path);

      // Microphone and system audio side by side, 16 kHz.
      const raw = wavSamples(started.output_path.replace(/\.wav$/, ".raw.wav"));
      const far = strength(raw, 2, 1, 16000, 220);
      const ours = strength(raw, 2, 1, 16000, 440);
      assert.ok(far > 0.01, `the far side's tone at ${far}`);
      assert.ok(ours < far / 20, `the window's own tone at ${ours}, the far side's at ${far}`);
    });
  });
});
