// Whisper files placed by hand, in headless Chromium against the dev server: the real base.en
// weights under their own name and under Whisper Small's. Settings › Transcription shows the file
// under Small's name as base.en, at the size it has, and names the file under its own name among the
// whisper files not used, with why; the view passes axe in both themes and is reached by keyboard.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, statSync, symlinkSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, watchedPage, workFolder } from "./lib/harness.mjs";
import { depsDir } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };

describe("whisper files placed by hand", { skip: depsDir() ? false : "no dependency cache with ggml-base.en.bin" }, () => {
  let server;
  let browser;
  let work;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("hand-placed");
    const models = path.join(work, "models");
    mkdirSync(models);
    const baseEn = path.join(depsDir(), "models", "ggml-base.en.bin");
    symlinkSync(baseEn, path.join(models, "ggml-base.en.bin"));
    symlinkSync(baseEn, path.join(models, "ggml-small-q5_1.bin"));
    server = await startDevServer({ env: { TALVORA_MODELS_DIR: models, HOME: work, LSAN_OPTIONS: lsanOptions(work) } });
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("Settings › Transcription names each file as what it is and says which are not used", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    const settings = page.getByRole("button", { name: "Settings" });
    await settings.focus();
    await page.keyboard.press("Enter");
    const categories = page.getByRole("navigation", { name: "Settings categories" });
    await categories.getByRole("button", { name: "Transcription" }).focus();
    await page.keyboard.press("Enter");

    // The file under Small's name loads and is used, named as the model it is.
    await page.getByText("Whisper base.en (English only) — in place of Whisper Small (multilingual)").waitFor();
    const row = page.getByTestId("model-files").locator('li[data-model="whisper-small"]');
    assert.equal(await row.locator("strong").textContent(), "Whisper base.en (English only)");
    const mb = (statSync(path.join(depsDir(), "models", "ggml-base.en.bin")).size / 1024 / 1024).toFixed(1);
    assert.ok((await row.textContent()).includes(`Ready · ${mb} MB`), await row.textContent());

    // The one under its own name is named, with why, and how it would be used.
    const unused = page.getByTestId("unused-whisper-files");
    await unused.waitFor();
    const items = await unused.locator("li").allTextContents();
    assert.equal(items.length, 1, items.join("\n"));
    assert.ok(items[0].startsWith("ggml-base.en.binWhisper base.en (English only)Only "), items[0]);
    assert.ok(items[0].includes("Named ggml-medium-q5_0.bin or ggml-small-q5_1.bin, it would be used."), items[0]);

    await unused.scrollIntoViewIfNeeded();
    await inBothThemes(page, "settings-hand-placed-models");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
