// The transcript's tools in headless Chromium against the dev server, on a transcript shaped as the
// pipeline stores it (timed words with the recogniser's confidences) over a real recording: the
// spots to check follow the budget and cutoff, play their audio around them and pause, and a spot
// marked correct stays reviewed over a reload; find and replace (whole word, case) and Replace All
// change the right words through the versioned saves; the selection toolbar highlights a span and
// codes a name. axe in both themes, screenshots of the review bar and the find bar.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { place } from "./lib/editor.mjs";
import { checkPrerequisites, sineWav, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder, lsanOptions } from "./lib/harness.mjs";
import { runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "7e11c0de-5a3b-4c2d-8e1f-0a9b8c7d6e5f";

// Paragraphs of [start seconds, text, confidence per word]. The recording is 40 s long, so the
// budget is ceil(3 × 40 / 60) = 2 spots; the candidates score 0.15, 0.25, 0.35 and 0.45 (the lone
// "the" at 0.1 is a function word and never a spot), so the cutoff 0.25 keeps the first two.
const PARAGRAPHS = [
  [0, "The Zorbex plan is the plan", [0.95, 0.15, 0.95, 0.95, 0.1, 0.95]],
  [8, "Anna met the team at the dock", [0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95]],
  [16, "We shipped Quorvel on Tuesday", [0.95, 0.95, 0.25, 0.95, 0.95]],
  [24, "Then the Brimble crate arrived", [0.95, 0.95, 0.35, 0.95, 0.95]],
  [32, "A theory of the Wexley kind", [0.95, 0.95, 0.95, 0.95, 0.45, 0.95]],
];
const STEP = 0.6;

function seed(dataDir, media) {
  const statements = [
    [
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind) VALUES (?, 'Tools session', ?, 'en', 1, 2, 'whisper-small', 'done', 1000, 1000, 'audio', 40, 'audio')",
      [JOB, media],
    ],
    ["INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES (?, 'SPEAKER_00', 'Speaker 1', NULL)", [JOB]],
  ];
  PARAGRAPHS.forEach(([start, text, conf], i) => {
    const words = text.split(" ").map((w, k) => ({ word: k === 0 ? w : ` ${w}`, start: start + k * STEP, end: start + k * STEP + 0.5, confidence: conf[k] }));
    statements.push([
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, ?, ?, ?, 'SPEAKER_00', ?, ?, 0, 0, 'mixed')",
      [JOB, i, start, start + 7, text, JSON.stringify(words)],
    ]);
  });
  statements.push(["SELECT id FROM segments WHERE job_id = ? ORDER BY position", [JOB]]);
  return runSql(dataDir, statements).map((r) => r[0]);
}

describe("review spots, find and replace, selection toolbar", () => {
  let server;
  let browser;
  let work;
  let ids;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("tools");
    const media = sineWav(work, 40);
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    ids = seed(server.dataDir, media);
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  const stored = async () => (await server.invoke("get_job", { jobId: JOB })).body;

  test("spots follow the budget, preview their audio, and a reviewed spot stays reviewed", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const open = async () => {
      await page.goto(`${server.base}?token=${server.token}`);
      await page.getByTestId("job-row").filter({ hasText: "Tools session" }).waitFor();
      assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
      await page.locator(".transcript-editor").waitFor();
    };
    await open();
    const count = page.getByTestId("review-count");
    await count.filter({ hasText: "2 spots to check" }).waitFor();
    assert.equal(await page.locator(".review-spot").count(), 2);
    await inBothThemes(page, "review-spots");

    // Alt+Down from no cursor goes to the first spot, selects it and plays the audio around it:
    // from 0.1 s (0.6 − 0.5) until 1.4 s (1.1 + 0.3), then pauses.
    await page.locator(".transcript-editor").focus();
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await page.keyboard.press("Alt+ArrowDown");
    await page.waitForFunction(() => window.getSelection().toString() === "Zorbex");
    const bar = page.getByRole("group", { name: "Player" });
    await bar.getByRole("button", { name: "Pause", exact: true }).waitFor({ timeout: 30_000 });
    await bar.getByRole("button", { name: "Play", exact: true }).waitFor({ timeout: 30_000 });
    await page.getByTestId("player-time").filter({ hasText: /^0:01 \/ 0:40/ }).waitFor();

    // Alt+Enter marks it correct (stored) and goes on to the next spot.
    await page.keyboard.press("Alt+Enter");
    await count.filter({ hasText: "1 spot to check" }).waitFor();
    await page.waitForFunction(() => window.getSelection().toString() === "Quorvel");
    await until(async () => ((await stored()).checked_words ?? []).some(([a, b]) => a === 600 && b === 1100), "the review is stored");

    // Over a reload the reviewed spot stays out of the queue, still counted as flagged.
    await open();
    await count.filter({ hasText: "1 spot to check" }).waitFor();
    await page.getByRole("button", { name: "Next spot to check" }).click();
    await page.waitForFunction(() => window.getSelection().toString() === "Quorvel");

    // Editing a word inside the remaining spot reviews it once the change is saved.
    await place(page, ids[2], 11, 7);
    await page.keyboard.type("Korvel");
    await page.keyboard.press("Control+s");
    // The typed word has no confidence, so only the first spot is still flagged, and it is checked.
    await page.getByTestId("review-bar").filter({ hasText: "All 1 flagged spot checked" }).waitFor();
    await until(async () => ((await stored()).checked_words ?? []).length === 2, "the edited spot's review is stored");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("find and replace by whole word and case, Replace All through the versioned saves", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").filter({ hasText: "Tools session" }).waitFor();
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    await page.locator(".transcript-editor").waitFor();
    const before = await stored();

    await page.locator(".transcript-editor").focus();
    await page.keyboard.press("Control+f");
    const query = page.getByRole("textbox", { name: "Search query" });
    await query.waitFor();
    assert.equal(await query.evaluate((el) => el === document.activeElement), true);
    await query.fill("the");
    const counter = page.getByTestId("find-counter");
    // Two in each paragraph but the third, counting "Then" and "theory"; six whole words, five of
    // them lower-case.
    await counter.filter({ hasText: "1 of 8" }).waitFor();
    await page.getByRole("button", { name: "Match whole word" }).click();
    await counter.filter({ hasText: "1 of 6" }).waitFor();
    await page.getByRole("button", { name: "Match case" }).click();
    await counter.filter({ hasText: "1 of 5" }).waitFor();
    await query.press("Enter");
    await counter.filter({ hasText: "2 of 5" }).waitFor();
    assert.equal(await page.locator(".find-hit").count(), 5);
    await inBothThemes(page, "find-bar");

    await page.getByRole("textbox", { name: "Replacement text" }).fill("a");
    await page.getByRole("button", { name: "Replace All" }).click();
    await counter.filter({ hasText: "No results" }).waitFor();
    await page.keyboard.press("Control+s");
    const replaced = ["The Zorbex plan is a plan", "Anna met a team at a dock", "We shipped Korvel on Tuesday", "Then a Brimble crate arrived", "A theory of a Wexley kind"];
    let last = null;
    const after = await until(async () => {
      last = await stored();
      return JSON.stringify(last.segments.map((s) => s.text)) === JSON.stringify(replaced) ? last : null;
    }, "Replace All is stored").catch(() => assert.fail(`stored: ${JSON.stringify(last?.segments.map((s) => s.text))}`));
    // Every changed paragraph went through a versioned save.
    for (const i of [0, 1, 3, 4]) assert.ok(after.segments[i].edit_version > before.segments[i].edit_version, `paragraph ${i} saved with a new version`);
    await page.keyboard.press("Escape");
    await page.getByTestId("find-bar").waitFor({ state: "detached" });

    // The header's Find button opens the bar again with the query kept.
    await page.getByRole("button", { name: "Find" }).click();
    assert.equal(await page.getByRole("textbox", { name: "Search query" }).inputValue(), "the");
    await page.keyboard.press("Escape");

    // The selection toolbar: a highlight over "Anna", then "Anna" coded as a person.
    await place(page, ids[1], 0, 4);
    await page.mouse.move(0, 0);
    const box = await page.locator(`article[data-segment-id="${ids[1]}"] .paragraph-text`).boundingBox();
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 30, box.y + box.height / 2);
    await page.mouse.up();
    await place(page, ids[1], 0, 4);
    await page.dispatchEvent("body", "mouseup");
    const toolbar = page.getByRole("toolbar", { name: "Highlight selection" });
    await toolbar.waitFor();
    await toolbar.getByRole("button", { name: "Highlight Yellow" }).click();
    await until(async () => ((await stored()).highlights ?? []).some((h) => h.segment_id === ids[1] && h.start_char === 0 && h.end_char === 4), "the highlight is stored");
    await place(page, ids[1], 0, 4);
    await page.dispatchEvent("body", "mouseup");
    await toolbar.waitFor();
    await toolbar.getByRole("button", { name: "Person" }).click();
    await until(async () => {
      const s = (await server.invoke("get_pii_state", { request: { job_id: JOB } })).body;
      return (s?.entities ?? []).some((e) => e.category === "PERSON" && JSON.stringify(e).includes("Anna"));
    }, "the name is coded");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
