// Time from Play to the first second played in the real desktop window (WebKitGTK under a private
// X server, driven through WebKitWebDriver, playing into a private sound server), for the kinds of
// media the library holds: meeting recordings as the recorder leaves them (a 16 kHz mono WAV, a
// screen recording's MOV with its index up front), of two lengths each, with a meeting's
// transcript, and an MP3. The first play of the run also pays for starting the window's media
// engine. The reference, measured in the same run, is ffmpeg reading each file
// from a plain static file server (python3's http.server) to its first decoded second, as a user's
// own player would start it. Run from tests/e2e (for its node modules) after building the desktop
// executable and the front end:
//
//   cd tests/e2e && node ../../bench/window_playback_start.mjs
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { endChild } from "../tests/e2e/lib/children.mjs";
import { runSql } from "../tests/e2e/lib/seed.mjs";
import { startSoundServer } from "../tests/e2e/lib/sound_server.mjs";
import { closeWindowSession, openWindowSession, startXvfb, windowEnv, windowMissing } from "../tests/e2e/lib/window.mjs";

const missing = windowMissing();
if (missing) {
  console.error(missing);
  process.exit(1);
}

const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-playstart-"));
const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
// Speech-like sound: a tone whose pitch wanders, so no encoder can squeeze it to nothing.
const tone = (seconds) => ["-f", "lavfi", "-i", `sine=f=220:d=${seconds},vibrato=f=3:d=0.5`];
const media = [];
for (const seconds of [90, 180]) {
  const wav = path.join(work, `meeting-${seconds}.wav`);
  ff(...tone(seconds), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav);
  media.push({ label: `WAV ${seconds} s`, file: wav, kind: "audio", seconds });
  const dir = path.join(work, `rec-${seconds}`);
  mkdirSync(dir);
  const mov = path.join(dir, "recording.mov");
  ff("-f", "lavfi", "-i", `testsrc=s=1280x720:r=30:d=${seconds}`, ...tone(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-shortest", mov);
  media.push({ label: `MOV ${seconds} s`, file: mov, kind: "video", seconds });
}
const mp3 = path.join(work, "memo-90.mp3");
ff(...tone(90), "-ar", "44100", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "96k", mp3);
media.push({ label: "MP3 90 s", file: mp3, kind: "audio", seconds: 90 });

// The reference: a static file server and ffmpeg reading from it until one second is decoded.
const staticPort = 20000 + Math.floor(Math.random() * 20000);
const staticServer = spawn("/usr/bin/python3", ["-m", "http.server", String(staticPort), "--bind", "127.0.0.1", "--directory", work], { stdio: "ignore" });
await new Promise((r) => setTimeout(r, 1000));
for (const m of media) {
  const rel = path.relative(work, m.file).split(path.sep).map(encodeURIComponent).join("/");
  const started = performance.now();
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", `http://127.0.0.1:${staticPort}/${rel}`, "-t", "1", "-f", "null", "-"]);
  m.reference = performance.now() - started;
}
await endChild(staticServer);

// The window plays into a sound server, as on a desktop.
const sound = await startSoundServer(work, "A sentence for the microphone.");
const xvfb = await startXvfb("ignore");
const env = windowEnv(work, xvfb.display, { TALVORA_MODELS_DIR: path.join(work, "models"), ...sound.env });
mkdirSync(env.TALVORA_MODELS_DIR);
const library = path.join(env.XDG_DATA_HOME, "com.talvora.offline");
const { driver, session } = await openWindowSession(work, env);
try {
  await session.element("the empty library", '[data-testid="job-count"]', "Drop files here", 120_000);
  runSql(
    library,
    media.flatMap((m, i) => {
      const id = `0e0e0000-0000-4000-8000-00000000000${i + 1}`;
      m.name = `Media ${i + 1}`;
      return [
        [
          "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind, origin) VALUES (?, ?, ?, 'en', 0, 0, 'whisper-small', 'done', 1000, 1000, 'audio', ?, ?, 'meeting')",
          [id, m.name, m.file, m.seconds, m.kind],
        ],
        // A meeting's transcript: a sentence every three seconds, each word with its times.
        ...Array.from({ length: Math.floor(m.seconds / 3) }, (_, k) => {
          const words = ["we", "looked", "at", "the", "numbers", "again", "today"].map((w, j) => ({ word: ` ${w}`, start: k * 3 + j * 0.4, end: k * 3 + j * 0.4 + 0.35, confidence: 0.9 }));
          return [
            "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, ?)",
            [id, k, k * 3, k * 3 + 2.8, k % 2 ? "SPEAKER_00" : "local", words.map((w) => w.word).join("").trim(), JSON.stringify(words), k % 2 ? "remote" : "local"],
          ];
        }),
      ];
    }),
  );
  await session.refresh();
  for (const m of media) {
    await session.click(await session.element(`the ${m.name} row`, '[data-testid="job-row"] button.row-button', m.name, 60_000));
    const play = await session.element("the play button", '[role="group"][aria-label="Player"] button[aria-label="Play"]', "", 60_000);
    // Play as a user does, once the view is up; the position is read as the page shows it.
    const started = performance.now();
    await session.click(play);
    await session.until(
      "the play position moving",
      "const t = document.querySelector('[data-testid=player-time]'); return t && !t.textContent.startsWith('0:00 ') ? t.textContent : null;",
      [],
      300_000,
    );
    // The position shows whole seconds: one second of it has played.
    m.window = performance.now() - started - 1000;
    await session.click(await session.element("the back button", "button", "Library", 30_000, { exact: true }));
  }
} finally {
  await sound.stop();
  await closeWindowSession({ session, driver, xvfb, work });
}
for (const m of media)
  console.log(`${m.label.padEnd(10)} window ${m.window.toFixed(0).padStart(6)} ms, static server + ffmpeg ${m.reference.toFixed(0).padStart(5)} ms: ${(m.window / m.reference).toFixed(2)}x`);
const ratio = (a, b) => (media.find((m) => m.label === a).window / media.find((m) => m.label === b).window).toFixed(2);
console.log(`twice as long: WAV ${ratio("WAV 180 s", "WAV 90 s")}x, MOV ${ratio("MOV 180 s", "MOV 90 s")}x`);
