// The main road in the real desktop window: the built executable under a private X server, driven
// through WebKit's own WebDriver (WebKitWebDriver) with the host's automation mode. A spoken WAV is
// dragged from another program onto the window, reviewed in the import dialog (with its time
// estimate), and transcribed by the real queue with whisper base.en; the transcript is read,
// clicked, edited, split, joined and its speaker renamed, all of which must survive a reload; SRT
// and DOCX exports from the menu are judged by ffprobe and python-docx. The pointer and the
// system's file dialogs are worked with xdotool, as a user would.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { root } from "./lib/harness.mjs";
import { screenshots } from "./lib/a11y.mjs";
import { Key } from "./lib/webdriver.mjs";
import { answerFileDialog, checkWindowInBothThemes, closeWindowSession, depsDir, dragFileOntoWindow, fileDialogInWorkingFolder, findLibrary, jobStatus, missing, openWindowSession, sleep, startXvfb, windowEnv, writtenFile } from "./lib/window.mjs";

const SENTENCE = "Ask not what your country can do for you.";
const TIMEOUT = { timeout: 600_000 };
const skipReason = missing();

// The only speech model installed is "whisper-small", whose file holds the real base.en weights.
function modelsFolder(dir) {
  const models = path.join(dir, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  return models;
}

const ffprobe = (file, entries) =>
  execFileSync("ffprobe", ["-v", "error", "-select_streams", "s:0", ...entries, "-of", "csv=p=0", file], { encoding: "utf8" }).trim();

// The stored transcript of the one job: paragraphs and speaker names.
function storedTranscript(library) {
  const script = `import sqlite3, sys, json
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
# The built-in help pages are stored beside the recordings: only the recording's rows count.
mine = "SELECT id FROM jobs WHERE source_kind <> 'app_doc'"
segs = [r[0] for r in c.execute(f"SELECT text FROM segments WHERE job_id IN ({mine}) ORDER BY position")]
names = [r[0] for r in c.execute(f"SELECT display_name FROM speakers WHERE job_id IN ({mine}) ORDER BY speaker_key")]
print(json.dumps({"segments": segs, "speakers": names}))`;
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, library], { encoding: "utf8" }));
}

describe("the main road in the real window", { skip: skipReason ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let session;
  let env;
  let driverLog;

  const shot = (name) => session.screenshot(path.join(screenshots, `real-window-${name}.png`));

  const inBothThemes = (name) => checkWindowInBothThemes(session, name, shot);

  const dragOntoWindow = (file, whileOver) => dragFileOntoWindow(env, file, whileOver);

  before(async () => {
    mkdirSync(screenshots, { recursive: true });
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-window-"));
    xvfb = await startXvfb("ignore");
    fileDialogInWorkingFolder(path.join(work, "config"));
    env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: modelsFolder(work), TALVORA_LOG: "info" });
    ({ driver, driverLog, session } = await openWindowSession(work, env));
  }, TIMEOUT);

  after(() => closeWindowSession({ session, driver, xvfb, work }), TIMEOUT);

  test("drop a WAV, watch it transcribe, edit the transcript, export SRT and DOCX", TIMEOUT, async () => {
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
    const wav = path.join(work, "inaugural.wav");
    execFileSync("espeak-ng", ["-w", wav, SENTENCE]);

    await session.element("the empty library", '[data-testid="job-count"]', "Drop files here", 120_000);
    await inBothThemes("library");

    // The WAV dragged from another program onto the window: the drop overlay while it hovers, then
    // the import dialog with its estimate.
    await dragOntoWindow(wav, async () => {
      await session.element("the drop overlay", '[data-testid="drop-overlay"]', "Drop to add", 10_000);
      await shot("drop-overlay");
    });
    await session.element("the import dialog", '[role="dialog"]', "Transcribe files");
    await session.until("the overlay gone", "return document.querySelector('[data-testid=\"drop-overlay\"]') === null;");
    const estimate = await session.element("the time estimate", '[data-testid="estimate"]', "", 60_000);
    assert.match(await session.text(estimate), /\d/);
    await inBothThemes("import-dialog");
    await session.click(await session.element("the speaker labelling box", "label", "Label speakers"));
    await session.click(await session.element("the submit button", '[role="dialog"] button', "Add 1 job"));

    // The job appears with live progress, then is done.
    const row = '[data-testid="job-row"]';
    await session.element("the job row", row, "inaugural");
    const progressSeen = await session.until(
      "live progress or the finished job",
      `const bar = document.querySelector('[role="progressbar"][aria-label^="Progress of inaugural"]');
       if (bar) return "progress " + bar.getAttribute("aria-valuenow");
       return null;`,
      [],
      60_000,
    );
    assert.match(progressSeen, /^progress \d+/);
    await shot("job-progress");
    // Transcription on a debug build of a shared machine can take minutes.
    const library = findLibrary(env.XDG_DATA_HOME);
    assert.ok(library, "no library file in the data folder");
    for (let i = 0; jobStatus(library) !== "done"; i++) {
      assert.ok(i < 2400 && jobStatus(library) !== "error", `the job did not finish: ${jobStatus(library)}`);
      await sleep(250);
    }
    await session.until(
      "the row without progress",
      `return [...document.querySelectorAll('${row}')].some((r) => r.textContent.includes("inaugural") && !r.querySelector('[role="progressbar"]'));`,
    );

    // Open it: speakers, paragraphs and timings.
    const openJob = async () => {
      await session.click(await session.element("the job's name", `${row} button`, "inaugural", 60_000));
      await session.element("the transcript", '[data-testid="transcript-body"] .paragraph-text', "", 60_000);
    };
    // The player's media element is not in the page's tree: the page keeps each one it makes where
    // the test can read it.
    await session.exec(`if (!window.__testMedia) {
      window.__testMedia = [];
      const make = document.createElement.bind(document);
      document.createElement = (name, ...rest) => {
        const el = make(name, ...rest);
        if (/^(audio|video)$/i.test(String(name))) window.__testMedia.push(el);
        return el;
      };
    }`);
    await openJob();
    // The WAV loads in the window's own media engine: its metadata arrives and no error is shown.
    const loaded = await session.until(
      "the media's metadata",
      `const el = window.__testMedia.at(-1);
       if (!el) return null;
       if (el.error) return "error " + el.error.code;
       return el.readyState >= 1 ? "ready " + el.duration : null;`,
      [],
      60_000,
    );
    assert.match(loaded, /^ready \d/, `the media did not load: ${loaded}`);
    assert.ok(!(await session.exec("return document.body.innerText.includes('Audio playback unavailable');")), "a playback error is shown");
    // Play moves the time on (no sound device is needed for that), and Pause stops it.
    await session.click(await session.element("the Play button", 'button[aria-label="Play"]'));
    await session.until("the time moving", "return window.__testMedia.at(-1).currentTime > 0.2;", [], 30_000);
    await session.click(await session.element("the Pause button", 'button[aria-label="Pause"]'));
    await session.until("the media paused", "return window.__testMedia.at(-1).paused;");
    const shape = await session.exec(`
      const body = document.querySelector('[data-testid="transcript-body"]');
      return {
        text: body.innerText.toLowerCase(),
        speakers: [...body.querySelectorAll('.speaker-chip')].map((e) => e.textContent.trim()),
        paragraphs: body.querySelectorAll('article .paragraph-text').length,
        times: [...body.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? '').filter((l) => l.startsWith('Play from')),
      };`);
    for (const word of ["country", "you"]) assert.ok(shape.text.includes(word), `transcript lacks "${word}": ${shape.text}`);
    assert.ok(shape.speakers.length >= 1, `no speaker shown: ${JSON.stringify(shape)}`);
    assert.ok(shape.paragraphs >= 1);
    assert.ok(shape.times.some((t) => /^Play from \d+:\d\d/.test(t)), `no timings: ${JSON.stringify(shape.times)}`);
    await inBothThemes("transcript");

    // A click on a word seeks there and marks it.
    await session.click(await session.element("the word country", '[data-testid="transcript-body"] .word', "country"));
    await session.element("the current word", '[data-testid="transcript-body"] .word.current', "country");

    const until = async (what, ok) => {
      for (let i = 0; i < 100; i++) {
        const t = storedTranscript(library);
        if (ok(t)) return t;
        await sleep(150);
      }
      assert.fail(`${what}: ${JSON.stringify(storedTranscript(library))}`);
    };

    // Places the caret (or a selection) in the first paragraph's text, `offset` characters in.
    const place = async (index, offset, length = 0) => {
      await session.exec(
        `const [index, at, n] = arguments;
         document.querySelector('.transcript-editor').focus();
         const text = document.querySelectorAll('[data-testid="transcript-body"] article .paragraph-text')[index];
         const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
         const point = (off) => {
           let left = off; let last = null;
           for (let node = walker.nextNode(); node; node = walker.nextNode()) {
             if (!node.parentElement.closest('[data-slate-string]')) continue;
             last = node;
             if (left <= node.length) return [node, left];
             left -= node.length;
           }
           return [last, last.length];
         };
         const [a, ao] = point(at);
         walker.currentNode = text;
         const [b, bo] = point(at + n);
         window.getSelection().setBaseAndExtent(a, ao, b, bo);`,
        index,
        offset,
        length,
      );
      await sleep(400);
    };
    const paragraphText = (i) =>
      session.exec(
        "return document.querySelectorAll('[data-testid=\"transcript-body\"] article .paragraph-text')[arguments[0]].textContent.replace(/\\uFEFF/g, '');",
        i,
      );

    // Edit a word: "country" becomes "nation".
    const first = await paragraphText(0);
    const at = first.toLowerCase().indexOf("country");
    assert.ok(at >= 0, first);
    await place(0, at, "country".length);
    await session.keys("nation");
    let stored = await until("the edited word is saved", (t) => t.segments.join(" ").includes("nation"));
    const before = stored.segments.length;

    // Split the first paragraph after its first word, then join it again.
    const space = (await paragraphText(0)).indexOf(" ");
    await place(0, space);
    await session.keys(Key.Enter);
    stored = await until("the split is stored", (t) => t.segments.length === before + 1);
    await place(1, 0);
    await session.keys(Key.Backspace);
    stored = await until("the join is stored", (t) => t.segments.length === before);
    // And split once more, to keep a split over the reload.
    await place(0, space);
    await session.keys(Key.Enter);
    stored = await until("the second split is stored", (t) => t.segments.length === before + 1);

    // Rename the speaker from its chip.
    await session.click(await session.element("the speaker chip", '[data-testid="transcript-body"] .speaker-chip'));
    const rename = await session.element("the rename field", 'input[aria-label^="Rename speaker"]');
    await session.click(rename);
    await session.exec("arguments[0].select();", rename);
    await session.keys("Narrator" + Key.Enter);
    await session.keys(Key.Escape);
    stored = await until("the speaker name is stored", (t) => t.speakers.includes("Narrator"));
    await shot("transcript-edited");

    // Everything survives a reload of the page.
    await session.refresh();
    await session.element("the library after the reload", row, "inaugural", 60_000);
    await openJob();
    const after = await session.exec(`
      const body = document.querySelector('[data-testid="transcript-body"]');
      return {
        paragraphs: [...body.querySelectorAll('article .paragraph-text')].map((e) => e.textContent.replace(/\\uFEFF/g, '')),
        speakers: [...body.querySelectorAll('.speaker-chip')].map((e) => e.textContent.trim()),
      };`);
    assert.equal(after.paragraphs.length, before + 1, JSON.stringify(after));
    assert.ok(after.paragraphs.join(" ").includes("nation"), JSON.stringify(after));
    assert.ok(after.speakers.some((s) => s.includes("Narrator")), JSON.stringify(after));
    assert.deepEqual(after.paragraphs.map((p) => p.trim()), stored.segments.map((s) => s.trim()));

    // Export SubRip and Word from the transcript's Export menu into folders picked in the dialog.
    const exportTo = async (format, name) => {
      const dir = path.join(work, name);
      mkdirSync(dir);
      await session.click(await session.element("the Export button", "button", "Export", 30_000, { exact: true }));
      await session.click(await session.element(`the ${format} entry`, '[role="menuitem"]', format));
      await answerFileDialog(env, "Choose a folder", dir);
      return dir;
    };
    const srt = await writtenFile(await exportTo("SubRip (.srt)", "srt"), "srt");
    assert.equal(ffprobe(srt, ["-show_entries", "stream=codec_name"]), "subrip");
    const packets = Number(ffprobe(srt, ["-count_packets", "-show_entries", "stream=nb_read_packets"]));
    assert.equal(packets, before + 1);

    const docx = await writtenFile(await exportTo("Word (.docx)", "docx"), "docx");
    const text = JSON.parse(
      execFileSync("/usr/bin/python3", ["-c", "import docx, json, sys; print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs]))", docx], {
        encoding: "utf8",
      }),
    ).join("\n");
    for (const want of ["Narrator", "nation"]) assert.ok(text.includes(want), `the Word file lacks "${want}":\n${text}`);
    await shot("after-export");

    // Copy to clipboard from the same menu: the page writes through navigator.clipboard; what the
    // menu entry then says is reported, not asserted (a bare X server may have no clipboard owner).
    await session.click(await session.element("the Export button", "button", "Export", 30_000, { exact: true }));
    await session.click(await session.element("the copy entry", '[role="menuitem"]', "Copy to clipboard"));
    const copied = await session.until(
      "the copy outcome",
      `const item = [...document.querySelectorAll('[role="menuitem"]')].find((e) => /Copied to clipboard|Copy failed/.test(e.textContent));
       return item ? item.textContent.trim() : null;`,
      [],
      10_000,
    );
    console.log(`copy to clipboard in the real window: ${copied}`);
    await session.keys(Key.Escape);
  }
});
