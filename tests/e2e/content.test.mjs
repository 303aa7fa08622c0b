// Content search and translations in headless Chromium against the real back end: the seeded
// library is searched by transcript content (the full-text arm finds the words; the embedding model
// is the generated random-weight one, so the semantic arm only adds noise) and a hit opens its job
// at that paragraph; a stored translation is shown, edited by keyboard and still there after a
// reload. Both views are checked with axe in the light and the dark theme.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, symlinkSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, devserverPath, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { checkAxe, inBothThemes, screenshots } from "./lib/a11y.mjs";
import { jobId, seedJobs } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
// The generated embedding model, built beside the dev server (target talvora_test_models).
const EMBEDDER = process.env.MORVANE_TEST_MODELS ?? path.join(path.dirname(devserverPath), "test-models");

function sql(dataDir, text) {
  execFileSync("sqlite3", ["-bail", path.join(dataDir, "library.sqlite3")], { input: `PRAGMA busy_timeout = 10000;\n${text}\n` });
}

describe("content search and translations on the dev server", () => {
  let server;
  let browser;
  let work;
  const TRANSLATED = jobId("7a000000", 1);

  before(async () => {
    checkPrerequisites();
    const model = path.join(EMBEDDER, "bge-m3");
    assert.ok(existsSync(path.join(model, "bge-m3-int8.onnx")), `no generated embedding model in ${model} (build talvora_test_models)`);
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("content");
    const models = path.join(work, "models");
    mkdirSync(models);
    for (const f of ["bge-m3-int8.onnx", "bge-m3-tokenizer.json"]) symlinkSync(path.join(model, f), path.join(models, f));
    server = await startDevServer({
      env: { TALVORA_MODELS_DIR: models, LSAN_OPTIONS: lsanOptions(work) },
    });
    seedJobs(server.dataDir, { prefix: "6b000000", name: "Search job", count: 3, segments: 40 });
    seedJobs(server.dataDir, { prefix: "7a000000", name: "Translated job", count: 1, segments: 3, createdBase: 1800000000000 });
    // One line of one job holds the words searched for.
    sql(server.dataDir, `UPDATE segments SET text = 'The quarterly budget forecast was approved today.' WHERE job_id = '${jobId("6b000000", 2)}' AND position = 31;`);
    sql(
      server.dataDir,
      `INSERT INTO segment_translations (segment_id, target_lang, text, edited, edit_version, created_at, updated_at)
       SELECT id, 'de', printf('Zeile %d der Abschrift.', position + 1), 0, 0, 1, 1 FROM segments WHERE job_id = '${TRANSLATED}';`,
    );
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("a content search finds the line and opens its job at that paragraph", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").first().waitFor();

    // Content search is turned on from the Filters menu, by keyboard.
    await page.getByRole("button", { name: "Filters" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "Search transcript content" }).focus();
    await page.keyboard.press("Enter");
    const field = page.getByLabel("Library search");
    await field.fill("budget forecast");
    await field.press("Enter");

    const hit = page.getByTestId("search-hit").filter({ hasText: "The quarterly budget forecast was approved today." });
    await hit.waitFor({ timeout: 60_000 });
    assert.match(await hit.textContent(), /^Search job 00002 · Bram · 2:04 · (lexical|hybrid) · /);
    await inBothThemes(page, "library-search");

    await hit.focus();
    await page.keyboard.press("Enter");
    const article = page.locator("article", { hasText: "The quarterly budget forecast was approved today." });
    await article.waitFor();
    assert.equal(await page.getByTestId("open-job").getAttribute("data-job-id"), jobId("6b000000", 2));
    // The paragraph is brought into view.
    await page.waitForFunction(() => {
      const a = [...document.querySelectorAll("article")].find((x) => x.textContent.includes("quarterly budget"));
      const r = a?.getBoundingClientRect();
      return r && r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a translation is shown, edited and still there after a reload", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    const openTranslated = async () => {
      await page.getByRole("button", { name: "Translated job 00001" }).click();
      await page.getByText("Line 1 of the seeded transcript, spoken clearly.").waitFor();
      await page.getByRole("button", { name: "Actions" }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("menuitem", { name: "Language · English" }).focus();
      await page.keyboard.press("ArrowRight");
      await page.getByRole("menuitem", { name: "Deutsch" }).first().focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("translation-badge").waitFor();
    };
    await openTranslated();
    const first = page.locator("article").first().locator(".paragraph-text");
    assert.equal(await first.innerText(), "Zeile 1 der Abschrift.");
    await inBothThemes(page, "transcript-translation");
    // The language menu, with the delete button of each translation, by keyboard.
    await page.getByRole("button", { name: "Actions" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "Language · Deutsch" }).focus();
    await page.keyboard.press("ArrowRight");
    await page.getByRole("menuitem", { name: "Delete Deutsch translation" }).waitFor();
    await checkAxe(page, "language menu", "[role=menu]");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByRole("menu").first().waitFor({ state: "detached" });

    // The caret goes to the end of the first paragraph and a word is typed.
    await first.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Neu");
    await page.keyboard.press("Control+s");
    const stored = async () => {
      const r = await server.invoke("list_translations", { request: { job_id: TRANSLATED, target_lang: "de" } });
      return r.body[0]?.text;
    };
    await until(async () => (await stored()) === "Zeile 1 der Abschrift. Neu", "the edited translation to be stored");
    // The source text is untouched.
    const detail = await server.invoke("get_job", { jobId: TRANSLATED });
    assert.equal(detail.body.segments[0].text, "Line 1 of the seeded transcript, spoken clearly.");

    await page.reload();
    await openTranslated();
    assert.equal(await page.locator("article").first().locator(".paragraph-text").innerText(), "Zeile 1 der Abschrift. Neu");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
