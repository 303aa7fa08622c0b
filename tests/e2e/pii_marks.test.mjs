// Personal-data marks in the transcript, in headless Chromium against the real back end: a name is
// coded through the back end's command, its mentions are marked in the editor (exact, inflected,
// lower case), a mention's popover codes one occurrence and is opened again from the keyboard, and
// a selected word is coded as an organisation from the selection toolbar, which a key shows and
// Alt+F10 reaches. The transcript with its marks, the popover and the toolbar are checked with axe
// in the light and the dark theme and photographed into build/screenshots/.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, startBrowser, startDevServer, stopAll, until as untilState, watchedPage } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { place } from "./lib/editor.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "8a7f2c1e-4b3d-4e5f-9a6b-7c8d9e0f1a2b";

// A finished job with two timed paragraphs, written straight into the library.
function seedJob(dataDir) {
  insertTranscriptJob(dataDir, {
    id: JOB,
    name: "Privacy session",
    media: "/nonexistent/privacy.wav",
    duration: 8,
    speakers: ["Speaker 1", "Speaker 2"],
    paragraphs: [
      [0, "SPEAKER_00", "Jansen met Jansens at Acme today."],
      [4, "SPEAKER_00", "Later jansen called the Acme office."],
    ],
    wordStep: 0.5,
    wordLength: 0.4,
    segmentLength: 4,
  });
}

describe("personal-data marks on the dev server", () => {
  let server;
  let browser;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    server = await startDevServer();
    assert.ok(existsSync(path.join(server.dataDir, "library.sqlite3")), "the dev server made no library file");
    seedJob(server.dataDir);
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server }), TIMEOUT);

  test("a coded name is marked, decided on from its popover, and a selection coded from the toolbar", TIMEOUT, async () => {
    const added = await server.invoke("add_pii_entity", { request: { job_id: JOB, category: "PERSON", text: "Jansen" } });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const state = async () => (await server.invoke("get_pii_state", { request: { job_id: JOB } })).body;
    const until = async (what, ok) => {
      try {
        return await untilState(async () => {
          const s = await state();
          return ok(s) ? s : null;
        }, what);
      } catch {
        assert.fail(`${what}: ${JSON.stringify(await state())}`);
      }
    };

    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").filter({ hasText: "Privacy session" }).waitFor();
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const body = page.getByTestId("transcript-body");
    await body.locator(".pii-coded").first().waitFor();
    const texts = async (kind) => body.locator(`.pii-${kind}`).allInnerTexts();
    // "Jansen" exactly; "Jansens" inflected and "jansen" in lower case wait for a decision.
    assert.deepEqual(await texts("coded"), ["Jansen"]);
    assert.deepEqual(await texts("review"), ["Jansen", "jansen"]);
    await inBothThemes(page, "pii-marks");

    // The inflected mention coded from its popover.
    await body.locator(".pii-review").first().click();
    const popover = page.getByRole("dialog", { name: "Personal data" });
    await popover.getByText("“Jansen” was held back for you to decide.").waitFor();
    await inBothThemes(page, "pii-popover");
    await popover.getByRole("button", { name: "Code it here" }).click();
    await popover.waitFor({ state: "detached" });
    const decided = await until("the decision is stored", (s) => s.overrides.length === 1);
    assert.deepEqual(
      decided.overrides.map((o) => [o.entity_id, o.surface_norm, o.ordinal, o.decision]),
      [[decided.entities[0].id, "jansen", 1, "include"]],
    );
    // The marks follow once the page has the decision.
    await untilState(async () => JSON.stringify(await texts("review")) === JSON.stringify(["jansen"]), "only the other mention left to decide");
    assert.deepEqual(await texts("coded"), ["Jansen", "Jansen"]);

    // From the keyboard: the caret in a mark and Alt+Enter open its popover; Escape closes it.
    const ids = (await server.invoke("get_job", { jobId: JOB })).body.segments.map((s) => s.id);
    await place(page, ids[1], 8);
    await page.keyboard.press("Alt+Enter");
    await popover.getByText("“jansen” was held back for you to decide.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Code it here");
    await page.keyboard.press("Escape");
    await popover.waitFor({ state: "detached" });

    // "Acme" selected; a key shows the toolbar, and the keyboard codes it as an organisation.
    await place(page, ids[0], 22, 4);
    await page.keyboard.press("Shift");
    const toolbar = page.getByRole("toolbar", { name: "Highlight selection" });
    await toolbar.waitFor();
    await inBothThemes(page, "pii-toolbar");
    // Alt+F10 reaches the toolbar; End and the arrows move along it.
    await page.keyboard.press("Alt+F10");
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
    assert.equal(await focused(), "Highlight Yellow");
    await page.keyboard.press("End");
    assert.equal(await focused(), "Place");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await focused(), "Org");
    await page.keyboard.press("Enter");
    const coded = await until("the organisation is stored", (s) => s.entities.some((e) => e.category === "ORG"));
    assert.deepEqual(
      coded.entities.filter((e) => e.category === "ORG").map((e) => [e.canonical, e.status]),
      [["Acme", "coded"]],
    );
    await body.locator(".pii-coded").filter({ hasText: "Acme" }).nth(1).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
