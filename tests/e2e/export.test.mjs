// Exporting from the menus in headless Chromium against the real back end: SubRip from a library
// row's menu, Word from the transcript view's header and JSON for a selection from the bulk bar,
// by keyboard, judged by ffprobe, python3-docx and Python's json; the export options dialog checked
// with axe in both themes and photographed, and its time offset seen in the written subtitles; the
// name the save dialog suggests for one job's redacted copy; a second export into the same folder
// gets a name of its own, which the notice gives. The system's folder picker and save
// dialog are answered by the test; everything else is the real dev server.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, startBrowser, startDevServer, stopAll, until, watchedPage } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { jobId, runSql, seedJobs, seedRedactions } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };

// The one file written into `dir`, once it is there.
async function writtenFile(dir, ext) {
  return until(() => {
    const found = readdirSync(dir).filter((f) => f.endsWith(`.${ext}`));
    assert.ok(found.length <= 1, `more than one .${ext} in ${dir}: ${found}`);
    return found.length === 1 ? path.join(dir, found[0]) : null;
  }, `a .${ext} file in ${dir}`);
}

const ffprobe = (file, entries) =>
  execFileSync("ffprobe", ["-v", "error", "-select_streams", "s:0", ...entries, "-of", "csv=p=0", file], { encoding: "utf8" }).trim();

describe("export from the menus on the dev server", () => {
  let server;
  let browser;
  let work;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-export-"));
    server = await startDevServer();
    seedJobs(server.dataDir, { prefix: "e4a00000", name: "Board meeting", count: 2, segments: 3 });
    // Older than the meetings, so the rows above stay where they are.
    seedJobs(server.dataDir, { prefix: "d0c00000", name: "Contract", count: 1, segments: 2, sourceKind: "document", createdBase: 1600000000000 });
    seedRedactions(server.dataDir, "d0c00000");
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("SubRip from the row menu, Word from the header, and the options dialog's offset", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    // The folder picker answers with the folder the test chose last; reveals are recorded.
    let folder = null;
    const revealed = [];
    await page.route("**/invoke/plugin%3Adialog%7Copen", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(folder) }),
    );
    await page.route("**/invoke/plugin%3Aopener%7Creveal_item_in_dir", (route) => {
      revealed.push(JSON.parse(route.request().postData()).paths);
      return route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    });
    const pick = (name) => {
      folder = path.join(work, name);
      mkdirSync(folder);
      return folder;
    };

    // The personal-data registry and the redacted export may not be in this back end: their
    // refusals are the only failed calls allowed (Chromium logs each as a console error without
    // naming the address).
    const refused = [];
    page.on("response", (r) => {
      if (r.status() === 400) refused.push(new URL(r.url()).pathname);
    });
    await page.goto(`${server.base}?token=${server.token}`);
    const row = page.getByTestId("job-row").filter({ hasText: "Board meeting 00001" });
    await row.waitFor();

    // Row menu, by keyboard: open, into the "Export…" submenu, choose SubRip.
    const srtDir = pick("srt");
    await row.getByRole("button", { name: "Job actions" }).press("Enter");
    await page.getByRole("menuitem", { name: "Export…" }).press("ArrowRight");
    await page.getByRole("menuitem", { name: "SubRip (.srt)" }).press("Enter");
    const srt = await writtenFile(srtDir, "srt");
    assert.equal(ffprobe(srt, ["-count_packets", "-show_entries", "stream=codec_name,nb_read_packets"]), "subrip,3");
    await until(() => revealed.length > 0, "the written file to be shown in its folder");
    assert.deepEqual(revealed, [srt]);
    const toast = page.locator(".toast[role=status] .toast-text");
    assert.equal(await toast.textContent(), `Saved to ${srt}`);

    // The same export into the same folder keeps the first file and says where the second went.
    await row.getByRole("button", { name: "Job actions" }).press("Enter");
    await page.getByRole("menuitem", { name: "Export…" }).press("ArrowRight");
    await page.getByRole("menuitem", { name: "SubRip (.srt)" }).press("Enter");
    await until(() => revealed.length > 1, "the second file to be shown in its folder");
    const second = revealed[1];
    assert.equal(second, srt.replace(/\.srt$/, " (2).srt"));
    assert.deepEqual(readdirSync(srtDir).sort(), [path.basename(srt), path.basename(second)].sort());
    await until(async () => (await toast.textContent()) === `Saved to ${second}`, "the notice naming the second file");
    await inBothThemes(page, "export-saved-notice");

    // The transcript view's header: Word, by keyboard.
    await row.getByRole("button", { name: "Board meeting 00001" }).click();
    await page.getByTestId("transcript-body").waitFor();
    const docxDir = pick("docx");
    await page.getByRole("button", { name: "Export", exact: true }).press("Enter");
    await page.getByRole("menuitem", { name: "Word (.docx)" }).press("Enter");
    const docx = await writtenFile(docxDir, "docx");
    const paragraphs = JSON.parse(
      execFileSync("/usr/bin/python3", ["-c", "import docx, json, sys; print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))", docx], {
        encoding: "utf8",
      }),
    );
    const text = paragraphs.join("\n");
    for (const want of ["Anna", "Bram", "Line 1 of the seeded transcript", "Line 3 of the seeded transcript"]) {
      assert.ok(text.includes(want), `the Word file lacks "${want}":\n${text}`);
    }

    // The options dialog: checked and photographed, then SubRip with a ten-second offset.
    await page.getByRole("button", { name: "Export", exact: true }).press("Enter");
    await page.getByRole("menuitem", { name: "Export options…" }).press("Enter");
    const dialog = page.getByRole("dialog", { name: "Export options" });
    await dialog.waitFor();
    await inBothThemes(page, "export-options-dialog");
    await dialog.getByLabel("Format").selectOption("srt");
    await dialog.getByLabel("Time offset").fill("0:0:10");
    await dialog.getByText("Enter a timecode like 00:00:02.500 or -00:00:01.000").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Export", exact: true }).isDisabled(), true);
    await dialog.getByLabel("Time offset").fill("00:00:10");
    const offsetDir = pick("offset");
    await dialog.getByLabel("Time offset").press("Enter");
    await dialog.waitFor({ state: "detached" });
    const shifted = await writtenFile(offsetDir, "srt");
    const starts = ffprobe(shifted, ["-show_entries", "packet=pts_time"]).split("\n").map(Number);
    assert.deepEqual(starts, [10, 14, 18]);
    // The options are remembered for the next export.
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("talvora.exportOptions")).offsetSeconds), 10);

    // The qualitative-analysis dialog is offered here and checked too.
    await page.getByRole("button", { name: "Export", exact: true }).press("Enter");
    await page.getByRole("menuitem", { name: "Qualitative analysis (MaxQDA / NVivo / ATLAS.ti)…" }).press("Enter");
    await page.getByRole("dialog", { name: "Qualitative analysis export" }).waitFor();
    await inBothThemes(page, "export-qualitative-dialog");
    await page.keyboard.press("Escape");

    // Back in the library: the two meetings selected, JSON for both into one folder.
    await page.getByRole("button", { name: "Library" }).click();
    for (const n of ["00001", "00002"]) await page.getByLabel(`Select Board meeting ${n}`).check();
    const jsonDir = pick("json");
    await page.getByRole("button", { name: "Export all…" }).press("Enter");
    await page.getByRole("menuitem", { name: "JSON (.json)" }).press("Enter");
    const files = await until(() => {
      const found = readdirSync(jsonDir).filter((f) => f.endsWith(".json"));
      return found.length >= 2 ? found : null;
    }, "two JSON files");
    assert.equal(files.length, 2, `JSON files: ${files}`);
    for (const f of files) {
      const lines = execFileSync("/usr/bin/python3", ["-c", "import json, sys; d = json.load(open(sys.argv[1])); print(json.dumps(d)[:20000])", path.join(jsonDir, f)], { encoding: "utf8" });
      assert.ok(lines.includes("Line 2 of the seeded transcript"), `${f}: ${lines.slice(0, 400)}`);
    }

    // With the redacted document in the selection, its copies are offered; the dialog is checked
    // in both themes. (Its defaults come from the redaction back end, which may refuse: counted below.)
    await page.getByLabel("Select Contract 00001").check();
    // The bulk button stays disabled until the JSON run above has answered, which may come after
    // its files are on disk; a key pressed on a disabled button opens nothing.
    await page.locator('button[data-tip="Export all selected"]:not([disabled])').waitFor();
    await page.getByRole("button", { name: "Export all…" }).press("Enter");
    await page.getByRole("menuitem", { name: "Redacted copies…" }).press("Enter");
    const redacted = page.getByRole("dialog", { name: "Export redacted copies" });
    await redacted.getByText("Skips 2 audio jobs: only documents and subtitles can be redacted.", { exact: false }).waitFor();
    assert.equal(await redacted.getByRole("button", { name: "Export 1 job" }).isDisabled(), true);
    // Only the dialog: the selected rows behind it are the library's own business.
    await inBothThemes(page, "export-redacted-copies-dialog", '[role="dialog"]');
    await page.keyboard.press("Escape");
    await redacted.waitFor({ state: "detached" });

    // One job's redacted copy from its header: the save dialog suggests the source's stem with the
    // confirmed word ("Line", also joined by an underscore and a hyphen) replaced as in the copy.
    // The dialog is cancelled, so nothing is written.
    runSql(server.dataDir, [["UPDATE jobs SET original_path = ?1 WHERE id = ?2", [path.join(work, "Line_Contract-Line.txt"), jobId("d0c00000", 1)]]]);
    const saves = [];
    await page.route("**/invoke/plugin%3Adialog%7Csave", (route) => {
      saves.push(JSON.parse(route.request().postData()).options);
      return route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    });
    await page.getByTestId("job-row").filter({ hasText: "Contract 00001" }).getByRole("button", { name: "Contract 00001" }).click();
    await page.getByRole("button", { name: "Export", exact: true }).press("Enter");
    await page.getByRole("menuitem", { name: "Redacted plain text (.txt)" }).press("Enter");
    await until(() => saves.length > 0, "the redacted copy's save dialog");
    assert.equal(saves[0].defaultPath, "\u2588\u2588\u2588\u2588_Contract-\u2588\u2588\u2588\u2588_redacted.txt");

    // Commands of back-end parts that may not be in this build yet.
    const unexpected = refused.filter((p) => p !== "/invoke/get_pii_state" && p !== "/invoke/get_redact_export_defaults");
    assert.deepEqual(unexpected, []);
    const loadErrors = problems.filter((p) => p.includes("Failed to load resource: the server responded with a status of 400"));
    assert.equal(loadErrors.length, refused.length);
    assert.deepEqual(problems.filter((p) => !loadErrors.includes(p)), []);
    await page.close();
  });
});
