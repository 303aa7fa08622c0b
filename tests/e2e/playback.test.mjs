// Playback in headless Chromium against the real back end: jobs over real media files made by
// ffmpeg, the player bar with the back end's waveform peaks, playing, seeking by clicking a word,
// the playback keys, the video pane and the project settings, checked with axe in both themes and
// photographed into build/screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, startBrowser, startDevServer, stopAll, watchedPage } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";

const TIMEOUT = { timeout: 300_000 };

const sql = (v) => (typeof v === "number" ? String(v) : `'${String(v).replaceAll("'", "''")}'`);

// A finished job straight into the library, one paragraph per [start, text] with a word each second.
// The media kind is what the import decides from the file name.
function insertJob(dataDir, { id, name, media, duration, paragraphs }) {
  const kind = media.endsWith(".webm") ? "video" : "audio";
  const lines = [
    `INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind) VALUES (${[id, name, media, "en", 0, 0, "whisper-small", "done", 1000, 1000, "audio", duration, kind].map(sql).join(", ")});`,
  ];
  paragraphs.forEach(([start, text], i) => {
    const words = text.split(" ").map((w, k) => ({ word: k === 0 ? w : ` ${w}`, start: start + k, end: start + k + 0.8, confidence: 0.9 }));
    const end = start + words.length;
    lines.push(
      `INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (${[id, i, start, end, "SPEAKER_00", text, JSON.stringify(words), 0, 0, "mixed"].map(sql).join(", ")});`,
    );
  });
  // Debian's Python reaches the library file beside the running server (WAL, so both may write).
  const script = "import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=5); c.executescript(sys.stdin.read()); c.commit()";
  execFileSync("/usr/bin/python3", ["-c", script, path.join(dataDir, "library.sqlite3")], { input: lines.join("\n") });
}

// Links name jobs by their UUID.
const AUDIO_JOB = randomUUID();
const VIDEO_JOB = randomUUID();

describe("playback on the dev server", () => {
  let server;
  let browser;
  let work;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-play-"));
    const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
    ff("-f", "lavfi", "-i", "aevalsrc=exprs='0.5*sin(2*PI*330*t)*(0.3+0.7*abs(sin(PI*t/2)))':s=44100:d=10", path.join(work, "talk.wav"));
    ff("-f", "lavfi", "-i", "testsrc=s=320x180:r=15:d=6", "-f", "lavfi", "-i", "sine=f=440:d=6", "-c:v", "libvpx", "-b:v", "300k", "-c:a", "libvorbis", "-shortest", path.join(work, "clip.webm"));
    server = await startDevServer();
    insertJob(server.dataDir, {
      id: AUDIO_JOB,
      name: "Standup",
      media: path.join(work, "talk.wav"),
      duration: 10,
      paragraphs: [
        [0, "good morning everyone"],
        [4, "the numbers look better"],
      ],
    });
    insertJob(server.dataDir, { id: VIDEO_JOB, name: "Screen", media: path.join(work, "clip.webm"), duration: 6, paragraphs: [[0, "here is the screen"]] });
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("plays, seeks by word and key, keeps the waveform off the page's own fetches, and opens the project settings", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const mediaRequests = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname.startsWith("/media/")) mediaRequests.push(r.resourceType());
    });
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-count").filter({ hasText: "2 sessions" }).waitFor();

    const peaks = page.waitForResponse((r) => r.url().endsWith("/invoke/waveform_peaks"));
    assert.equal((await server.openLink(`morvane://job/${AUDIO_JOB}?t=0`)).status, 200);
    const bar = page.getByRole("group", { name: "Player" });
    await bar.waitFor();
    const answer = await (await peaks).json();
    assert.equal(answer.peaks.length, 400);
    assert.ok(answer.peaks.some(([lo, hi]) => hi > 0.9 && lo < -0.9), "the loudest bar reaches full height");
    const time = bar.getByTestId("player-time");
    await time.filter({ hasText: "0:00 / 0:10" }).waitFor();

    // Play, then pause with the keyboard.
    await bar.getByRole("button", { name: "Play", exact: true }).click();
    await bar.getByRole("button", { name: "Pause", exact: true }).waitFor();
    await page.waitForFunction(() => !document.querySelector("[data-testid=player-time]").textContent.startsWith("0:00 "));
    await page.locator("body").press("Control+k");
    await bar.getByRole("button", { name: "Play", exact: true }).waitFor();

    // A click on a word seeks there and marks it.
    const body = page.getByTestId("transcript-body");
    await body.locator(".word", { hasText: "numbers" }).click();
    await time.filter({ hasText: "0:05 / 0:10" }).waitFor();
    await body.locator(".word.current", { hasText: "numbers" }).waitFor();
    // The click left the caret in the editable transcript, where the arrows move the caret; the
    // player's arrow keys work outside editable fields.
    await page.evaluate(() => document.activeElement?.blur());
    // Right arrow 3 s on, Control+Shift+J 10 s back (to the start), Control+L 5 s on.
    await page.locator("body").press("ArrowRight");
    await time.filter({ hasText: "0:08 / 0:10" }).waitFor();
    await page.locator("body").press("Control+Shift+J");
    await time.filter({ hasText: "0:00 / 0:10" }).waitFor();
    await page.locator("body").press("Control+l");
    await time.filter({ hasText: "0:05 / 0:10" }).waitFor();
    await body.locator(".word.current", { hasText: "numbers" }).waitFor();

    // Only the media element loads the file; the page itself never fetches it for the waveform.
    assert.ok(mediaRequests.length > 0, "the player loads its media");
    assert.deepEqual([...new Set(mediaRequests)], ["media"]);

    await bar.getByRole("button", { name: "Keyboard shortcuts" }).hover();
    await page.getByRole("tooltip").filter({ hasText: "Plain Space / ← → only when focus is outside the transcript." }).waitFor();
    await inBothThemes(page, "player");
    await page.mouse.move(0, 0);

    // Project settings: the timecode offset relabels the transcript's times.
    await page.getByRole("button", { name: "Project settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Project settings" });
    await dialog.getByText("No timecode in this file.").waitFor();
    await dialog.getByRole("switch", { name: "Apply timecode offset" }).click();
    const start = dialog.getByLabel("Start timecode (HH:MM:SS:FF)");
    await start.fill("01:00:00:00");
    await start.press("Enter");
    await dialog.getByText("Set by hand.").waitFor();
    await inBothThemes(page, "project-settings");
    await dialog.getByRole("button", { name: "Done" }).click();
    await body.getByRole("button", { name: "Play from 01:00:04:00" }).waitFor();
    await time.filter({ hasText: "01:00:05:00 / 01:00:10:00" }).waitFor();
    const stored = (await server.invoke("get_job", { jobId: AUDIO_JOB })).body.job;
    assert.equal(stored.timecode_offset_enabled, true);
    assert.equal(stored.timecode_offset_seconds, 3600);

    // A video job shows its picture above the transcript.
    await page.getByRole("button", { name: "Library" }).click();
    assert.equal((await server.openLink(`morvane://job/${VIDEO_JOB}?t=0`)).status, 200);
    const pane = page.getByTestId("video-pane");
    await pane.locator("video").waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=video-pane] video").readyState >= 1);
    await inBothThemes(page, "video-pane");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
