// Personal-data marks in the transcript, in headless Chromium against the real back end: a name is
// coded through the back end's command, its mentions are marked in the editor (exact, inflected,
// lower case), a mention's popover codes one occurrence and is opened again from the keyboard, and
// a selected word is coded as an organisation from the selection toolbar, which a key shows and
// Alt+F10 reaches. The transcript with its marks, the popover and the toolbar are checked with axe
// in the light and the dark theme and photographed into build/screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, startBrowser, startDevServer, watchedPage } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { place } from "./lib/editor.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "8a7f2c1e-4b3d-4e5f-9a6b-7c8d9e0f1a2b";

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

// A finished job with two timed paragraphs, written straight into the library with bound parameters.
function seedJob(library) {
  const rows = [
    [0, 0, 4, "Jansen met Jansens at Acme today."],
    [1, 4, 8, "Later jansen called the Acme office."],
  ];
  const statements = [
    [
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, duration_seconds) VALUES (?, 'Privacy session', '/nonexistent/privacy.wav', 'en', 0, 2, 'whisper-small', 'done', 1, 1, 8)",
      [JOB],
    ],
    ["INSERT INTO speakers (job_id, speaker_key, display_name) VALUES (?, 'SPEAKER_00', 'Speaker 1')", [JOB]],
    ...rows.map(([pos, start, end, text]) => {
      const words = text.split(" ").map((w, k) => ({ word: k === 0 ? w : ` ${w}`, start: start + k * 0.5, end: start + k * 0.5 + 0.4, confidence: 0.9 }));
      return [
        "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json) VALUES (?, ?, ?, ?, 'SPEAKER_00', ?, ?)",
        [JOB, pos, start, end, text, JSON.stringify(words)],
      ];
    }),
  ];
  const script = [
    "import json, sqlite3, sys",
    "c = sqlite3.connect(sys.argv[1], timeout=10)",
    "for sql, params in json.load(sys.stdin):",
    "    c.execute(sql, params)",
    "c.commit()",
  ].join("\n");
  execFileSync("/usr/bin/python3", ["-c", script, library], { input: JSON.stringify(statements) });
}

describe("personal-data marks on the dev server", () => {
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

  after(async () => {
    await browser?.close();
    if (server) {
      const code = await server.stop();
      assert.equal(code, 0, `the dev server did not stop cleanly:\n${server.log()}`);
    }
  }, TIMEOUT);

  test("a coded name is marked, decided on from its popover, and a selection coded from the toolbar", TIMEOUT, async () => {
    const added = await server.invoke("add_pii_entity", { request: { job_id: JOB, category: "PERSON", text: "Jansen" } });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const state = async () => (await server.invoke("get_pii_state", { request: { job_id: JOB } })).body;
    const until = async (what, ok) => {
      for (let i = 0; i < 100; i++) {
        const s = await state();
        if (ok(s)) return s;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.fail(`${what}: ${JSON.stringify(await state())}`);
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
    await body.locator(".pii-review").filter({ hasText: "jansen" }).waitFor();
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
