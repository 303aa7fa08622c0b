// The welcome tour in the real desktop window on a machine without a connection and a fresh data
// folder: the speech model's download fails, and the step names the models folder and every file to
// copy there. Following only what the window says, the newcomer copies the whisper base.en weights
// under the first Whisper name it offers; the window refuses them, naming the name they would load
// under; moved there, they are offered, and the tour goes on with them. The auxiliary models fail
// too and are skipped, and the tour finishes. Each stage is photographed.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { closeWindowSession, depsDir, missing, openWindowSession, startXvfb, windowEnv } from "./lib/window.mjs";

const TIMEOUT = { timeout: 600_000 };
const why = missing();

describe("the welcome tour without a connection", { skip: why ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let driverLog;
  let session;

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-tour-offline-"));
    xvfb = await startXvfb("ignore");
    // No network: the model server is a port where nothing listens. The models folder is the fresh
    // data folder's own.
    const env = windowEnv(work, xvfb.display, { TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1" });
    delete env.TALVORA_MODELS_DIR;
    ({ driver, driverLog, session } = await openWindowSession(work, env, { tour: true }));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  test("a Whisper model placed by hand, as the window says, finishes the tour", TIMEOUT, async () => {
    const shot = (name) => session.screenshot(path.join(screenshots, `tour-offline-${name}.png`));
    const tour = '[data-testid="onboarding"]';
    const button = (name) =>
      session.until(`the button ${name}`, `return [...document.querySelectorAll('${tour} button')].find((b) => b.textContent.trim() === arguments[0] && !b.disabled) ?? null;`, [name], 120_000);
    const step = (id) => session.until(`the step ${id}`, `return document.querySelector('${tour}')?.dataset.step === arguments[0];`, [id], 60_000);
    try {
      await session.element("the tour", tour, "1 of 7", 120_000);
      await session.click(await button("Continue"));
      await session.element("the hardware tier", '[data-testid="tour-tier"]', "", 60_000);
      await session.click(await button("Continue"));
      await step("asr-model");

      // The download fails; the step says where the files go and lets the user leave it.
      const way = await session.element("the way on", `${tour} [data-testid="tour-way-on"]`, "", 120_000);
      const folder = await session.exec(`return document.querySelector('${tour} .tour-path').textContent;`);
      const files = await session.exec(`return [...document.querySelectorAll('${tour} .tour-files code')].map((c) => c.textContent);`);
      assert.ok(folder.startsWith(path.join(work, "data") + path.sep) && existsSync(folder), `the models folder of the fresh data folder: ${folder}`);
      assert.ok(files.length >= 1, "the hint names the model's files");
      const hint = await session.exec("return arguments[0].textContent;", way);
      for (const f of files) assert.ok(hint.includes(f), `${f} in the hint`);
      assert.equal(await session.exec(`return !!document.querySelector('${tour} [aria-label="Close onboarding"]');`), true, "a failed step can be closed");
      await button("Skip");
      await shot("failed");

      // The first Whisper name the window offers.
      const names = await session.exec(`return [...document.querySelectorAll('${tour} [data-testid="tour-whisper-names"] code')].map((c) => c.textContent);`);
      assert.ok(names.length > 0, "the step names the Whisper files");
      const baseEn = path.join(depsDir(), "models", "ggml-base.en.bin");
      symlinkSync(baseEn, path.join(folder, names[0]));
      // The window reads the folder again by itself and says why the file would not load there.
      const refusal = await session.element("the refusal", `${tour} [data-testid="tour-way-on"] [role="alert"]`, "it would load under the name", 60_000);
      const refused = await session.exec("return arguments[0].textContent;", refusal);
      await shot("refused");
      const fitting = /it would load under the name (\S+?)(?: or |$)/.exec(refused)?.[1];
      assert.ok(fitting && fitting !== names[0], refused);
      renameSync(path.join(folder, names[0]), path.join(folder, fitting));

      const use = await session.until("a Use Whisper button", `return [...document.querySelectorAll('${tour} button')].find((b) => /^Use Whisper/.test(b.textContent.trim())) ?? null;`, [], 60_000);
      await shot("whisper-offered");
      await session.click(use);
      await session.element("the Whisper model in use", `${tour} .tour-ok`, "Using Whisper", 30_000);
      await session.click(await button("Continue"));

      // The voice and search models fail as well; the step names the file and can be skipped.
      await step("auxiliary-models");
      await session.element("the auxiliary way on", `${tour} [data-testid="tour-way-on"]`, "", 120_000);
      await shot("auxiliary-failed");
      await session.click(await button("Skip"));
      await step("llm");
      await session.click(await button("Skip for now"));
      await session.click(await button("Continue"));
      await step("dictation");
      await session.click(await button("Continue"));
      await step("all-set");
      await session.click(await button("Start transcribing"));
      await session.until("the tour closed", `return document.querySelector('${tour}') === null;`);
      await shot("finished");
      const state = JSON.parse(await session.exec("return localStorage.getItem('talvora.onboardingState');"));
      assert.equal(state.stepProgress["asr-model"], "done");
      assert.equal(state.stepProgress["auxiliary-models"], "skipped");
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
