// The personal-data road from start to finish in headless Chromium against the real back end: with
// the language model set to a stand-in OpenAI-compatible server on the loopback address (which the
// detection must not send the transcript to) and no name detector installed, "Find personal data"
// from the Actions menu codes the named speaker, the e-mail address and the phone number; a second
// name is coded from a selection, a third spelling of it is coded and merged into it with "Same as…",
// and a plain-text export in the coded privacy mode holds the codes instead of the names. The panel
// after detection is checked with axe in the light and the dark theme and photographed.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, sineWav, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { place } from "./lib/editor.mjs";
import { startModelServer, useModelServer } from "./lib/model_server.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "3c9e1d7a-5b2f-4c8e-8a1d-6f4b2e9c0d17";
const EMAIL = "anna.visser@example.org";
const PHONE = "+31 6 12345678";

const PARAGRAPHS = [
  [0, "SPEAKER_00", `Hello, this is Anna Visser, reach me at ${EMAIL} or ${PHONE} today.`],
  [6, "SPEAKER_01", "Thanks. I will ask Pieter Bakker to call you back."],
  [12, "SPEAKER_00", "Great, and tell Bakker the report is ready."],
];

function insertJob(dataDir, media) {
  return insertTranscriptJob(dataDir, { id: JOB, name: "Intake call", media, duration: 18, speakers: ["Anna Visser", "Speaker 2"], paragraphs: PARAGRAPHS, segmentLength: 5.5 });
}

async function writtenFile(dir, ext) {
  return until(() => {
    const found = readdirSync(dir).filter((f) => f.endsWith(`.${ext}`));
    assert.ok(found.length <= 1, `more than one .${ext} in ${dir}: ${found}`);
    return found.length === 1 ? path.join(dir, found[0]) : null;
  }, `a .${ext} file in ${dir}`);
}

describe("the personal-data road on the dev server", () => {
  let server;
  let browser;
  let models;
  let work;
  let segmentIds;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("pii-road");
    sineWav(work, 18);
    // No name detector is installed: the offer comes, and the scan goes on without it.
    mkdirSync(path.join(work, "models"));
    server = await startDevServer({
      env: { LSAN_OPTIONS: lsanOptions(work), TALVORA_MODELS_DIR: path.join(work, "models") },
    });
    models = await startModelServer();
    await useModelServer(server, models);
    segmentIds = insertJob(server.dataDir, path.join(work, "talk.wav"));
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, models, server, work }), TIMEOUT);

  test("detection marks the transcript, two names are merged, and the coded export holds codes", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    let folder = null;
    await page.route("**/invoke/plugin%3Adialog%7Copen", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(folder) }),
    );
    await page.route("**/invoke/plugin%3Aopener%7Creveal_item_in_dir", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: "null" }),
    );
    const state = async () => (await server.invoke("get_pii_state", { request: { job_id: JOB } })).body;

    await page.goto(`${server.base}?token=${server.token}`);
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const body = page.getByTestId("transcript-body");
    await body.getByText("Pieter Bakker", { exact: false }).waitFor();

    // Actions → "Find personal data"; the name-detector offer is answered by going on without it.
    await page.getByRole("button", { name: "Actions" }).click();
    await page.getByRole("menuitem", { name: "Find personal data" }).click();
    const offer = page.getByRole("dialog", { name: "Find personal data faster" });
    await offer.waitFor();
    await offer.getByRole("button", { name: "Find without it" }).click();
    await offer.waitFor({ state: "detached" });

    const panel = page.getByRole("complementary", { name: "Privacy" });
    const table = panel.getByRole("region", { name: "Code table" });
    const summary = panel.getByTestId("privacy-summary");
    await summary.getByText(/^3 codes · /).waitFor({ timeout: 120_000 });
    const detected = await state();
    assert.deepEqual(
      detected.entities.map((e) => [e.category, e.canonical]).sort(),
      [
        ["EMAIL", EMAIL],
        ["PERSON", "Anna Visser"],
        ["PHONE", PHONE],
      ],
      JSON.stringify(detected),
    );
    // The stand-in server is elsewhere as far as the detection knows: it got no transcript.
    assert.deepEqual(
      models.seen.filter((r) => r.method === "POST"),
      [],
    );
    // Marks are laid word by word over the paragraph's text.
    await body.locator(".pii-coded").first().waitFor();
    const codedWords = async () => (await body.locator(".word.pii-coded").allInnerTexts()).map((w) => w.trim());
    assert.deepEqual(await codedWords(), ["Anna", "Visser", EMAIL, "+31", "6", "12345678"]);
    await inBothThemes(page, "pii-road-detected");

    // "Pieter Bakker" coded as a person from a selection, then "Bakker" alone.
    const toolbar = page.getByRole("toolbar", { name: "Highlight selection" });
    const codeSelection = async (index, surface) => {
      const at = PARAGRAPHS[index][2].indexOf(surface);
      const person = toolbar.getByRole("button", { name: "Person", exact: true });
      // The editor may redraw the paragraph (and drop the selection) while the marks of the last
      // change arrive: select again until the toolbar offers the code.
      for (let attempt = 0; ; attempt++) {
        await place(page, segmentIds[index], at, surface.length);
        try {
          await page.waitForFunction((want) => window.getSelection()?.toString() === want, surface, { timeout: 2_000 });
          await page.keyboard.press("Shift");
          await person.waitFor({ timeout: 5_000 });
          break;
        } catch (e) {
          if (attempt === 10) throw e;
        }
      }
      await person.click();
      await table.getByText(surface, { exact: true }).waitFor();
    };
    await codeSelection(1, "Pieter Bakker");
    await codeSelection(2, "Bakker");
    const coded = await state();
    const pieter = coded.entities.find((e) => e.canonical === "Pieter Bakker");
    const bakker = coded.entities.find((e) => e.canonical === "Bakker");
    assert.ok(pieter && bakker && pieter.id !== bakker.id, JSON.stringify(coded.entities));

    // "Bakker" is the same person as "Pieter Bakker": merged from its card's menu.
    await panel.getByRole("button", { name: `Actions for ${bakker.code}` }).click();
    const menu = page.getByRole("menu");
    await menu.getByRole("menuitem", { name: "Same as…" }).click();
    await page.getByRole("menuitem", { name: new RegExp(`· Pieter Bakker$`) }).click();
    await table.getByText("Bakker", { exact: true }).waitFor({ state: "detached" });
    const merged = await state();
    const persons = merged.entities.filter((e) => e.category === "PERSON");
    assert.equal(persons.length, 2, JSON.stringify(merged.entities));
    // The lone surname is now a mention of the full name's code.
    const survivor = persons.find((e) => e.canonical === "Pieter Bakker");
    assert.ok(survivor, JSON.stringify(persons));
    const lastSpans = merged.occurrences.find((o) => o.segment_id === segmentIds[2])?.spans ?? [];
    assert.deepEqual(lastSpans.map((sp) => [sp.entity_id, sp.surface]), [[survivor.id, "Bakker"]]);
    await page.locator(`article[data-segment-id="${segmentIds[2]}"] .pii-coded`).filter({ hasText: "Bakker" }).waitFor();

    // A plain-text copy in the coded privacy mode.
    folder = path.join(work, "out");
    mkdirSync(folder);
    await page.getByRole("button", { name: "Export", exact: true }).click();
    await page.getByRole("menuitem", { name: "Export options…" }).click();
    const dialog = page.getByRole("dialog", { name: "Export options" });
    await dialog.waitFor();
    await dialog.getByLabel("Format").selectOption("txt");
    await dialog.getByRole("radio", { name: "Codes (P1, ORG2)" }).check();
    await dialog.getByRole("button", { name: "Export", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    const text = readFileSync(await writtenFile(folder, "txt"), "utf8");

    const code = (canonical) => merged.entities.find((e) => e.canonical === canonical);
    for (const secret of ["Anna Visser", "Pieter", "Bakker", EMAIL, PHONE]) {
      assert.ok(!text.includes(secret), `the coded copy still holds "${secret}":\n${text}`);
    }
    const shown = (e) => e.label ?? e.code;
    const anna = shown(code("Anna Visser"));
    const bram = shown(code("Pieter Bakker"));
    assert.match(anna, /^P\d+$/);
    assert.match(bram, /^P\d+$/);
    assert.notEqual(anna, bram);
    assert.ok(text.includes(`this is ${anna},`), text);
    assert.ok(text.includes(`ask ${bram} to call`), text);
    assert.ok(text.includes(`tell ${bram} the report`), text);
    // The whole number is coded, its leading "+" too.
    assert.ok(text.includes(`at ${shown(code(EMAIL))} or ${shown(code(PHONE))} today.`), text);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
