// The vocabulary view and the language-model settings in headless Chromium against the real back
// end: terms imported from CSV and typed into a new dictionary, a term's variants edited by keyboard,
// and a switch to an OpenAI-compatible server that the test itself runs on the loopback address,
// tested from the settings. Both views are checked with axe in the light and the dark theme and
// photographed into build/screenshots/. The API key travels to the server through the dev server's
// own key store, which keeps it in memory only: no keyring is needed or touched.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, watchedPage, workFolder } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { startModelServer } from "./lib/model_server.mjs";

const TIMEOUT = { timeout: 300_000 };

describe("vocabulary and language-model settings on the dev server", () => {
  let server;
  let browser;
  let models;
  let work;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("vocab");
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    models = await startModelServer();
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, models, server, work }), TIMEOUT);

  test("terms are imported from CSV and typed text, and a term is edited", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByRole("button", { name: "Vocabulary" }).click();
    const view = page.getByRole("region", { name: "Vocabulary" });
    await view.getByText("No terms yet.").waitFor();

    await view.getByRole("button", { name: "Import" }).click();
    const dialog = page.getByRole("dialog", { name: "Import vocabulary" });
    await dialog.getByLabel("CSV").check();
    await dialog.getByLabel("Terms to import").fill("term,kind,scope_kind,variants\nSynodyne,proper_noun,global,Synodine\nNerdland,jargon,global,");
    await inBothThemes(page, "vocabulary-import-dialog");
    await dialog.getByRole("button", { name: "Import" }).click();
    await dialog.waitFor({ state: "detached" });
    await view.getByRole("region", { name: "Global dictionary" }).getByText("Nerdland").waitFor();

    // Typed terms into a new dictionary stay in the front end.
    await view.getByRole("button", { name: "Import" }).click();
    await dialog.getByLabel("Add to").selectOption("new");
    await dialog.getByLabel("New dictionary name").fill("Podcast");
    await dialog.getByLabel("Terms to import").fill("Talvora, talvora; Morvane");
    await dialog.getByRole("button", { name: "Import" }).click();
    await dialog.waitFor({ state: "detached" });
    const podcast = view.getByRole("region", { name: "Podcast" });
    await podcast.getByText("Morvane").waitFor();
    assert.equal(await podcast.locator(".chip").count(), 2);

    // Keyboard only: edit the variants of one term and save.
    await view.getByRole("button", { name: "Edit Synodyne" }).focus();
    await page.keyboard.press("Enter");
    const variants = view.getByLabel("Variants of Synodyne");
    await variants.fill("Synodine, Sinodyne");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await view.getByText("Synodine, Sinodyne").waitFor();
    await inBothThemes(page, "vocabulary-view");

    const listed = await server.invoke("list_vocabulary", { request: { scope_kind: null, scope_id: null } });
    assert.equal(listed.status, 200);
    const byTerm = Object.fromEntries(listed.body.map((r) => [r.term, r]));
    assert.deepEqual(Object.keys(byTerm).sort(), ["Nerdland", "Synodyne"]);
    assert.deepEqual(byTerm.Synodyne.variants, ["Synodine", "Sinodyne"]);
    assert.equal(byTerm.Nerdland.kind, "jargon");

    // The export is saved as pretty-printed JSON named after today's UTC date.
    const download = page.waitForEvent("download");
    await view.getByRole("button", { name: "Export" }).click();
    const saved = await download;
    assert.equal(saved.suggestedFilename(), `talvora-vocabulary-${new Date().toISOString().slice(0, 10)}.json`);
    const text = readFileSync(await saved.path(), "utf8");
    const exported = await server.invoke("export_vocabulary");
    assert.equal(text, JSON.stringify(exported.body, null, 2));

    // A search that only a variant matches keeps its row; the dictionary without a match goes.
    await view.getByLabel("Search terms").fill("sinod");
    await view.getByText("Synodyne").waitFor();
    assert.equal(await view.getByRole("region", { name: "Podcast" }).count(), 0);
    await view.getByLabel("Search terms").fill("");

    // Terms read from a document by the back end, ticked and kept in a dictionary named after it.
    const doc = path.join(work, "meeting notes.txt");
    writeFileSync(
      doc,
      "Anneliese Vogt met the Quorvex team in Brekkenfjord. Anneliese Vogt said the QVX rollout " +
        "depends on Brekkenfjord approving the Quorvex budget. QVX dashboards are ready.\n",
    );
    await page.route("**/invoke/plugin%3Adialog%7Copen", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(doc) }),
    );
    await view.getByRole("button", { name: "From document" }).click();
    await dialog.getByText("Tick the terms to keep.").waitFor();
    await dialog.getByText(/^\d+ of \d+ selected$/).waitFor();
    assert.equal(await dialog.getByLabel("New dictionary name").inputValue(), "meeting notes");
    await inBothThemes(page, "vocabulary-document-dialog");
    const ticked = await dialog.locator(".chip[aria-pressed=true]").allInnerTexts();
    assert.ok(ticked.length > 0, "no candidate terms were found in the document");
    await dialog.getByRole("button", { name: /^Import \d+ terms?$/ }).click();
    await dialog.waitFor({ state: "detached" });
    const notes = view.getByRole("region", { name: "meeting notes" });
    await notes.waitFor();
    assert.deepEqual(await notes.locator(".chip").allInnerTexts(), ticked);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the transcribe dialog's vocabulary field is seeded with the global terms and reads a document", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const wav = path.join(work, "standup.wav");
    execFileSync("espeak-ng", ["-w", wav, "Quorvex ships on Monday."]);
    const doc = path.join(work, "agenda.md");
    writeFileSync(doc, "# Agenda\n\nQuorvex launch with Halvdan Strøm. Halvdan Strøm owns the ZPL rollout. ZPL first.\n");
    // The file picker answers the recording first, then the document.
    const picks = [[wav], doc];
    await page.route("**/invoke/plugin%3Adialog%7Copen", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(picks.shift() ?? null) }),
    );
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByRole("button", { name: "Import files" }).click();
    const dialog = page.getByRole("dialog", { name: "Transcribe files" });
    await dialog.waitFor();
    // The global terms imported by the first test arrive as chips.
    await dialog.getByRole("button", { name: "Remove Synodyne" }).waitFor();
    await dialog.getByRole("button", { name: "Remove Nerdland" }).waitFor();

    await dialog.getByRole("button", { name: /From document/ }).click();
    const terms = page.getByRole("dialog", { name: "Terms from agenda.md" });
    await terms.getByText(/^\d+ of \d+ selected$/).waitFor();
    await inBothThemes(page, "vocabulary-field-document");
    const ticked = await terms.locator(".chip[aria-pressed=true]").allInnerTexts();
    assert.ok(ticked.length > 0, "no candidate terms were found in the document");
    await terms.getByRole("button", { name: /^Add \d+ terms?$/ }).press("Enter");
    await terms.waitFor({ state: "detached" });
    for (const t of ticked) await dialog.getByRole("button", { name: `Remove ${t}` }).waitFor();
    // Escape closes the transcribe dialog: the inner dialog is gone and nothing was queued.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the language model is switched to a loopback server and tested", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("navigation", { name: "Settings categories" }).getByRole("button", { name: "Built-in AI" }).click();
    const category = page.getByRole("region", { name: "Built-in AI" });
    await category.getByText("Advanced").click();
    await category.getByLabel(/Connect to a local server/).check();
    await category.getByRole("textbox", { name: "Base URL", exact: true }).fill(models.base);
    await category.getByRole("textbox", { name: "Model", exact: true }).fill("stand-in-model");
    await category.getByLabel("Send this key (off for local servers)").check();
    await category.getByLabel(/^API key/).fill("sk-loopback-test");
    await category.getByRole("button", { name: "Save changes" }).click();
    await category.getByText("Saved", { exact: true }).waitFor();
    await category.getByText(`Active: stand-in-model @ ${models.base}`).waitFor();
    await category.getByText("Stored ✓").waitFor();
    // The key is never shown back.
    assert.equal(await category.getByLabel(/^API key/).inputValue(), "");
    assert.equal(await page.getByText("sk-loopback-test").count(), 0);

    await category.getByRole("button", { name: "Test" }).click();
    await category.getByText(/^✓ stand-in-model \(\d+ ms\)$/).waitFor();
    const probe = models.seen.find((r) => r.url === "/v1/models");
    assert.ok(probe, "the provider test never reached the loopback server");
    assert.equal(probe.authorization, "Bearer sk-loopback-test");
    await inBothThemes(page, "settings-language-model");

    const stored = await server.invoke("get_llm_settings");
    assert.equal(stored.body.kind, "openai_compatible");
    assert.equal(stored.body.base_url, models.base);

    // Turning the features off and on again lands on the bundled model.
    const sw = category.getByRole("switch", { name: /Summaries, translation and chat/ });
    await sw.click();
    await category.getByText("Active: disabled").waitFor();
    await sw.click();
    await category.getByText("Active: bundled Qwen3-4B (local)").waitFor();
    assert.equal((await server.invoke("get_llm_settings")).body.kind, "bundled_qwen");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
