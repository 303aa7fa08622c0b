// A question about the whole library in headless Chromium against the real back end: the library
// is indexed with the generated embedding model (tools/gen_bge_m3.py, random weights, so the
// full-text arm finds the passage), the language model is a stand-in OpenAI-compatible server on
// the loopback address, and in "My library" mode the consent question comes first; the answer then
// streams in, its citation becomes a link, and the link opens the cited transcript at the cited
// moment. The view with its answer is checked with axe in the light and the dark theme and
// photographed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, sineWav, startBrowser, startDevServer, stopAll, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { startModelServer, useModelServer } from "./lib/model_server.mjs";

const TIMEOUT = { timeout: 300_000 };
const TOOLS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../tools");
const JOB = randomUUID();

const PARAGRAPHS = [
  [0, "SPEAKER_00", "good morning everyone the weekly planning starts now"],
  [8, "SPEAKER_01", "the quarterly budget forecast was approved by the board"],
  [16, "SPEAKER_00", "thanks everyone see you next week"],
];

function insertJob(dataDir, media) {
  insertTranscriptJob(dataDir, {
    id: JOB,
    name: "Planning",
    media,
    duration: 24,
    speakers: ["Anna", "Bram"],
    paragraphs: PARAGRAPHS,
    wordStep: 0.5,
    wordLength: 0.4,
    segmentLength: 7.5,
  });
}

describe("library chat on the dev server", () => {
  let server;
  let browser;
  let models;
  let work;
  const answer = { current: "" };

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("library-chat");
    // The generated embedding model, where the embedding session looks for it.
    const modelsDir = path.join(work, "models");
    execFileSync("/usr/bin/python3", [path.join(TOOLS, "gen_bge_m3.py"), modelsDir], { stdio: ["ignore", "ignore", "inherit"] });
    sineWav(work, 24);
    server = await startDevServer({
      env: { TALVORA_MODELS_DIR: modelsDir, LSAN_OPTIONS: lsanOptions(work) },
    });
    models = await startModelServer({ answer, reply: "Budget approval", chunk: 10 });
    await useModelServer(server, models);
    insertJob(server.dataDir, path.join(work, "talk.wav"));
    // The library is indexed, and the index status says nothing is left to do.
    const indexed = await server.invoke("retro_index_all");
    assert.equal(indexed.status, 200, JSON.stringify(indexed.body));
    const status = await server.invoke("embedding_status", { request: { job_id: JOB } });
    assert.equal(status.status, 200, JSON.stringify(status.body));
    assert.equal(status.body.dirty_segments_for_job, 0, JSON.stringify(status.body));
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, models, server, work }), TIMEOUT);

  test("an answer about the library streams in and its source opens the transcript at the cited moment", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").filter({ hasText: "Planning" }).waitFor();
    await page.getByRole("button", { name: "Ask anything" }).click();
    const view = page.getByRole("region", { name: "Ask anything" });
    assert.equal(await view.getByLabel("Context").inputValue(), "library");

    answer.current = `The quarterly budget forecast was approved by the board [${JOB}:t=0:08]. Nothing else was decided.`;
    const input = view.getByRole("textbox", { name: "Ask anything" });
    await input.fill("Was the budget forecast approved?");
    await input.press("Enter");
    // The provider runs elsewhere: library passages leave only after the consent question.
    const consent = page.getByRole("dialog", { name: /^Send .* to the OpenAI-compatible endpoint\?$/ });
    await consent.waitFor();
    assert.equal(models.streamed.length, 0);
    await consent.getByRole("button", { name: "Continue" }).click();

    // The answer grows chunk by chunk; the citation becomes a link named after the job.
    const bubble = view.locator(".chat-assistant").first();
    await bubble.waitFor();
    const partial = await bubble.innerText();
    assert.ok(partial.length < answer.current.length - JOB.length, `the answer arrived in one piece: ${partial}`);
    const cite = view.getByRole("button", { name: "[Planning:t=0:08]", exact: true });
    await cite.waitFor();
    await view.getByText("Nothing else was decided.", { exact: false }).waitFor();
    // The model was given the indexed passage with the marker it is to cite.
    assert.equal(models.streamed.length, 1);
    const sent = JSON.stringify(models.streamed[0].messages);
    assert.ok(sent.includes("quarterly budget forecast was approved"), sent);
    assert.ok(sent.includes(`${JOB}:t=0:08`), sent);
    // The passages the answer was based on are listed under it.
    await view.getByText(/^Sources \(\d+\)$/).waitFor();
    await inBothThemes(page, "ask-anything-library");

    // The source opens the transcript at the cited moment.
    await cite.click();
    const opened = page.getByTestId("open-job");
    await opened.waitFor();
    assert.equal(await opened.getAttribute("data-job-id"), JOB);
    await page.waitForFunction(() => /^0:0[89] \//.test(document.querySelector("[data-testid=player-time]")?.textContent ?? ""));
    // Its paragraph is brought into view.
    await page.waitForFunction(() => {
      const a = [...document.querySelectorAll("article")].find((x) => x.textContent.includes("quarterly budget forecast"));
      const r = a?.getBoundingClientRect();
      return r && r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.deepEqual(problems, []);
    await page.close();
  });
});
