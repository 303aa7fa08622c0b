// An edited paragraph is found by its new meaning once the transcript closes, in headless Chromium
// against the real back end. The library is indexed with the generated embedding model
// (tools/gen_bge_m3.py, random weights: a text's vector is only close to the same text's), then a
// paragraph's text is replaced in the editor and the transcript closed. The open transcript's sweep
// re-indexes the job, so a search for the new phrase ranks that paragraph first with its new text,
// and by meaning too: its stored vector is the one of the new text.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { place } from "./lib/editor.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const TOOLS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../tools");
const JOB = randomUUID();
const OLD = "the quarterly budget forecast was approved by the board";
const NEW = "volcanic glass marbles roll across the harbour";

describe("search after an edit on the dev server", () => {
  let server;
  let browser;
  let work;
  let ids;

  before(async () => {
    checkPrerequisites();
    work = workFolder("search-after-edit");
    const modelsDir = path.join(work, "models");
    execFileSync("/usr/bin/python3", [path.join(TOOLS, "gen_bge_m3.py"), modelsDir], { stdio: ["ignore", "ignore", "inherit"] });
    server = await startDevServer({ env: { TALVORA_MODELS_DIR: modelsDir, LSAN_OPTIONS: lsanOptions(work) } });
    ids = insertTranscriptJob(server.dataDir, {
      id: JOB,
      name: "Planning",
      media: path.join(work, "missing.wav"),
      duration: 24,
      speakers: ["Anna", "Bram"],
      paragraphs: [
        [0, "SPEAKER_00", "good morning everyone the weekly planning starts now"],
        [8, "SPEAKER_01", OLD],
        [16, "SPEAKER_00", "thanks everyone see you next week"],
      ],
    });
    const indexed = await server.invoke("retro_index_all");
    assert.equal(indexed.status, 200, JSON.stringify(indexed.body));
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("a paragraph's new text is found first, by words and by meaning, after the transcript closes", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").filter({ hasText: "Planning" }).waitFor();
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    await page.locator(".transcript-editor").waitFor();

    // The whole text of the second paragraph typed over.
    await place(page, ids[1], 0, OLD.length);
    await page.keyboard.type(NEW);
    await until(async () => (await server.invoke("get_job", { jobId: JOB })).body.segments[1].text === NEW, "the new text to be saved");

    // Closing the transcript sweeps its index.
    await page.locator(".view-heading").getByRole("button", { name: "Library", exact: true }).click();
    await page.getByTestId("job-row").filter({ hasText: "Planning" }).waitFor();
    await until(async () => {
      const status = await server.invoke("embedding_status", { request: { job_id: JOB } });
      return status.status === 200 && status.body.dirty_segments_for_job === 0;
    }, "the edited paragraph to be indexed again");

    const found = await server.invoke("library_search", { request: { query: NEW } });
    assert.equal(found.status, 200, JSON.stringify(found.body));
    const [first] = found.body;
    assert.ok(first, "no hit");
    assert.equal(first.segment_id, ids[1], JSON.stringify(found.body));
    assert.equal(first.text, NEW);
    assert.equal(first.fts_rank, 1);
    // The paragraph's vector is the new text's: the nearest one to the query, the same text.
    assert.equal(first.semantic_rank, 1, JSON.stringify(first));
    assert.ok(first.semantic_similarity > 0.999, JSON.stringify(first));
    assert.deepEqual(problems, []);
    await page.close();
  });
});
