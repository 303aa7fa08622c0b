// The main window's views in headless Chromium against the real back end: a short spoken recording
// is handed over as the system would hand over a file, imported through the import dialog, and
// transcribed by the real queue with whisper base.en. Every view is checked with axe in the light
// and the dark theme and photographed into build/screenshots/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, symlinkSync } from "node:fs";
import { homedir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";

const SENTENCE = "Ask not what your country can do for you.";
// One real transcription on a debug build of a shared machine can take minutes.
const TIMEOUT = { timeout: 900_000 };

function depsDir() {
  if (process.env.TALVORA_DEPS_DIR) return process.env.TALVORA_DEPS_DIR;
  const cache = path.join(homedir(), ".cache/talvora-deps");
  const found = existsSync(cache) ? readdirSync(cache).map((d) => path.join(cache, d)) : [];
  const dir = found.find((d) => existsSync(path.join(d, "models/ggml-base.en.bin")));
  if (!dir) throw new Error("no dependency cache with ggml-base.en.bin (run scripts/setup.sh)");
  return dir;
}

// The only speech model installed is "whisper-small", whose file holds the real base.en weights, so
// the model choice of every job lands on it.
function modelsFolder(dir) {
  const models = path.join(dir, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  return models;
}

describe("main window views on the dev server", () => {
  let server;
  let browser;
  let work;
  let wav;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("views");
    wav = path.join(work, "fellow citizens.wav");
    execFileSync("espeak-ng", ["-w", wav, SENTENCE]);
    server = await startDevServer({
      env: {
        TALVORA_MODELS_DIR: modelsFolder(work),
        LSAN_OPTIONS: lsanOptions(work),
      },
    });
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("a recording handed over by the system goes through the import dialog, the job status and the transcript", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-count").filter({ hasText: "Drop files here to add them." }).waitFor();
    await inBothThemes(page, "library-empty");

    // The system opens the file with the application: the page takes it and asks how to transcribe it.
    assert.equal((await server.openLink(`file://${encodeURI(wav)}`)).status, 200);
    const dialog = page.getByRole("dialog", { name: "Transcribe files" });
    await dialog.waitFor();
    assert.equal(await dialog.getByLabel("Rename fellow citizens").inputValue(), "fellow citizens");
    await inBothThemes(page, "import-dialog");
    // Keyboard only: the name field, then the speaker labelling box, then the submit button.
    await dialog.getByLabel("Rename fellow citizens").fill("Inaugural");
    await dialog.getByLabel("Label speakers").press("Space");
    assert.equal(await dialog.getByLabel("Label speakers").isChecked(), false);
    const enqueued = page.waitForResponse((r) => r.url().endsWith("/invoke/enqueue_job"));
    await dialog.getByRole("button", { name: "Add 1 job" }).press("Enter");
    const res = await enqueued;
    assert.equal(res.status(), 200, await res.text());
    await dialog.waitFor({ state: "detached" });

    const row = page.getByTestId("job-row").filter({ hasText: "Inaugural" });
    await row.waitFor();
    const jobId = await row.getAttribute("data-job-id");

    // The job opened while it is not done shows its state; once the list reports it done, the view
    // turns into the transcript by itself.
    assert.equal((await server.openLink(`morvane://job/${jobId}?t=0`)).status, 200);
    const status = page.locator("section.job-status");
    await status.waitFor();
    await page.getByTestId("detail-lines").waitFor();
    await inBothThemes(page, "job-status");

    const transcript = page.locator("section.transcript");
    await transcript.waitFor({ timeout: 720_000 });
    const body = page.getByTestId("transcript-body");
    await body.waitFor();
    const text = (await body.innerText()).toLowerCase();
    for (const word of ["country", "you"]) assert.ok(text.includes(word), `transcript lacks "${word}": ${text}`);

    // A click on a word asks for playback there and marks the word.
    const word = body.locator(".word", { hasText: /country/i }).first();
    await word.click();
    await body.locator(".word.current", { hasText: /country/i }).waitFor();

    // The speaker is renamed from its chip, by keyboard, and the back end keeps the name.
    await body.locator(".speaker-chip").first().click();
    const rename = page.getByLabel("Rename speaker 1");
    await rename.fill("Narrator");
    await rename.press("Enter");
    await page.keyboard.press("Escape");
    await body.getByRole("button", { name: "Speaker: Narrator. Click to change." }).waitFor();

    // Control-H highlights the selected words; the highlight is stored and listed beside the text.
    await body.locator(".paragraph-text").first().evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    });
    await page.keyboard.press("Control+h");
    const panel = page.getByRole("complementary", { name: "Highlights" });
    await panel.waitFor();
    const stored = async () => (await server.invoke("get_job", { jobId })).body;
    const detail = await until(async () => {
      const d = await stored();
      return d.highlights.length > 0 ? d : null;
    }, "the highlight to be stored");
    assert.equal(detail.highlights.length, 1);
    assert.equal(detail.highlights[0].color, "#fef08a");
    assert.deepEqual(detail.speakers.map((sp) => sp.display_name), ["Narrator"]);
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await inBothThemes(page, "transcript");

    // Back in the library the job is listed as done.
    await page.getByRole("button", { name: "Library" }).click();
    await page.getByTestId("job-count").filter({ hasText: "1 session" }).waitFor();

    // A new folder from the sidebar; the job moves into it from its row menu, and the folder counts it.
    await page.getByRole("button", { name: "New folder" }).click();
    const folderName = page.getByLabel("Folder name");
    await folderName.fill("Clients");
    await folderName.press("Enter");
    const tree = page.getByRole("navigation", { name: "Folders" });
    const clients = tree.getByRole("button", { name: /^Clients/ });
    await clients.waitFor();
    await row.getByRole("button", { name: "Job actions" }).click();
    await page.getByRole("menuitem", { name: "Move to folder…" }).press("ArrowRight");
    await page.getByRole("menuitem", { name: "Clients" }).click();
    await tree.getByRole("button", { name: /^Clients\s*1$/ }).waitFor();
    await tree.getByRole("button", { name: /^Unfiled\s*0$/ }).waitFor();
    await clients.click();
    await page.getByRole("heading", { name: "Clients" }).waitFor();
    await page.getByTestId("job-count").filter({ hasText: "1 session" }).waitFor();
    await inBothThemes(page, "library");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
