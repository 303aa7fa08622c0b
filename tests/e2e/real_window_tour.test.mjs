// The welcome tour in the real desktop window under a private X server: on a fresh data folder it
// opens by itself, reads the hardware, downloads the speech model and the auxiliary models from a
// stand-in model server, sets dictation's paste mode, and stays away after a reload.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { startModelFiles } from "./lib/model_files.mjs";
import { checkWindowInBothThemes, closeWindowSession, missing, openWindowSession, startXvfb, windowEnv } from "./lib/window.mjs";

const TIMEOUT = { timeout: 600_000 };
const why = missing();

describe("the welcome tour in the real window", { skip: why ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let driverLog;
  let session;
  let models;

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-window-tour-"));
    xvfb = await startXvfb("ignore");
    models = await startModelFiles(work);
    const env = windowEnv(work, xvfb.display, {
      TALVORA_MODELS_DIR: path.join(work, "models"),
      TALVORA_MODEL_BASE_URL: models.base,
      TALVORA_MODEL_CA_FILE: models.caFile,
    });
    ({ driver, driverLog, session } = await openWindowSession(work, env, { tour: true }));
  }, TIMEOUT);

  after(async () => {
    await closeWindowSession({ session, driver, xvfb, work: null });
    await models?.close();
    if (work && !process.env.KEEP_E2E_WORK) (await import("node:fs")).rmSync(work, { recursive: true, force: true });
  }, TIMEOUT);

  test("opens on a fresh data folder, sets the machine up, and does not come back", TIMEOUT, async () => {
    const shot = (name) => session.screenshot(path.join(screenshots, `real-window-tour-${name}.png`));
    try {
      const tour = '[data-testid="onboarding"]';
      const continueButton = `return [...document.querySelectorAll('${tour} button')].find((b) => /^(Continue|Start transcribing)$/.test(b.textContent.trim())) ?? null;`;
      const press = async () => session.click(await session.until("Continue enabled", `const b = (() => { ${continueButton} })(); return b && !b.disabled ? b : null;`, [], 300_000));
      const step = (id) => session.until(`the step ${id}`, `return document.querySelector('${tour}')?.dataset.step === arguments[0];`, [id], 60_000);

      await session.element("the tour", tour, "1 of 7", 120_000);
      // The card fades in; axe reads colours once it is fully there.
      await session.until("the tour faded in", `return getComputedStyle(document.querySelector('${tour}')).opacity === "1";`, [], 10_000);
      await checkWindowInBothThemes(session, "real-window-tour-first-step", shot);
      await press();
      await session.element("the hardware tier", '[data-testid="tour-tier"]', "", 60_000);
      await press();
      await step("asr-model");
      await session.element("the speech model ready", `${tour} .tour-model-card`, "All set!", 300_000);
      await press();
      await step("auxiliary-models");
      await press();
      await step("llm");
      await session.click(await session.element("Skip for now", `${tour} button`, "Skip for now"));
      await press();
      await step("dictation");
      await session.click(await session.element("Auto-paste", `${tour} [role="radio"]`, "Auto-paste"));
      assert.equal(await session.exec("return localStorage.getItem('talvora.dictationPasteMode');"), "auto_paste");
      await press();
      await step("all-set");
      await press();
      await session.until("the tour closed", `return document.querySelector('${tour}') === null;`);
      await session.refresh();
      await session.element("the library", '[data-testid="job-count"]', "", 60_000);
      assert.equal(await session.exec(`return document.querySelector('${tour}') === null;`), true, "the tour came back after a reload");
      const state = JSON.parse(await session.exec("return localStorage.getItem('talvora.onboardingState');"));
      assert.equal(state.stepProgress["asr-model"], "done");
      assert.equal(state.stepProgress["auxiliary-models"], "done");
    } catch (e) {
      const log = existsSync(driverLog) ? readFileSync(driverLog, "utf8").slice(-6000) : "";
      try {
        await shot("failure");
      } catch {
        // no window to photograph
      }
      // Some errors (a WebDriver error among them) keep their message behind a getter.
      throw new Error(`${e?.message ?? e}\n--- host and driver output (tail) ---\n${log}`, { cause: e });
    }
  });
});
