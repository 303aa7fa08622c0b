// The Privacy panel in headless Chromium against the real back end: codes added through the
// back end show as cards beside the transcript with their mentions; a card is renamed and then left
// uncoded with the keyboard alone; a scan without any downloaded detector or AI model runs on the
// patterns and says that names may be missed, and a refused scan reports its failure in the panel.
// The panel is checked with axe in the light and the dark theme and photographed into
// build/screenshots/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, sineWav, startBrowser, startDevServer, stopAll, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "5b0f3c2e-7d41-4a8e-9c7a-2f1e6d3b8a90";

const PARAGRAPHS = [
  [0, "SPEAKER_00", "Good morning, this is Anna Jansen from Quorvix."],
  [4, "SPEAKER_01", "Thanks Anna, the Quorvix numbers look better."],
];

function insertJob(dataDir, media) {
  insertTranscriptJob(dataDir, { id: JOB, name: "Client call", media, duration: 10, speakers: ["Speaker 1", "Speaker 2"], paragraphs: PARAGRAPHS });
}

describe("the Privacy panel on the dev server", () => {
  let server;
  let browser;
  let work;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("privacy");
    sineWav(work, 10);
    // An empty models folder: no detector model is installed.
    mkdirSync(path.join(work, "models"));
    server = await startDevServer({
      env: { LSAN_OPTIONS: lsanOptions(work), TALVORA_MODELS_DIR: path.join(work, "models") },
    });
    insertJob(server.dataDir, path.join(work, "talk.wav"));
    for (const [category, text] of [
      ["PERSON", "Anna Jansen"],
      ["ORG", "Quorvix"],
    ]) {
      const r = await server.invoke("add_pii_entity", { request: { job_id: JOB, category, text } });
      assert.equal(r.status, 200, JSON.stringify(r.body));
    }
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("codes show as cards; one is renamed and left uncoded by keyboard; a failed scan shows its error", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const refused = [];
    page.on("response", (r) => {
      if (r.status() === 400) refused.push(new URL(r.url()).pathname);
    });
    await page.goto(`${server.base}?token=${server.token}`);
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const panel = page.getByRole("complementary", { name: "Privacy" });
    const table = panel.getByRole("region", { name: "Code table" });
    await table.getByText("Anna Jansen", { exact: true }).waitFor();
    await table.getByText("Quorvix", { exact: true }).waitFor();
    // "Anna" alone is not a spelling of the code; the full name and both company names are.
    await table.getByText("Organization · 2 mentions", { exact: true }).waitFor();
    await panel.getByTestId("privacy-summary").getByText(/^2 codes · 3 mentions/).waitFor();
    await inBothThemes(page, "privacy-panel");

    const state = async () => (await server.invoke("get_pii_state", { request: { job_id: JOB } })).body;
    const before = await state();
    const org = before.entities.find((e) => e.canonical === "Quorvix");

    // Rename the organisation's code with the keyboard alone.
    await panel.getByRole("button", { name: `Actions for ${org.code}` }).focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu");
    await menu.getByText(`${org.code} · Quorvix`).waitFor();
    await menu.getByRole("menuitem", { name: "Rename code…" }).focus();
    await page.keyboard.press("Enter");
    const field = panel.getByPlaceholder(org.code);
    await field.waitFor();
    await page.keyboard.type("Client");
    await page.keyboard.press("Enter");
    await table.getByRole("button", { name: "Actions for Client" }).waitFor();
    assert.equal((await state()).entities.find((e) => e.id === org.id).label, "Client");

    // Leave it uncoded, again by keyboard (the focus is back on the card's menu button): the card
    // stays, struck through and marked as uncoded.
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Actions for Client");
    await page.keyboard.press("Enter");
    await menu.getByRole("menuitem", { name: "Leave uncoded" }).focus();
    await page.keyboard.press("Enter");
    await table.getByText(/^Organization · \d+ mentions? · uncoded$/).waitFor();
    assert.equal((await state()).entities.find((e) => e.id === org.id).status, "excluded");
    await panel.getByTestId("privacy-summary").getByText(/^1 code · 1 mention · 1 left uncoded/).waitFor();

    // A scan with no detector model and the default AI model not downloaded: the offer comes
    // first; going on without it, the patterns do the scan, and the panel says in one line why
    // names may be missed. The codes stay as they were.
    await panel.getByRole("button", { name: "Privacy actions" }).click();
    await menu.getByRole("menuitem", { name: "Find more" }).click();
    const offer = page.getByRole("dialog", { name: "Find personal data faster" });
    await offer.waitFor();
    await inBothThemes(page, "privacy-detector-offer", ".dialog");
    await offer.getByRole("button", { name: "Find without it" }).click();
    await panel.getByText("The AI model isn't downloaded, so names may be missed. Download it in Settings → Built-in AI.", { exact: true }).waitFor();
    await table.getByRole("button", { name: "Actions for Client" }).waitFor();
    assert.equal((await state()).run.llm_skipped_reason, "model_missing");
    await inBothThemes(page, "privacy-panel-model-missing");

    // A scan the back end refuses: its error shows in the header and in the panel.
    await page.route("**/invoke/run_pii_detection", (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ error: "pii load: the library is busy" }) }),
    );
    await panel.getByRole("button", { name: "Privacy actions" }).click();
    await menu.getByRole("menuitem", { name: "Find more" }).click();
    await offer.waitFor();
    await offer.getByRole("button", { name: "Find without it" }).click();
    const error = page.getByTestId("pii-error");
    await error.waitFor();
    const message = (await error.innerText()).trim();
    assert.ok(message.length > 0);
    // The same text stands in the panel, with a way to dismiss it; the codes stay as they were.
    const alert = panel.getByRole("alert");
    assert.equal((await alert.innerText()).replace(/\s*dismiss$/, "").trim(), message);
    await table.getByRole("button", { name: "Actions for Client" }).waitFor();
    await inBothThemes(page, "privacy-panel-error");
    await panel.getByRole("button", { name: "dismiss" }).click();
    await alert.waitFor({ state: "detached" });
    assert.deepEqual(refused, ["/invoke/run_pii_detection"]);
    // The refused scan is the one resource the page failed to load.
    problems.splice(problems.indexOf("console error: Failed to load resource: the server responded with a status of 400 (Bad Request)"), 1);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
