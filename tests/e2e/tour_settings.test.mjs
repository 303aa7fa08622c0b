// The welcome tour and the settings screen in headless Chromium against the dev server on a fresh
// data folder. The tour reads the machine's hardware, offers the speech model its tier chooses,
// downloads it and the auxiliary models with progress from a stand-in model server (the digest rule
// applies), sets dictation's paste mode, does not come back after a reload, and "Re-run welcome
// tour" shows it with the finished steps done. Every general settings category applies its change
// at once and keeps it over a reload (in settings.json and through the get commands); the silence
// slider stays within 500–3000 ms; the browser-extension host writes and removes its manifest and
// launcher. Each tour step and each category is checked with axe and photographed in both themes.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { startModelFiles } from "./lib/model_files.mjs";

const TIMEOUT = { timeout: 600_000 };
const EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";

describe("welcome tour and settings on a fresh data folder", () => {
  let server;
  let browser;
  let work;
  let models;
  let home;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("tour");
    home = path.join(work, "home");
    mkdirSync(home);
    models = await startModelFiles(work);
    server = await startDevServer({
      env: {
        HOME: home,
        TALVORA_MODELS_DIR: path.join(work, "models"),
        TALVORA_MODEL_BASE_URL: models.base,
        TALVORA_MODEL_CA_FILE: models.caFile,
        LSAN_OPTIONS: lsanOptions(work),
      },
    });
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, models, server, work }), TIMEOUT);

  const settingsFile = () => JSON.parse(readFileSync(path.join(server.dataDir, "settings.json"), "utf8"));
  const ready = async () => new Set(((await server.invoke("list_models")).body ?? []).filter((r) => r.status.state === "ready").map((r) => r.spec.id));

  test("the tour sets the machine up once, and re-runs with its finished steps done", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context, { tour: true });
    await page.goto(`${server.base}?token=${server.token}`);
    const tour = page.getByTestId("onboarding");
    await tour.waitFor();
    const step = () => tour.getAttribute("data-step");
    const next = page.getByRole("button", { name: /^(Continue|Start transcribing)$/ });
    await inBothThemes(page, "tour-1-philosophy");

    // The hardware as the back end reads it from /proc and /sys.
    const hw = (await server.invoke("detect_hardware")).body.hardware;
    await next.click();
    await page.getByTestId("tour-tier").waitFor();
    assert.ok((await tour.textContent()).includes(`${Math.round(hw.total_mem_mib / 1024)} GB`));
    assert.ok((await tour.textContent()).includes(`${hw.n_cpus} logical`));
    await inBothThemes(page, "tour-2-hardware");

    // The speech model its tier chooses downloads by itself, with progress; Continue waits for it.
    await next.click();
    assert.equal(await step(), "asr-model");
    const catalog = (await server.invoke("list_models")).body;
    const gib = hw.total_mem_mib / 1024;
    const wanted = hw.total_mem_mib >= 7168 ? "parakeet-ultra" : gib < 8 ? "whisper-small" : "whisper-medium";
    const label = catalog.find((r) => r.spec.id === wanted).spec.label;
    await tour.getByText(label).waitFor();
    await tour.getByText(/^Downloading… \d+%$/).waitFor({ timeout: 60_000 });
    assert.equal(await next.isDisabled(), true);
    await page.keyboard.press("Escape");
    assert.equal(await step(), "asr-model", "Escape does not leave a step that must complete");
    await inBothThemes(page, "tour-3-speech-model");
    await tour.getByText("All set!").waitFor({ timeout: 120_000 });
    await until(async () => !(await next.isDisabled()), "Continue after the download");
    assert.ok((await ready()).has(wanted));

    // The auxiliary models, one after another.
    await next.click();
    assert.equal(await step(), "auxiliary-models");
    await tour.getByText(/^Downloading… \d+%$/).waitFor({ timeout: 60_000 });
    await inBothThemes(page, "tour-4-auxiliary-models");
    await until(async () => !(await next.isDisabled()), "Continue after the auxiliary downloads", { timeout: 300_000 });
    const have = await ready();
    for (const id of ["silero-vad", "nemotron-3-diarization-int8", "bge-m3-int8", "bge-m3-tokenizer"]) assert.ok(have.has(id), `${id} is ready`);
    assert.ok(models.requested.includes("bge-m3-int8.onnx.sha256"), "a file without a catalogue digest is checked against the published one");

    // The local language model is skipped; dictation pastes by itself.
    await next.click();
    await inBothThemes(page, "tour-5-ai-features");
    await page.getByRole("button", { name: "Skip for now" }).click();
    await next.click();
    await page.getByRole("radio", { name: /Auto-paste/ }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("talvora.dictationPasteMode")), "auto_paste");
    await inBothThemes(page, "tour-6-dictation");
    await next.click();
    await inBothThemes(page, "tour-7-all-set");
    await next.click();
    await tour.waitFor({ state: "detached" });
    assert.equal((await server.invoke("get_speech_models")).body.engine, wanted === "parakeet-ultra" ? "parakeet" : "whisper");

    // Not again after a reload.
    await page.reload();
    await page.getByTestId("job-count").waitFor();
    assert.equal(await tour.count(), 0);

    // Re-run from Help & About: the steps done before are still done.
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Help & About" }).click();
    await page.getByRole("button", { name: "Re-run welcome tour" }).click();
    await tour.waitFor();
    assert.equal(await step(), "philosophy");
    const dots = await tour.getByRole("list", { name: "Onboarding progress" }).locator("li").evaluateAll((els) => els.map((e) => e.dataset.status));
    assert.deepEqual(dots.slice(2, 5), ["done", "done", "done"]);
    await next.click();
    await next.click();
    assert.equal(await step(), "asr-model");
    assert.equal(await next.isDisabled(), false);
    // Back to a step that need not complete, where Escape closes the tour as skipped.
    await tour.getByRole("button", { name: "Back" }).click();
    await page.keyboard.press("Escape");
    await tour.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("every general category applies at once and keeps its change over a reload", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    // No call the settings make may fail.
    const failed = [];
    page.on("response", (r) => {
      if (r.status() >= 400) failed.push(decodeURIComponent(new URL(r.url()).pathname.split("/").pop()));
    });
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-count").waitFor();
    const openCategory = async (label) => {
      if ((await page.getByRole("navigation", { name: "Settings categories" }).count()) === 0) await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("navigation", { name: "Settings categories" }).getByRole("button", { name: label }).click();
      await page.getByRole("heading", { level: 2, name: label }).waitFor();
    };
    const reload = async () => {
      await page.reload();
      await page.getByTestId("job-count").waitFor();
    };

    // Transcription: the engine.
    await openCategory("Transcription");
    await page.getByRole("radio", { name: /^Whisper/ }).check();
    await until(async () => (await server.invoke("get_speech_models")).body.engine === "whisper", "the engine is stored");
    assert.equal(settingsFile().asr_engine, "whisper");
    await inBothThemes(page, "settings-transcription");

    // Dictation: the store's values, the slider's range by keyboard.
    await openCategory("Dictation");
    const slider = page.getByRole("slider", { name: "Silence threshold" });
    await slider.focus();
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => localStorage.getItem("talvora.dictationSilenceMs")), "3000");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => localStorage.getItem("talvora.dictationSilenceMs")), "3000");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.evaluate(() => localStorage.getItem("talvora.dictationSilenceMs")), "500");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.getByTestId("silence-value").textContent(), "0.6 s");
    await page.getByRole("radio", { name: /Clipboard/ }).check();
    await inBothThemes(page, "settings-dictation");
    await page.getByRole("radio", { name: "Push-to-talk" }).check();
    assert.equal(await slider.count(), 0, "the silence slider is for tap mode only");

    // Recording: detection, the format (this build records no screen video: the choice stays off
    // and says why), and the browser-extension host's files.
    await openCategory("Recording");
    // The switch follows the stored value once the save is done.
    await page.getByRole("switch", { name: "Auto-detect meetings" }).click();
    await until(async () => (await server.invoke("get_meeting_detection")).body === false, "detection is switched off");
    await until(async () => !(await page.getByRole("switch", { name: "Auto-detect meetings" }).isChecked()), "the switch shows it");
    assert.equal(await page.getByRole("radio", { name: /^Video/ }).isDisabled(), true);
    assert.equal(await page.getByRole("radio", { name: /^Audio only/ }).isChecked(), true);
    await page.getByText(/Meeting recordings will save as audio\./).waitFor();
    assert.equal(await page.getByText("Low disk space").count(), 0, "an unsupported host is not low on disk");
    const chrome = page.getByTestId("browser-chrome");
    await chrome.getByRole("textbox", { name: "Chrome extension ID" }).fill(`  ${EXTENSION_ID} `);
    await chrome.getByRole("button", { name: "Install" }).click();
    await chrome.getByText("Installed", { exact: true }).waitFor();
    const hostDir = path.join(home, ".config/google-chrome/NativeMessagingHosts");
    const manifests = () => (existsSync(hostDir) ? readdirSync(hostDir) : []);
    assert.equal(manifests().filter((n) => n.endsWith(".json")).length, 1);
    assert.equal(manifests().filter((n) => n.endsWith(".sh")).length, 1);
    const manifest = JSON.parse(readFileSync(path.join(hostDir, manifests().find((n) => n.endsWith(".json"))), "utf8"));
    assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${EXTENSION_ID}/`]);
    assert.ok(existsSync(manifest.path), "the manifest names the launcher");
    await inBothThemes(page, "settings-recording");
    await chrome.getByRole("button", { name: "Remove" }).click();
    await chrome.getByText("Not installed", { exact: true }).waitFor();
    assert.deepEqual(manifests(), []);

    // Editor: the paragraph formatting and the edited marker.
    await openCategory("Editor");
    await page.getByRole("radio", { name: "One paragraph per speaker turn" }).check();
    await until(async () => (await server.invoke("get_default_paragraph_style")).body === "speaker", "the style is stored");
    assert.equal(settingsFile().default_paragraph_style, "speaker");
    await page.getByRole("switch", { name: "Highlight edited paragraphs" }).check();
    await inBothThemes(page, "settings-editor");

    // Performance: the mode, and the hardware as detected.
    await openCategory("Performance");
    await page.getByRole("radio", { name: "Maximum speed" }).check();
    await page.getByTestId("hardware-lines").waitFor();
    await inBothThemes(page, "settings-performance");

    // Updates: no updater on Linux, the switch stored all the same.
    await openCategory("Updates");
    assert.match(await page.getByTestId("updates-note").textContent(), /no automatic updater/);
    await page.getByRole("switch", { name: /Allow update checks/ }).check();
    await until(async () => (await server.invoke("get_auto_update_enabled")).body === true, "the update switch is stored");
    assert.equal(settingsFile().auto_update_enabled, true);
    await inBothThemes(page, "settings-updates");

    await openCategory("Help & About");
    await inBothThemes(page, "settings-about");
    await openCategory("Built-in AI");
    await inBothThemes(page, "settings-ai");

    // After a reload every control shows what was chosen.
    await reload();
    // A control shows its default until the stored value has been read: wait for the stored one.
    const shows = (locator, checked, what) => until(async () => (await locator.isChecked()) === checked, what);
    await openCategory("Transcription");
    await shows(page.getByRole("radio", { name: /^Whisper/ }), true, "the engine after a reload");
    await openCategory("Dictation");
    await shows(page.getByRole("radio", { name: "Push-to-talk" }), true, "the trigger after a reload");
    await shows(page.getByRole("radio", { name: /Clipboard/ }), true, "the delivery after a reload");
    await openCategory("Recording");
    await shows(page.getByRole("switch", { name: "Auto-detect meetings" }), false, "detection after a reload");
    await openCategory("Editor");
    await until(async () => page.getByRole("radio", { name: "One paragraph per speaker turn" }).isChecked(), "the style after a reload");
    await shows(page.getByRole("switch", { name: "Highlight edited paragraphs" }), true, "the edited marker after a reload");
    await openCategory("Performance");
    await shows(page.getByRole("radio", { name: "Maximum speed" }), true, "the mode after a reload");
    await openCategory("Updates");
    await until(async () => page.getByRole("switch", { name: /Allow update checks/ }).isChecked(), "the update switch after a reload");
    for (const label of ["Transcription", "Dictation", "Recording", "Editor", "Performance", "Updates", "Help & About"]) {
      await openCategory(label);
      assert.ok(!(await page.locator(".settings-content").textContent()).includes("not part of this build"), `${label} is built`);
    }
    assert.deepEqual(failed, []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
