// The bundle dialogs and the media relink dialog in headless Chromium against the real back end:
// two projects exported from the library's bulk bar into one bundle (with and without their source
// files in the preview), a large export cancelled with no file left behind, the bundle picked with
// "Import files" and imported into the same library under "Keep both", and a moved recording
// linked again and played. The system's pickers are answered by the test; axe checks and
// screenshots of each dialog in both themes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, renameSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, sineWav, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const IDS = ["7a0e0000-0000-4000-8000-000000000001", "7a0e0000-0000-4000-8000-000000000002"];
const BIG = "7a0e0000-0000-4000-8000-000000000003";

describe("bundle and relink dialogs on the dev server", () => {
  let server;
  let browser;
  let work;
  let media;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("transfer-dialogs");
    server = await startDevServer();
    media = sineWav(work, 4);
    IDS.forEach((id, i) =>
      insertTranscriptJob(server.dataDir, {
        id,
        name: `Field talk ${i + 1}`,
        media,
        duration: 4,
        speakers: ["Anna", "Bram"],
        paragraphs: [
          [0, "SPEAKER_00", "The harbour opens at six"],
          [2, "SPEAKER_01", "We bring the nets"],
        ],
      }),
    );
    // A project whose source file is large enough for its export to be stopped on the way.
    const big = path.join(work, "long.wav");
    execFileSync("truncate", ["-s", "3G", big]);
    insertTranscriptJob(server.dataDir, {
      id: BIG,
      name: "Long archive",
      media: big,
      duration: 4,
      speakers: ["Anna", "Bram"],
      paragraphs: [[0, "SPEAKER_00", "An old recording"]],
    });
    runSql(server.dataDir, [["UPDATE jobs SET created_at = 500 WHERE id = ?", [BIG]]]);
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("export, cancel, import and relink", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    // The pickers answer with what the test chose last.
    let saveAnswer = null;
    let openAnswer = null;
    const asked = [];
    await page.route("**/invoke/plugin%3Adialog%7Csave", (route) => {
      asked.push(JSON.parse(route.request().postData()).options);
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(saveAnswer) });
    });
    await page.route("**/invoke/plugin%3Adialog%7Copen", (route) => {
      asked.push(JSON.parse(route.request().postData()).options);
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(openAnswer) });
    });
    await page.route("**/invoke/plugin%3Aopener%7Creveal_item_in_dir", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: "null" }),
    );
    const refused = [];
    page.on("response", (r) => {
      if (r.status() === 400) refused.push(new URL(r.url()).pathname);
    });
    await page.goto(`${server.base}?token=${server.token}`);
    const rows = page.getByTestId("job-row");
    await rows.filter({ hasText: "Field talk 2" }).waitFor();

    // Both talks from the bulk bar, by keyboard.
    for (const n of [1, 2]) await page.getByLabel(`Select Field talk ${n}`).check();
    await page.getByRole("button", { name: "Export all…" }).press("Enter");
    await page.getByRole("menuitem", { name: "Morvane bundle (.talvora)…" }).press("Enter");
    const exporting = page.getByRole("dialog", { name: "Export Morvane bundle" });
    const mediaLine = exporting.getByTestId("bundle-media-line");
    await mediaLine.filter({ hasText: /^2 source file\(s\) · about \d/ }).waitFor();
    await inBothThemes(page, "bundle-export-dialog", '[role="dialog"]');
    await exporting.getByLabel(/Include source files/).press("Space");
    await mediaLine.filter({ hasText: "Transcripts only, a few MB." }).waitFor();
    await exporting.getByLabel(/Include source files/).press("Space");
    await mediaLine.filter({ hasText: /^2 source file\(s\)/ }).waitFor();
    saveAnswer = path.join(work, "harbour.talvora");
    await exporting.getByRole("button", { name: "Choose location…" }).press("Enter");
    await exporting.getByText("Wrote 1 bundle(s) · ", { exact: false }).waitFor();
    assert.deepEqual(asked.at(-1), {
      title: "Save Morvane bundle",
      defaultPath: "Talvora projects (2).talvora",
      filters: [{ name: "Talvora bundle", extensions: ["talvora", "morvane"] }],
    });
    assert.ok(statSync(saveAnswer).size > 0);
    await inBothThemes(page, "bundle-export-done", '[role="dialog"]');
    await exporting.getByRole("button", { name: "Done" }).press("Enter");
    await exporting.waitFor({ state: "detached" });

    // The large project from its row menu: stopped while it writes, and nothing is left.
    await page.getByRole("button", { name: "Clear selection" }).click();
    const bigRow = rows.filter({ hasText: "Long archive" });
    await bigRow.getByRole("button", { name: "Job actions" }).press("Enter");
    await page.getByRole("menuitem", { name: "Export…" }).press("ArrowRight");
    await page.getByRole("menuitem", { name: "Morvane bundle (.talvora)…" }).press("Enter");
    await mediaLine.filter({ hasText: /^1 source file\(s\) · about 3\.2 GB/ }).waitFor();
    const cancelDir = path.join(work, "cancelled");
    mkdirSync(cancelDir);
    saveAnswer = path.join(cancelDir, "Long archive.talvora");
    await exporting.getByRole("button", { name: "Choose location…" }).press("Enter");
    await exporting.getByRole("progressbar", { name: "Writing bundle…" }).waitFor();
    await exporting.getByRole("button", { name: "Exporting…" }).waitFor();
    await exporting.getByRole("button", { name: "Cancel" }).press("Enter");
    await exporting.getByRole("alert").filter({ hasText: "Export cancelled — no file was written." }).waitFor();
    assert.deepEqual(readdirSync(cancelDir), []);
    await exporting.getByRole("button", { name: "Cancel" }).press("Enter");
    await exporting.waitFor({ state: "detached" });

    // The bundle picked with "Import files": both projects are here already; kept both.
    openAnswer = [path.join(work, "harbour.talvora")];
    await page.getByRole("button", { name: "Import files" }).click();
    const importing = page.getByRole("dialog", { name: "Import Morvane bundle" });
    await importing.getByText("harbour.talvora · 2 project(s) · ", { exact: false }).waitFor();
    await importing.getByText("2 project(s) already in this library").waitFor();
    await importing.getByText("Already here as “Field talk 1”").waitFor();
    await inBothThemes(page, "bundle-import-dialog", '[role="dialog"]');
    await importing.getByRole("radio", { name: "Keep both" }).check();
    await importing.getByRole("button", { name: "Import 2 project(s)" }).press("Enter");
    await importing.getByText("2 imported", { exact: true }).waitFor();
    await inBothThemes(page, "bundle-import-done", '[role="dialog"]');
    await importing.getByRole("button", { name: "Done" }).press("Enter");
    // The library reloaded: two copies beside the originals.
    await until(async () => (await rows.filter({ hasText: "Field talk" }).count()) === 4, "the imported copies in the library");

    // The recording of the first talk moves away; the transcript offers to find it again.
    const moved = path.join(work, "moved");
    mkdirSync(moved);
    const [[original]] = runSql(server.dataDir, [["SELECT original_path FROM jobs WHERE id = ?", [IDS[0]]]]);
    const elsewhere = path.join(moved, "talk.wav");
    renameSync(original, elsewhere);
    assert.equal((await server.openLink(`morvane://job/${IDS[0]}?t=0`)).status, 200);
    await page.getByText("Media file missing. The transcript is fine.").waitFor();
    await page.getByRole("button", { name: "Locate media file…" }).press("Enter");
    const relink = page.getByRole("dialog", { name: "Locate media file" });
    await relink.getByText("The source file was moved or deleted.").waitFor();
    openAnswer = elsewhere;
    await relink.getByRole("button", { name: "Choose file…" }).press("Enter");
    await relink.getByTestId("relink-file").filter({ hasText: "talk.wav" }).waitFor();
    await inBothThemes(page, "relink-dialog", '[role="dialog"]');
    assert.equal(asked.at(-1).title, "Locate the source file for “Field talk 1”");
    await relink.getByRole("button", { name: "Link file" }).press("Enter");
    await relink.waitFor({ state: "detached" });
    const [[linked]] = runSql(server.dataDir, [["SELECT local_copy_path FROM jobs WHERE id = ?", [IDS[0]]]]);
    assert.ok(linked.startsWith(server.dataDir), `the copy lives in the library: ${linked}`);
    assert.ok(existsSync(linked));

    // The player plays the linked recording.
    const bar = page.getByRole("group", { name: "Player" });
    await bar.getByRole("button", { name: "Play", exact: true }).click();
    await bar.getByRole("button", { name: "Pause", exact: true }).waitFor();
    await page.waitForFunction(() => !document.querySelector("[data-testid=player-time]").textContent.startsWith("0:00 "));
    // The cancelled export is the one refusal (Chromium logs it without naming the address).
    assert.deepEqual(refused, ["/invoke/export_ostrel_bundle"]);
    const loadErrors = problems.filter((p) => p.includes("the server responded with a status of 400"));
    assert.equal(loadErrors.length, refused.length);
    assert.deepEqual(problems.filter((p) => !loadErrors.includes(p)), []);
    await page.close();
  });
});
