// The transcript editor in headless Chromium against the real back end: a finished job is put into
// the library file, then a word is edited, a paragraph split and joined again, a speaker renamed,
// text appended and highlighted and both taken back with Control-Z, and find's hits drawn apart from
// the highlights, all with the keyboard; everything must survive a reload of the page. The editor is
// checked with axe in the light and the dark theme and photographed into build/screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, startBrowser, startDevServer, stopAll, until as untilState, watchedPage } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { place } from "./lib/editor.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "5d1c0e3a-7b2f-4c1e-9a0b-3f2e1d0c9b8a";

function findLibrary(dir) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (name === "library.sqlite3") return p;
    if (statSync(p).isDirectory()) {
      const found = findLibrary(p);
      if (found) return found;
    }
  }
  return null;
}

const words = (list) => JSON.stringify(list.map(([word, start, end]) => ({ word, start, end, confidence: 0.9 })));
const quote = (s) => `'${s.replaceAll("'", "''")}'`;

// A finished job with one speaker and three timed paragraphs, written straight into the library.
function seedJob(library) {
  const rows = [
    [1, 0, 1.2, "Hello world", words([["Hello", 0, 0.5], ["world", 0.6, 1.1]])],
    [2, 1.2, 3, "This is the second paragraph.", words([["This", 1.2, 1.4], ["is", 1.4, 1.5], ["the", 1.5, 1.6], ["second", 1.6, 2.1], ["paragraph.", 2.1, 2.9]])],
    [3, 3, 4, "Third one here.", words([["Third", 3, 3.3], ["one", 3.3, 3.5], ["here.", 3.5, 3.9]])],
  ];
  const sql = [
    `INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, duration_seconds)
     VALUES (${quote(JOB)}, 'Editing session', '/nonexistent/editing.wav', 'en', 0, 2, 'whisper-small', 'done', 1, 1, 4);`,
    `INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (${quote(JOB)}, 'SPEAKER_00', 'Speaker 1');`,
    ...rows.map(
      ([pos, start, end, text, json]) =>
        `INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) VALUES (${quote(JOB)}, ${pos}, ${start}, ${end}, 'SPEAKER_00', ${quote(text)}, ${quote(json)});`,
    ),
  ].join("\n");
  runSql(library, sql);
}

// Writes into the library file beside the running server, with Python's own SQLite module.
function runSql(library, sql) {
  const script = "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=5)\nc.executescript(sys.stdin.read())\nc.commit()\n";
  execFileSync("/usr/bin/python3", ["-c", script, library], { input: sql });
}

describe("transcript editor on the dev server", () => {
  let server;
  let browser;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    server = await startDevServer();
    const library = findLibrary(server.dataDir);
    assert.ok(library && existsSync(library), "the dev server made no library file");
    seedJob(library);
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server }), TIMEOUT);

  test("a word edited, a paragraph split and joined, a speaker renamed: all kept over a reload", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const stored = async () => (await server.invoke("get_job", { jobId: JOB })).body;
    const until = async (what, ok) => {
      try {
        return await untilState(async () => {
          const d = await stored();
          return ok(d) ? d : null;
        }, what);
      } catch {
        assert.fail(`${what}: ${JSON.stringify((await stored()).segments.map((s) => s.text))}`);
      }
    };
    const open = async () => {
      await page.goto(`${server.base}?token=${server.token}`);
      await page.getByTestId("job-row").filter({ hasText: "Editing session" }).waitFor();
      assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
      await page.locator(".transcript-editor").waitFor();
    };
    await open();
    const body = page.getByTestId("transcript-body");
    const ids = (await stored()).segments.map((s) => s.id);

    // A click on a word asks for playback there and marks the word.
    await body.locator(".word", { hasText: "Third" }).click();
    await body.locator(".word.current", { hasText: "Third" }).waitFor();

    // A word replaced by typing over it: the other words keep their times.
    await place(page, ids[1], 12, 6);
    await page.keyboard.type("next");
    let detail = await until("the edited word is saved", (d) => d.segments[1].text === "This is the next paragraph.");
    const saved = JSON.parse(detail.segments[1].words_json);
    assert.deepEqual(
      saved.map((w) => [w.word, w.start]),
      [["This", 1.2], ["is", 1.4], ["the", 1.5], ["next", 1.6], ["paragraph.", 2.1]],
    );
    assert.equal(detail.segments[1].edited, true);

    // Control-S saves at once.
    await place(page, ids[2], 15);
    await page.keyboard.type(" Yes.");
    await page.keyboard.press("Control+s");
    await until("Control-S saves", (d) => d.segments[2].text === "Third one here. Yes.");

    // Enter splits the first paragraph after "Hello"; Backspace at the start of the new one joins it.
    await place(page, ids[0], 5);
    await page.keyboard.press("Enter");
    detail = await until("the split is stored", (d) => d.segments.length === 4);
    assert.deepEqual(detail.segments.slice(0, 2).map((s) => s.text), ["Hello", " world"]);
    assert.equal(detail.segments[0].end_seconds, 0.5);
    assert.equal(detail.segments[1].start_seconds, 0.6);
    const rightId = detail.segments[1].id;
    await body.locator(`article[data-segment-id="${rightId}"]`).waitFor();
    await inBothThemes(page, "editor-split");

    await place(page, rightId, 0);
    await page.keyboard.press("Backspace");
    detail = await until("the merge is stored", (d) => d.segments.length === 3);
    assert.equal(detail.segments[0].text, "Hello world");
    assert.equal(detail.segments[0].end_seconds, 1.2);

    // Split again and keep it this time.
    await place(page, ids[1], 8);
    await page.keyboard.press("Enter");
    detail = await until("the second split is stored", (d) => d.segments.length === 4);
    assert.deepEqual(detail.segments.map((s) => s.text), ["Hello world", "This is ", "the next paragraph.", "Third one here. Yes."]);
    // The page has taken the stored split in: its new paragraph carries the stored id.
    await body.locator(`article[data-segment-id="${detail.segments[2].id}"]`).waitFor();

    // The speaker renamed from its chip, by keyboard: once the name is stored, the chips show it.
    await body.locator(".speaker-chip").first().focus();
    await page.keyboard.press("Enter");
    const rename = page.getByLabel("Rename speaker 1");
    await rename.fill("Narrator");
    await rename.press("Enter");
    await page.keyboard.press("Escape");
    await until("the speaker name is stored", (d) => d.speakers[0].display_name === "Narrator");
    await body.getByRole("button", { name: "Speaker: Narrator. Click to change." }).first().waitFor();

    // Text typed at the end of a paragraph stays on its line; a highlight made over it afterwards is
    // what Control-Z takes back first, and the typing after that.
    const lastId = detail.segments[3].id;
    await place(page, lastId, 20);
    await page.keyboard.type(" Now");
    await until("the appended text is saved", (d) => d.segments[3].text === "Third one here. Yes. Now");
    const lineTops = await page.evaluate((id) => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector(`article[data-segment-id="${id}"] .paragraph-text`));
      return [...new Set([...range.getClientRects()].map((r) => Math.round(r.top)))];
    }, lastId);
    assert.equal(lineTops.length, 1, `the paragraph is drawn on ${lineTops.length} lines`);
    await place(page, lastId, 21, 3);
    await page.keyboard.press("Control+h");
    await until("the highlight is stored", (d) => (d.highlights ?? []).length === 1);
    await page.keyboard.press("Control+z");
    await until("Control-Z takes the highlight away", (d) => (d.highlights ?? []).length === 0);
    // The page took the step back before the back end heard of it: the typing is still there.
    const lastText = body.locator(`article[data-segment-id="${lastId}"] .paragraph-text`);
    assert.equal((await lastText.textContent()).replace(/\uFEFF/g, ""), "Third one here. Yes. Now");
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Control+s");
    await until("the next Control-Z takes the typing back", (d) => d.segments[3].text === "Third one here. Yes.");

    // Find marks its hits apart from highlights, the current one apart from the others.
    await place(page, ids[0], 0, 11);
    await page.keyboard.press("Control+h");
    await until("the highlight over the first paragraph is stored", (d) => (d.highlights ?? []).length === 1);
    await page.keyboard.press("Control+f");
    await page.getByRole("textbox", { name: "Search query" }).fill("o");
    await page.getByTestId("find-counter").filter({ hasText: "1 of 3" }).waitFor();
    const looks = await page.evaluate(() =>
      [...document.querySelectorAll(".transcript-editor .find-hit")].map((el) => {
        const style = getComputedStyle(el);
        return { current: el.classList.contains("find-current"), highlighted: el.classList.contains("hl"), background: style.backgroundColor, bar: style.boxShadow !== "none" };
      }),
    );
    const yellow = "rgb(254, 240, 138)";
    // "Hello world" is highlighted: its first "o" is the current hit, drawn in its own colour; the
    // other hits keep what lies under them and are marked by their bar.
    assert.deepEqual(looks.map((l) => [l.current, l.highlighted]), [[true, true], [false, true], [false, false]]);
    assert.notEqual(looks[0].background, yellow);
    assert.equal(looks[1].background, yellow);
    assert.equal(looks[2].background, "rgba(0, 0, 0, 0)");
    assert.ok(looks.slice(1).every((l) => l.bar), "a hit without its bar");
    await inBothThemes(page, "editor-find");
    await page.keyboard.press("Escape");

    // The arrow keys move between the paragraphs' time buttons.
    await body.getByRole("button", { name: "Play from 0:00" }).focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-paragraph")), "1");

    await inBothThemes(page, "editor");

    // Everything is still there after a reload.
    await page.reload();
    await open();
    const texts = await body.locator("article .paragraph-text").allInnerTexts();
    assert.deepEqual(
      texts.map((t) => t.replace(/\uFEFF/g, "")),
      ["Hello world", "This is ", "the next paragraph.", "Third one here. Yes."],
    );
    await body.getByRole("button", { name: "Speaker: Narrator. Click to change." }).first().waitFor();

    assert.deepEqual(problems, []);

    // An assistant changes the last paragraph behind the editor's back: typing there must not
    // overwrite it; the editor shows the stored text again and says why.
    const last = detail.segments[3].id;
    runSql(findLibrary(server.dataDir), `UPDATE segments SET text = 'Third one, changed elsewhere.', edit_version = edit_version + 1 WHERE id = ${last};`);
    // A real click puts the caret there at once; a selection set by script reaches the editor only
    // with its next selection event, which a busy machine may deliver after the typing.
    await body.locator(`article[data-segment-id="${last}"] .paragraph-text`).click({ position: { x: 2, y: 4 } });
    await page.keyboard.press("Home");
    await page.keyboard.type("Mine ");
    await page.getByRole("alert").filter({ hasText: "changed elsewhere" }).waitFor();
    await body.locator(`article[data-segment-id="${last}"] .paragraph-text`).filter({ hasText: "Third one, changed elsewhere." }).waitFor();
    assert.equal((await stored()).segments[3].text, "Third one, changed elsewhere.");
    // The refused save is the one failed request the browser reports.
    assert.deepEqual(problems, ["console error: Failed to load resource: the server responded with a status of 400 (Bad Request)"]);
    await page.close();
  });
});
