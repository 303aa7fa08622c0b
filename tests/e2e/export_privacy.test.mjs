// The export options dialog of a transcript with coded personal data, in headless Chromium against
// the real back end: before a coded or blocked export it says how many mentions still wait for a
// decision (here a lower-case form of the coded name), and its button opens them in the Privacy
// panel. The dialog is checked with axe in the light and the dark theme and photographed into
// build/screenshots/.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, sineWav, startBrowser, startDevServer, stopAll, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "3c9e7b1a-52d4-4f8e-a6b0-9d1c2e3f4a70";

describe("undecided mentions in the export dialog on the dev server", () => {
  let server;
  let browser;
  let work;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("export-privacy");
    sineWav(work, 10);
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    insertTranscriptJob(server.dataDir, {
      id: JOB,
      name: "Interview Anna Berg.wav",
      media: path.join(work, "talk.wav"),
      duration: 10,
      speakers: ["Speaker 1", "Speaker 2"],
      paragraphs: [
        [0, "SPEAKER_00", "Good morning, this is Anna Berg speaking."],
        [4, "SPEAKER_01", "Thanks, anna berg, for the call."],
      ],
    });
    const r = await server.invoke("add_pii_entity", { request: { job_id: JOB, category: "PERSON", text: "Anna Berg" } });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("the dialog counts the mention that waits and opens it in the Privacy panel", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    await page.getByTestId("transcript-body").waitFor();
    const panel = page.getByRole("complementary", { name: "Privacy" });
    // Leave the panel closed, so that the dialog's button has to open it.
    await panel.getByRole("region", { name: "Needs your decision" }).waitFor();
    await panel.getByRole("button", { name: "Hide the Privacy panel" }).click();
    await panel.waitFor({ state: "detached" });

    await page.getByRole("button", { name: "Export", exact: true }).press("Enter");
    await page.getByRole("menuitem", { name: "Export options…" }).press("Enter");
    const dialog = page.getByRole("dialog", { name: "Export options" });
    await dialog.waitFor();
    await dialog.getByLabel("Codes (P1, ORG2)").check();
    const waiting = dialog.getByTestId("export-pii-waiting");
    await waiting.getByText("1 mention waits for your decision and will be exported as written.").waitFor();
    await inBothThemes(page, "export-pii-waiting", ".dialog");
    await dialog.getByLabel("Blocked out (██)").check();
    await waiting.waitFor();
    await dialog.getByLabel("Original text").check();
    await waiting.waitFor({ state: "detached" });
    await dialog.getByLabel("Codes (P1, ORG2)").check();

    await dialog.getByRole("button", { name: "Review it" }).click();
    await dialog.waitFor({ state: "detached" });
    const decide = panel.getByRole("region", { name: "Needs your decision" });
    await decide.waitFor();
    await decide.getByText("written lowercase here").waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('section[aria-label="Needs your decision"]') !== null);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
