// A newcomer's first transcript in the real desktop window, with no network and a fresh data folder:
// a spoken WAV is dropped on the window and fails for want of a speech model; the failed download
// names the models folder and the file. The newcomer picks the Whisper engine in the settings and
// has the whisper base.en weights at hand, which the Turbo file the fresh install asks for cannot
// hold (Turbo's alignment needs more decoder heads), so they place them under the file name of the
// small whisper model the model list gives; the
// window regains focus (the banner stops offering the download), and Retry finishes the job on the
// placed model. The transcript then plays, shows the selection toolbar and takes an edit, exports
// to SubRip, drops a tooltip whose button leaves the view, and is found by the library's content
// search. Every step is checked by axe-core and photographed in the light and the dark theme.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { Key } from "./lib/webdriver.mjs";
import { answerFileDialog, checkWindowInBothThemes, closeWindowSession, depsDir, dragFileOntoWindow, fileDialogInWorkingFolder, findLibrary, missing, openWindowSession, sleep, startXvfb, windowEnv, writtenFile } from "./lib/window.mjs";

const SENTENCE = "Ask not what your country can do for you.";
const TIMEOUT = { timeout: 1_800_000 };
// The whole road takes four to seven minutes on a busy machine's sanitizer build; it runs beside
// the other files. TALVORA_E2E_NEWCOMER=0 leaves it out.
const skipReason = missing() ?? (process.env.TALVORA_E2E_NEWCOMER === "0" ? "TALVORA_E2E_NEWCOMER=0 leaves it out" : null);
// The catalog's whisper files and their models.
const WHISPER_FILES = {
  "ggml-large-v3-turbo-q5_0.bin": "whisper-large-v3-turbo",
  "ggml-medium-q5_0.bin": "whisper-medium",
  "ggml-small-q5_1.bin": "whisper-small",
};
// The whisper file base.en's weights can stand in for: the small model's, English and multilingual
// alike aligned on the top-most decoder layers.
const BASE_EN_UNDER = "ggml-small-q5_1.bin";

// The job's status, model and error, and its stored segment texts, read from the library file.
function jobRow(library) {
  const script = `import sqlite3, sys, json
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
print(json.dumps([list(r) for r in c.execute("SELECT status, model_id, COALESCE(error_message, '') FROM jobs WHERE source_kind <> 'app_doc'")]))`;
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, library], { encoding: "utf8" }));
}
function segmentTexts(library) {
  const script = `import sqlite3, sys, json
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
mine = "SELECT id FROM jobs WHERE source_kind <> 'app_doc'"
print(json.dumps([r[0] for r in c.execute(f"SELECT text FROM segments WHERE job_id IN ({mine}) ORDER BY position")]))`;
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, library], { encoding: "utf8" }));
}

describe("a newcomer's first transcript without network", { skip: skipReason ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let session;
  let env;
  let driverLog;

  const shot = (name) => session.screenshot(path.join(screenshots, `newcomer-${name}.png`));
  const inBothThemes = (name) => checkWindowInBothThemes(session, name, shot);

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-newcomer-"));
    xvfb = await startXvfb("ignore");
    fileDialogInWorkingFolder(path.join(work, "config"));
    // A fresh data folder: its models folder is where the application looks, and it is empty. No
    // network: the model server is a port where nothing listens.
    env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1", TALVORA_LOG: "info" });
    delete env.TALVORA_MODELS_DIR;
    ({ driver, driverLog, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  test("import, read where the model goes, place it by hand, focus, retry, done", TIMEOUT, async () => {
    try {
      await road();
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

  async function road() {
    const wav = path.join(work, "first.wav");
    execFileSync("espeak-ng", ["-w", wav, SENTENCE]);

    await session.element("the empty library", '[data-testid="job-count"]', "", 120_000);
    // The speech engine is Whisper, picked in the settings' Transcription category (a machine with
    // much memory starts on the Parakeet engine, whose files whisper weights cannot stand in for).
    await session.click(await session.element("the Settings entry", "button.nav-entry", "Settings", 30_000, { exact: true }));
    await session.click(
      await session.element("the Transcription category", '[aria-label="Settings categories"] button', "Transcription", 30_000, { exact: true }),
    );
    await session.click(await session.element("the Whisper choice", '[data-testid="settings-transcription"] label.check', "Whisper", 60_000));
    const settingsFile = path.join(env.XDG_DATA_HOME, "com.talvora.offline", "settings.json");
    for (let i = 0; JSON.parse(readFileSync(settingsFile, "utf8")).asr_engine !== "whisper"; i++) {
      assert.ok(i < 600, "the Whisper choice was not stored");
      await sleep(100);
    }
    await inBothThemes("settings-transcription");
    await session.click(await session.element("the way back to the library", "button", "Back", 30_000, { exact: true }));
    await session.element("the empty library", '[data-testid="job-count"]', "", 120_000);
    await session.element("the model banner", '[role="region"][aria-label="Models to download"]', "Download", 60_000);
    await inBothThemes("library");

    // The WAV is dropped on the window and queued without speaker labels.
    await dragFileOntoWindow(env, wav, async () => {
      await session.element("the drop overlay", '[data-testid="drop-overlay"]', "Drop to add", 10_000);
    });
    await session.element("the import dialog", '[role="dialog"]', "Transcribe files");
    await session.click(await session.element("the speaker labelling box", "label", "Label speakers"));
    await inBothThemes("import-dialog");
    await session.click(await session.element("the submit button", '[role="dialog"] button', "Add 1 job"));

    // Without a speech model the job fails, and its row says which file is missing where.
    const library = path.join(env.XDG_DATA_HOME, "com.talvora.offline");
    const models = path.join(library, "models");
    const rowError = await session.element("the failed job's error", '[data-testid="job-row"] .row-error span', "not downloaded", 300_000);
    const failure = await session.text(rowError);
    assert.ok(failure.includes(models), `the error does not name the models folder: ${failure}`);
    assert.match(failure, /ggml-[\w.-]+\.bin/, `the error does not name the file: ${failure}`);
    assert.doesNotMatch(failure, /\bwhisper-[a-z0-9-]+ not downloaded/, `an internal id reaches the window: ${failure}`);
    await session.element("the status as text", '[data-testid="job-status"]', "Failed");
    await inBothThemes("job-failed");

    // The banner's download fails for want of network; its message says where the file goes and
    // under which name.
    await session.click(await session.element("the banner's speech-model download", '[aria-label="Models to download"] button', "Whisper"));
    const toast = await session.text(await session.element("the download error", '[data-testid="error-toast"] .toast-text', "models folder", 60_000));
    const placed = /place the file in the models folder \((.+)\) under the name (\S+)\.$/m.exec(toast);
    assert.ok(placed, `the download error does not say where the file goes: ${toast}`);
    assert.equal(placed[1], models);
    assert.match(placed[2], /^ggml-.*\.bin$/);
    assert.ok(failure.includes(placed[2]), `the job's error and the download's name different files: ${failure} / ${toast}`);
    await inBothThemes("download-failed");
    await session.click(await session.element("the toast's dismiss button", '[data-testid="error-toast"] button', "Dismiss"));

    // The download names the Turbo file; the base.en weights at hand go into the same folder under
    // the small model's name, the one whisper file of the model list they fit.
    assert.equal(placed[2], "ggml-large-v3-turbo-q5_0.bin");
    symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(placed[1], BASE_EN_UNDER));

    // The window regains focus: the banner reads the models folder again and stops offering whisper.
    const bannerUpdated = `const b = document.querySelector('[aria-label="Models to download"]');
       return !b || ![...b.querySelectorAll('button')].some((x) => x.textContent.includes("Whisper"));`;
    await focusAgain();
    try {
      await session.until("the banner without the placed model", bannerUpdated, [], 10_000);
    } catch {
      // Without a window manager the X focus change may not reach the page: the page gets the
      // focus event that regaining focus gives it.
      console.log("the X focus change did not reach the page; sending the window its focus event");
      await session.exec("window.dispatchEvent(new Event('focus'));");
      await session.until("the banner without the placed model", bannerUpdated, [], 30_000);
    }
    await inBothThemes("model-placed");

    // Retry: the job runs on the placed model and ends done.
    await session.click(await session.element("the Retry button", '[data-testid="job-row"] .row-error button', "Retry"));
    const db = findLibrary(env.XDG_DATA_HOME);
    assert.ok(db, "no library file in the data folder");
    let row;
    // Until the retry has reached the row, the row still shows the first run's error and model.
    for (let i = 0; ; i++) {
      [row] = jobRow(db);
      if (row[0] === "done") break;
      const retried = row[1] === WHISPER_FILES[BASE_EN_UNDER] || row[0] !== "error";
      assert.ok(i < 6000 && !(retried && row[0] === "error") && !(i >= 120 && !retried),
        `the retried job did not finish: ${JSON.stringify(row)}`);
      await sleep(250);
    }
    assert.equal(row[1], WHISPER_FILES[BASE_EN_UNDER], `the job ran on ${row[1]}, not on the placed ${BASE_EN_UNDER}`);
    await session.element("the status as text", '[data-testid="job-status"]', "Done", 60_000);
    await session.until(
      "the finished row",
      `return [...document.querySelectorAll('[data-testid="job-row"]')].some((r) => r.textContent.includes("first") && !r.querySelector('.row-error'));`,
      [],
      60_000,
    );
    await inBothThemes("job-done");

    // Open it and play: the base.en words are there, and the time moves on.
    await session.exec(`if (!window.__testMedia) {
      window.__testMedia = [];
      const make = document.createElement.bind(document);
      document.createElement = (name, ...rest) => {
        const el = make(name, ...rest);
        if (/^(audio|video)$/i.test(String(name))) window.__testMedia.push(el);
        return el;
      };
    }`);
    await session.click(await session.element("the job's name", '[data-testid="job-row"] button', "first", 60_000));
    await session.element("the transcript", '[data-testid="transcript-body"] .paragraph-text', "country", 60_000);
    await session.until(
      "the media's metadata",
      `const el = window.__testMedia.at(-1);
       return el && (el.error ? "error " + el.error.code : el.readyState >= 1 ? "ready" : null);`,
      [],
      60_000,
    );
    await session.click(await session.element("the Play button", 'button[aria-label="Play"]'));
    await session.until("the time moving", "return window.__testMedia.at(-1).currentTime > 0.2;", [], 30_000);
    await session.click(await session.element("the Pause button", 'button[aria-label="Pause"]'));
    await session.until("the media paused", "return window.__testMedia.at(-1).paused;");
    assert.ok(!(await session.exec("return document.body.innerText.includes('Audio playback unavailable');")), "a playback error is shown");

    // Edit: "country" becomes "nation", and the stored segment follows.
    await session.exec(
      `document.querySelector('.transcript-editor').focus();
       const text = document.querySelector('[data-testid="transcript-body"] article .paragraph-text');
       const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
       for (let node = walker.nextNode(); node; node = walker.nextNode()) {
         const at = node.textContent.toLowerCase().indexOf("country");
         if (at >= 0 && node.parentElement.closest('[data-slate-string]')) {
           window.getSelection().setBaseAndExtent(node, at, node, at + "country".length);
           break;
         }
       }`,
    );
    await session.until("the word selected", "return window.getSelection().toString().toLowerCase() === 'country';");
    // The selection toolbar over the text (a Shift press shows it for a selection made without the
    // pointer), solid in both themes.
    await session.keys(Key.Shift);
    await session.element("the selection toolbar", '[role="toolbar"][aria-label="Highlight selection"]', "", 10_000);
    await inBothThemes("selection-toolbar");
    await session.until("the word still selected", "return window.getSelection().toString().toLowerCase() === 'country';");
    await session.keys("nation");
    for (let i = 0; !segmentTexts(db).join(" ").includes("nation"); i++) {
      assert.ok(i < 200, `the edit was not saved: ${JSON.stringify(segmentTexts(db))}`);
      await sleep(150);
    }
    await inBothThemes("transcript-edited");

    // Export SubRip from the transcript's Export menu into a folder picked in the system's dialog.
    const srtDir = path.join(work, "srt");
    mkdirSync(srtDir);
    await session.click(await session.element("the Export button", "button", "Export", 30_000, { exact: true }));
    await session.click(await session.element("the SubRip entry", '[role="menuitem"]', "SubRip (.srt)"));
    await answerFileDialog(env, "Choose a folder", srtDir);
    const srt = readFileSync(await writtenFile(srtDir, "srt"), "utf8");
    assert.match(srt, /^1\r?\n\d\d:\d\d:\d\d,\d{3} --> /);
    assert.ok(srt.includes("nation"), `the SubRip file lacks the edit:\n${srt}`);

    // A tooltip goes with its element: the X pointer rests on the player's skip button until the
    // page shows its tip (the web view's own tooltip, which would outlive the button, never shows),
    // then the view changes under the resting pointer.
    const opts = { env, encoding: "utf8" };
    // The main window is the largest visible one of that name (the small windows share it).
    const geometryOf = (id) =>
      Object.fromEntries(
        execFileSync("xdotool", ["getwindowgeometry", "--shell", id], opts)
          .trim()
          .split("\n")
          .map((l) => l.split("=")),
      );
    const [geometry] = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Talvora Morvane$"], opts)
      .trim()
      .split("\n")
      .map(geometryOf)
      .sort((a, b) => Number(b.WIDTH) * Number(b.HEIGHT) - Number(a.WIDTH) * Number(a.HEIGHT));
    const [bx, by] = await session.exec(
      `const r = document.querySelector('button[aria-label="Back 15 seconds"]').getBoundingClientRect();
       return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];`,
    );
    // The pointer comes from outside the window each time, so the page sees it arrive; a move that
    // the page missed is made again, and on a loaded machine the X pointer's moves have been seen
    // not to reach the page at all, so the last try moves the pointer through the driver instead.
    for (let attempt = 1; ; attempt++) {
      if (attempt < 3) {
        execFileSync("xdotool", ["mousemove", "--sync", "0", "0"], opts);
        execFileSync("xdotool", ["mousemove", "--sync", String(Number(geometry.X) + bx), String(Number(geometry.Y) + by)], opts);
      } else {
        await session.hover(await session.element("the skip button", 'button[aria-label="Back 15 seconds"]'));
      }
      try {
        await session.element("the page's tooltip", ".page-tooltip", "15", 10_000);
        break;
      } catch (e) {
        console.log(`no tooltip after pointer move ${attempt} to ${bx},${by} in the window at ${geometry.X},${geometry.Y}`);
        if (attempt === 3) throw e;
      }
    }
    assert.equal(await session.exec(`return document.querySelector('button[aria-label="Back 15 seconds"]').getAttribute("title");`), null);
    await shot("tooltip-shown");
    await session.exec("document.querySelector('.view-heading button').click();");
    await session.element("the library", '[data-testid="job-row"]', "first", 60_000);
    await session.until("no tooltip left", "return document.querySelector('.page-tooltip') === null;");
    await shot("tooltip-gone");

    // In the library, the content search finds the edited word by its keywords alone (there is no
    // search model), and says so.
    await session.click(await session.element("the Filters button", "button", "Filters", 30_000));
    await session.click(await session.element("the content search entry", '[role="menuitem"]', "Search transcript content"));
    const field = await session.element("the search field", 'input[aria-label="Library search"]');
    await session.click(field);
    await session.keys("nation" + Key.Enter);
    const hit = await session.text(await session.element("the search hit", '[data-testid="search-hit"]', "nation", 60_000));
    assert.match(hit, /first/, hit);
    await session.element("the keyword-only notice", '[data-testid="keyword-only-notice"]', "", 30_000);
    assert.ok(!(await session.exec("return document.body.innerText.includes('indexing failed');")), "an indexing error is shown");
    await inBothThemes("search");
  }

  // Moves the X input focus away from the window and back, as switching to the file manager and
  // back would. A bare X server has no window manager to do it: the root window takes it meanwhile.
  async function focusAgain() {
    const opts = { env, encoding: "utf8" };
    const main = execFileSync("xdotool", ["search", "--onlyvisible", "--limit", "1", "--name", "^Talvora Morvane$"], opts).trim();
    const rootId = /Window id: (0x[0-9a-f]+)/.exec(execFileSync("xwininfo", ["-root"], opts))?.[1];
    if (rootId) execFileSync("xdotool", ["windowfocus", rootId], opts);
    await sleep(500);
    execFileSync("xdotool", ["windowfocus", main], opts);
    await sleep(500);
  }
});
