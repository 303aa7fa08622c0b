// Personal data in the real desktop window (WebKitGTK under a private X server, driven through
// WebKitWebDriver): "Find personal data" without the name detector codes the named speaker, an
// e-mail address and a phone number, and the codes view shows what the coded export holds: every
// mention behind its code, the phone number too (the window's word segmenter calls no number a
// word, where Node's and Chromium's do), and each code card counts its mentions.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { sineWav } from "./lib/harness.mjs";
import { screenshots } from "./lib/a11y.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";
import { closeWindowSession, openWindowSession, startXvfb, which, windowEnv, windowMissing } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "3c9e1d7a-5b2f-4c8e-8a1d-6f4b2e9c0d18";
const EMAIL = "anna.visser@example.org";
const PHONE = "+31 6 12345678";
const FIRST = `Hello, this is Anna Visser, reach me at ${EMAIL} or ${PHONE} today.`;
const SECOND = `Thanks, I will call ${PHONE} tomorrow.`;

const missing = () => windowMissing([[which("ffmpeg"), "ffmpeg"]]);

describe("personal data in the real window", { skip: missing() ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let driverLog;
  let session;
  let library;

  const shot = (name) => session.screenshot(path.join(screenshots, `real-window-privacy-${name}.png`));

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-window-privacy-"));
    sineWav(work, 12);
    xvfb = await startXvfb("ignore");
    // No name detector is installed: the offer comes, and the pattern pass goes on without it.
    const env = windowEnv(work, xvfb.display, { TALVORA_MODELS_DIR: path.join(work, "models") });
    mkdirSync(env.TALVORA_MODELS_DIR);
    library = path.join(env.XDG_DATA_HOME, "com.talvora.offline");
    ({ driver, driverLog, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  test("the codes view shows the phone number coded and counted, as the coded export holds it", TIMEOUT, async () => {
    try {
      await session.element("the empty library", '[data-testid="job-count"]', "Drop files here", 120_000);
      const segments = insertTranscriptJob(library, {
        id: JOB,
        name: "Intake call",
        media: path.join(work, "talk.wav"),
        duration: 12,
        speakers: ["Anna Visser", "Speaker 2"],
        paragraphs: [
          [0, "SPEAKER_00", FIRST],
          [6, "SPEAKER_01", SECOND],
        ],
        segmentLength: 5.5,
      });
      await session.refresh();
      await session.click(await session.element("the job's row", '[data-testid="job-row"] button.row-button', "Intake call", 60_000));
      await session.element("the transcript", '[data-testid="transcript-body"] article[data-segment-id]', "Anna Visser", 60_000);

      await session.click(await session.element("the Actions menu", "button", "Actions", 30_000, { exact: true }));
      await session.click(await session.element("Find personal data", '[role="menuitem"]', "Find personal data", 30_000, { exact: true }));
      await session.element("the name-detector offer", '[role="dialog"]', "Find personal data faster", 30_000);
      await session.click(await session.element("Find without it", '[role="dialog"] button', "Find without it", 30_000, { exact: true }));
      await session.element("the summary after the scan", '[data-testid="privacy-summary"]', "3 codes", 120_000);

      // The back end's coded plain-text export, through the window's own channel.
      const exported = await session.cmd("POST", "/execute/async", {
        script: `const [job, done] = arguments;
          window.__TALVORA_IPC__.invoke("export_job_text", JSON.stringify({ request: { job_id: job, options: { privacy: "coded" } } }))
            .then((text) => done({ text }), (e) => done({ error: String(e) }));`,
        args: [JOB],
      });
      assert.equal(exported.error, undefined, `the coded export failed: ${exported.error}`);
      for (const secret of ["Anna Visser", EMAIL, "12345678"]) assert.ok(!exported.text.includes(secret), `the coded export holds "${secret}":\n${exported.text}`);

      // The code cards: what each stands for and how many mentions it has.
      const cards = () =>
        session.exec(`return [...document.querySelectorAll('[aria-label="Code table"] .pii-card')].map((c) => ({
          canonical: c.querySelector(".pii-canonical")?.textContent ?? "",
          code: c.querySelector(".pii-chip")?.textContent.trim() ?? "",
          details: c.querySelector(".privacy-reason")?.textContent ?? "",
        }));`);
      const card = (list, canonical) => list.find((c) => c.canonical === canonical) ?? assert.fail(`no card for ${canonical}: ${JSON.stringify(list)}`);
      const listed = await cards();
      assert.match(card(listed, PHONE).details, /^Phone · 2 mentions\b/, JSON.stringify(listed));
      assert.match(card(listed, EMAIL).details, /^Email · 1 mention\b/, JSON.stringify(listed));

      await session.click(await session.element("the view switch", '[data-testid="privacy-panel"] button[aria-pressed]', "Showing originals", 30_000));
      await session.element("the codes view", '[data-testid="privacy-panel"] button[aria-pressed="true"]', "Showing codes", 30_000);
      // The paragraphs as the window shows them: the hidden originals are not drawn.
      const shown = await session.until(
        "the phone number behind its code",
        `const ids = arguments[0];
         const texts = ids.map((id) => document.querySelector('article[data-segment-id="' + id + '"] .paragraph-text')?.innerText ?? "");
         const clean = texts.map((t) => t.replace(/[\\uFEFF\\u200B]/g, "").replace(/\\s+/g, " ").trim());
         return clean.every((t) => !t.includes("12345678")) ? clean : null;`,
        [segments],
        30_000,
      );
      await shot("codes-view");
      const codeOf = (canonical) => card(listed, canonical).code;
      assert.deepEqual(shown, [
        `Hello, this is ${codeOf("Anna Visser")}, reach me at ${codeOf(EMAIL)} or ${codeOf(PHONE)} today.`,
        `Thanks, I will call ${codeOf(PHONE)} tomorrow.`,
      ]);
      // The export holds the same lines.
      for (const line of shown) assert.ok(exported.text.includes(line), `the coded export lacks "${line}":\n${exported.text}`);
    } catch (e) {
      try {
        await shot("failure");
      } catch {
        // the window may be gone
      }
      const log = existsSync(driverLog) ? readFileSync(driverLog, "utf8").slice(-6000) : "";
      // Some errors (a WebDriver error among them) keep their message behind a getter.
      throw new Error(`${e?.message ?? e}\n--- host and driver output (tail) ---\n${log}`, { cause: e });
    }
  });
});
