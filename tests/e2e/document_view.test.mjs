// A document job in headless Chromium against the real back end: it opens in its Markdown preview
// with the redactions marked, switches to the editor of its source and back, and both views pass
// axe in the light and the dark theme.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { checkPrerequisites, startBrowser, startDevServer, stopAll, watchedPage } from "./lib/harness.mjs";
import { jobId, runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = jobId("d0c50000", 1);
const TEXT = "## Scope\n\nThis policy applies to **Jan Jansen** and every contractor.\n\n| Team | Lead |\n|---|---|\n| Audio | Mara Vos |";

describe("a document job's view", () => {
  let server;
  let browser;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    server = await startDevServer();
    const at = (word) => [TEXT.indexOf(word), TEXT.indexOf(word) + word.length];
    runSql(server.dataDir, [
      [
        "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, source_format) VALUES (?, 'Policy', '/docs/policy.md', 'en', 0, 0, 'n/a', 'done', 1000, 1000, 'document', 'text/markdown')",
        [JOB],
      ],
      [
        "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, 0, 0, 0, 'SPEAKER_00', ?, '[]', 0, 0, 'mixed')",
        [JOB, TEXT],
      ],
      [
        "INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, user_confirmed, covered_text) SELECT ?, id, ?, ?, 0, 0, 'person', 1, 'Jan Jansen' FROM segments WHERE job_id = ?",
        [JOB, ...at("Jan Jansen"), JOB],
      ],
      [
        "INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, user_confirmed, covered_text) SELECT ?, id, ?, ?, 0, 0, 'person', 0, 'Mara Vos' FROM segments WHERE job_id = ?",
        [JOB, ...at("Mara Vos"), JOB],
      ],
    ]);
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server }), TIMEOUT);

  test("opens in the preview with its redactions marked, and edits its source", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").filter({ hasText: "Policy" }).getByRole("button", { name: "Policy" }).click();
    const preview = page.getByTestId("document-preview");
    await preview.getByRole("heading", { name: "Scope", level: 2 }).waitFor();
    assert.equal(await preview.locator("strong .transcript-redacted-confirmed").textContent(), "Jan Jansen");
    assert.equal(await preview.locator("td .transcript-redacted-suggested").textContent(), "Mara Vos");
    await inBothThemes(page, "document-preview");

    await page.getByRole("button", { name: "Edit source" }).click();
    await page.getByTestId("transcript-body").getByText("This policy applies to **Jan Jansen**", { exact: false }).waitFor();
    await inBothThemes(page, "document-source");
    await page.getByRole("button", { name: "Preview" }).click();
    await preview.waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
