// The meeting road in headless Chromium against the dev server, on a private sound server and a
// virtual X display: the sidebar's upcoming preps and the banner of a dictation shortcut another
// X client holds; a new prep whose recording links to it; a program named like a meeting app using
// the microphone brings the popup's offer, which records (time and both meters move), hands over to
// the meeting view for notes that survive a reload, and stops into a transcribed job whose notes
// panel holds the notes and the prep with its file and people; the dictation pill
// through a spoken dictation and a paste failure. Views are checked with axe in both themes and
// photographed into build/screenshots/.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { endChild } from "./lib/children.mjs";
import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";
import { depsDir, startXvfb } from "./lib/window.mjs";

const TIMEOUT = { timeout: 900_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const MIN = 60_000;

function skipReason() {
  const sound = soundServerMissing();
  if (sound) return sound;
  if (!depsDir()) return "no dependency cache with ggml-base.en.bin";
  for (const tool of ["Xvfb", "xdotool", "espeak-ng", "python3"]) {
    try {
      execFileSync("which", [tool], { stdio: "ignore" });
    } catch {
      return `missing: ${tool}`;
    }
  }
  return null;
}

// The only speech model is "whisper-small" holding the base.en weights, as in the views test.
function modelsFolder(dir) {
  const models = path.join(dir, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  return models;
}

// Another X client holding Ctrl+Shift+Space; resolves once the grab is in place.
async function holdShortcut(display) {
  const child = spawn("python3", [path.join(here, "lib/hold_key.py")], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (l) => (l === "ready" ? resolve() : reject(new Error(l))));
    child.once("exit", (code) => reject(new Error(`hold_key exited (${code})`)));
  });
  return { release: () => endChild(child) };
}

const localTime = (daysFromToday, h, m) => {
  const d = new Date();
  d.setDate(d.getDate() + daysFromToday);
  d.setHours(h, m, 0, 0);
  return d.getTime();
};

describe("the meeting road on the dev server", { skip: skipReason() ?? false }, () => {
  let server;
  let browser;
  let work;
  let sound;
  let xvfb;
  let grab;
  let env;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    // The X libraries keep the display connections of dictation's shortcut and keystrokes for the
    // life of the process.
    work = workFolder("meeting-road", ["libX11.so", "libxcb.so"]);
    xvfb = await startXvfb("ignore");
    // The microphone hears a quiet room and speaks only when a test talks into it: a recording
    // that heard the sentence over and over for its whole length gave whisper a repetitive text to
    // decode again and again at rising temperatures, which took minutes.
    sound = await startSoundServer(work, "Ask not what your country can do for you.", { quietMic: true });
    grab = await holdShortcut(xvfb.display);
    env = { DISPLAY: xvfb.display, ...sound.env };
    server = await startDevServer({
      // The sound server's far side is a steady tone the whole time: the microphone's sentence is
      // said over it and must come through the crosstalk gate for the job to have speech.
      env: { ...env, TALVORA_MODELS_DIR: modelsFolder(work), LSAN_OPTIONS: lsanOptions(work) },
      args: ["--x11-dictation"],
    });
    browser = await startBrowser();
  }, TIMEOUT);

  after(async () => {
    try {
      await stopAll({ browser, server });
    } finally {
      await grab?.release();
      await sound?.stop();
      await xvfb?.stop();
      await stopAll({ work });
    }
  }, TIMEOUT);

  // Speaks the microphone's sentence over and over until stop(), which resolves once the sentence
  // being spoken has ended.
  const talk = () => {
    let on = true;
    const done = (async () => {
      while (on) await sound.speak();
    })();
    done.catch(() => {}); // the caller of stop() sees the failure
    return {
      stop: () => {
        on = false;
        return done;
      },
    };
  };

  const ok = async (name, args = {}) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };
  const prep = (title, planned_at, vocabulary = []) => ok("save_meeting_prep", { prep: { title, planned_at, notes_md: "", people: [], vocabulary } });
  const mainPage = async () => {
    const w = await watchedPage(browser.context);
    await w.page.goto(`${server.base}?token=${server.token}`);
    await w.page.getByTestId("job-count").waitFor();
    return w;
  };

  test("upcoming preps, a new prep in the meeting view, and the banner of a shortcut another program holds", TIMEOUT, async () => {
    const term = (t) => ({ term: t, source: "typed", ticked: true });
    await prep("Roadmap review", localTime(1, 9, 30), [term("Kubernetes"), term("Zanzibar")]);
    await prep("Missed retro", Date.now() - 45 * MIN, [term("retro")]);
    const { page, problems } = await mainPage();
    const list = page.getByRole("list", { name: "Upcoming" });
    const entry = (title) => list.getByRole("button", { name: new RegExp(title) });
    await until(async () => (await entry("Roadmap review").count()) === 1, "the upcoming list");
    assert.match(await entry("Roadmap review").innerText(), /Roadmap review\s+Tomorrow 09:30 · 2 terms/);
    assert.match(await entry("Missed retro").innerText(), /· Not recorded · 1 term$/);

    const banner = page.getByRole("region", { name: "Dictation hotkey" });
    await banner.waitFor();
    assert.match(await banner.innerText(), /Dictation hotkey Ctrl\+Shift\+Space is unavailable\s+Another app may use it\. Change it in Settings\.\s+the key combination is already taken by another program/);
    await inBothThemes(page, "main-hotkey-banner");
    await banner.getByRole("button", { name: "Dismiss" }).click();
    await banner.waitFor({ state: "detached" });
    await inBothThemes(page, "sidebar-upcoming", ".sidebar");

    // "Prepare a meeting" opens a new, untitled prep in the meeting view, typed into by keyboard.
    await page.getByRole("button", { name: "Prepare a meeting" }).click();
    const title = page.getByRole("textbox", { name: "Meeting title" });
    // An untitled prep opens with its title field focused.
    await until(() => title.evaluate((el) => el === document.activeElement), "the title field focused");
    await page.keyboard.type("Budget sync");
    await until(async () => (await ok("list_meeting_preps")).some((p) => p.title === "Budget sync"), "the new prep saved with its title");
    await until(async () => (await entry("Budget sync").getAttribute("aria-current")) === "true", "the new prep highlighted");
    await inBothThemes(page, "meeting-view-idle");
    // The banner stays dismissed for the window's life, across views.
    assert.equal(await page.getByRole("region", { name: "Dictation hotkey" }).count(), 0);

    // Recording from the open prep links the recording to it, although the prep has no date and
    // no other prep is due; discarding the recording takes the link back.
    await page.getByRole("button", { name: "Start recording" }).click();
    await page.getByRole("region", { name: "Recording bar" }).getByText("Recording", { exact: true }).waitFor();
    let active = null;
    await until(async () => (active = await ok("get_active_recording"))?.recording_id, "the recording runs");
    await until(async () => (await ok("get_prep_for_recording", { recordingId: active.recording_id }))?.title === "Budget sync", "the recording linked to the open prep");
    await page.getByRole("region", { name: "Recording bar" }).getByRole("button", { name: "Discard" }).click();
    await page.getByRole("group", { name: "Discard recording?" }).getByRole("button", { name: "Discard" }).click();
    await until(async () => (await ok("get_active_recording")) === null, "the recording discarded");
    await until(async () => (await ok("get_prep_for_recording", { recordingId: active.recording_id })) === null, "the link taken back");
    assert.deepEqual(problems, []);
    await page.close();
    await ok("delete_meeting_prep", { prepId: (await ok("list_meeting_preps")).find((p) => p.title === "Budget sync").id });
  });

  test("a meeting app on the mic: the offer, recording, notes in the meeting view, and the job", TIMEOUT, async () => {
    await ok("set_meeting_detection", { request: { enabled: true } });
    const weekly = await ok("save_meeting_prep", { prep: { title: "Weekly sync", planned_at: Date.now() + 10 * MIN, notes_md: "", people: ["Ana Lima"], vocabulary: [] } });
    const agenda = path.join(work, "agenda.txt");
    writeFileSync(agenda, "Budget review with the Lisbon office.");
    await ok("attach_prep_file", { prepId: weekly.id, path: agenda });
    const popup = await watchedPage(browser.context);
    await popup.page.setViewportSize({ width: 380, height: 220 });
    await popup.page.goto(`${server.base}?token=${server.token}&view=meeting-popup`);
    await popup.page.getByTestId("meeting-popup").waitFor();
    const main = await mainPage();

    const zoom = sound.recordAs("zoom");
    const p = popup.page;
    await p.getByText("Zoom", { exact: true }).waitFor({ timeout: 60_000 });
    await p.getByRole("button", { name: "Record · Weekly sync" }).waitFor();
    await inBothThemes(p, "meeting-popup-offer");

    await p.getByRole("button", { name: "Record · Weekly sync" }).click();
    const elapsed = p.getByTestId("popup-elapsed");
    await elapsed.waitFor();
    const meter = async (name) => Number(await p.getByRole("meter", { name }).getAttribute("aria-valuenow"));
    await until(async () => (await elapsed.innerText()) !== "0:00", "the recording's time moves");
    // The microphone speaks until its meter has moved, and is quiet for the rest of the recording.
    const voice = talk();
    await until(async () => (await meter("Mic level")) > 0 && (await meter("System audio level")) > 0, "both meters move");
    await voice.stop();
    const active = await ok("get_active_recording");
    assert.equal((await ok("get_prep_for_recording", { recordingId: active.recording_id }))?.title, "Weekly sync");
    await inBothThemes(p, "meeting-popup-recording");
    // The meters stay clear of the buttons beside them.
    const meters = await p.locator(".popup-meters").boundingBox();
    const takeNotes = await p.getByRole("button", { name: "Take notes" }).boundingBox();
    assert.ok(meters.x + meters.width <= takeNotes.x, `meters ${JSON.stringify(meters)}, "Take notes" ${JSON.stringify(takeNotes)}`);

    // "Take notes" brings the main window's meeting view on the recording.
    await p.getByRole("button", { name: "Take notes" }).click();
    const m = main.page;
    const notes = m.getByTestId("meeting-notes");
    await m.getByRole("region", { name: "Recording bar" }).getByText("Recording", { exact: true }).waitFor();
    await until(async () => (await m.getByRole("heading", { name: "Weekly sync" }).count()) === 1, "the linked prep's title");
    // A line and a checklist item through the slash menu, by keyboard.
    await notes.click();
    await m.keyboard.type("Decisions: budget approved");
    await m.keyboard.press("Enter");
    await m.keyboard.type("/che");
    await m.getByRole("listbox", { name: "Insert block" }).waitFor();
    await m.keyboard.press("Enter");
    await m.keyboard.type("send minutes");
    let draft = null;
    await until(async () => (draft = await ok("get_meeting_note_draft", { recordingId: active.recording_id })) === "Decisions: budget approved\n- [ ] send minutes", "the draft saved").catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(draft)}`);
    });

    await m.reload();
    await m.getByTestId("job-count").waitFor();
    await m.getByRole("button", { name: /^Recording/ }).click();
    await until(async () => /Decisions: budget approved\s+send minutes/.test(await notes.innerText()), "the notes back after a reload");
    assert.equal(await notes.getByRole("checkbox").count(), 1);
    await inBothThemes(m, "meeting-view-recording");

    await m.getByRole("button", { name: "Stop" }).click();
    await m.getByText("Transcribing…").waitFor();
    await m.getByRole("button", { name: "Open transcript" }).waitFor({ timeout: 600_000 });
    const job = (await ok("list_jobs")).find((j) => j.job.origin === "meeting").job;
    assert.match(String(await ok("get_meeting_notes", { jobId: job.id })), /- \[ \] send minutes/);
    assert.equal((await ok("get_prep_for_job", { jobId: job.id }))?.title, "Weekly sync");
    // The popup went back to its offer: the app still uses the mic.
    await p.getByRole("button", { name: /^Record/ }).first().waitFor();
    await zoom.stop();

    // The job's notes panel holds the typed notes and the prep with its file and people.
    await m.getByRole("button", { name: "Open transcript" }).click();
    await m.getByRole("button", { name: "Back" }).first().waitFor();
    await m.getByTestId("open-job").getByRole("button", { name: "Notes", exact: true }).click();
    const panel = m.getByRole("complementary", { name: "Notes" });
    const raw = panel.getByRole("textbox", { name: "Raw notes" });
    await until(async () => /Decisions: budget approved\s+send minutes/.test(await raw.innerText()), "the typed notes in the notes panel");
    assert.equal(await raw.getByRole("checkbox").count(), 1);
    await panel.getByText("Prep: Weekly sync").waitFor();
    await panel.getByText("agenda.txt").waitFor();
    await panel.getByText("People: Ana Lima").waitFor();
    assert.deepEqual(main.problems, []);
    // The dev server has no popup window to size or hide: those commands fail, and the popup only
    // logs them.
    assert.deepEqual(popup.problems.filter((x) => !x.includes("[popup]") && !x.includes("status of 400")), []);
    await p.close();
    await m.close();
  });

  test("the dictation pill follows a spoken dictation, and shows a failed paste that Retry hands over again", TIMEOUT, async () => {
    await grab.release();
    grab = null;
    // The shortcut is registered again when the trigger changes: away and back takes it now that
    // nobody holds it.
    const config = { mode: "tap", silence_to_end_ms: 1500, paste_mode: "auto_paste" };
    await ok("set_dictation_config", { config: { ...config, trigger: "fn_key" } });
    await ok("set_dictation_config", { config: { ...config, trigger: "shortcut" } });
    assert.equal((await ok("get_dictation_hotkey_status")).registered, true);
    const { page, problems } = await watchedPage(browser.context);
    await page.setViewportSize({ width: 240, height: 64 });
    await page.goto(`${server.base}?token=${server.token}&view=dictation-widget`);
    await until(async () => (await page.evaluate(() => document.readyState)) === "complete", "the widget page");
    const pill = page.getByTestId("dictation-widget");
    // The pill follows the back end's events only, and what is sent before the page listens is
    // lost: it must hear them before the shortcut is pressed.
    await until(async () => {
      await ok("plugin:event|emit", { event: "dictation-state-changed", payload: { phase: "starting" } });
      return (await pill.count()) === 1;
    }, "the widget hears the dictation events", { every: 250 });
    await ok("plugin:event|emit", { event: "dictation-state-changed", payload: { phase: "idle" } });
    await pill.waitFor({ state: "detached" });
    const pressShortcut = () => execFileSync("xdotool", ["key", "ctrl+shift+space"], { env: { ...process.env, DISPLAY: xvfb.display } });

    // Every state the pill shows, in order.
    await page.evaluate(() => {
      window.__states = [];
      new MutationObserver(() => {
        const state = document.querySelector('[data-testid="dictation-widget"]')?.getAttribute("data-state") ?? "hidden";
        if (window.__states.at(-1) !== state) window.__states.push(state);
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    const state = () => pill.getAttribute("data-state", { timeout: 1000 }).catch(() => "hidden");

    // Speech all through the dictation, which the second press ends.
    const voice = talk();
    pressShortcut();
    await until(async () => ["listening", "recording"].includes(await state()), "listening", { timeout: 60_000 });
    await until(async () => Number(await page.getByRole("meter", { name: "Level" }).getAttribute("aria-valuenow")) > 6, "the level moves");
    await inBothThemes(page, "dictation-widget-listening");
    pressShortcut();
    const quiet = voice.stop();
    // The dev server has no clipboard: the transcribed text's paste fails, and its card closes itself.
    const card = page.getByText("Paste failed");
    const pastes = [];
    page.on("response", (r) => {
      if (r.url().includes("/invoke/paste_dictation_text")) pastes.push(r.text().catch(() => ""));
    });
    await card.waitFor({ timeout: 300_000 });
    assert.match(await pill.innerText(), /clipboard error: no clipboard in this session/);
    await page.getByRole("button", { name: "Retry" }).waitFor();
    // Retry hands the same text over again (a press within 800 ms of the failure does nothing): the
    // back end kept it deliverable, so the answer is the clipboard's failure again, not a refusal.
    const before = pastes.length;
    await until(async () => {
      await page.getByRole("button", { name: "Retry" }).click({ timeout: 1000 }).catch(() => {});
      return pastes.length > before;
    }, "Retry sends the text again", { every: 300 });
    const answer = await pastes.at(-1);
    assert.match(answer, /no clipboard in this session/);
    assert.doesNotMatch(answer, /only once/);
    await inBothThemes(page, "dictation-widget-error");
    await card.waitFor({ state: "detached" });
    // Starting the mic may pass too quickly to be seen, and when speech comes at once the pill may
    // go from starting straight to recording: listening and recording count as one phase. The rest
    // must show: the dictation ends (idle) before its text arrives and fails to paste.
    const states = (await page.evaluate(() => window.__states))
      .filter((x) => x !== "starting")
      .map((x) => (x === "recording" ? "listening" : x));
    assert.deepEqual(states.filter((x, i) => states[i - 1] !== x), ["listening", "inferring", "hidden", "error", "hidden"]);
    // The window commands (show, hide) do not exist on the dev server; the pill ignores their failure.
    assert.deepEqual(problems.filter((x) => !x.includes("status of 400")), []);
    await quiet;
    await page.close();
  });

  test("the dictation pill says where a clipboard-only dictation's words went", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.setViewportSize({ width: 240, height: 64 });
    // The dev server has no clipboard: its paste is answered as a clipboard-only one succeeds.
    await page.route("**/invoke/paste_dictation_text", (route) => route.fulfill({ status: 200, contentType: "application/json", body: '"clipboard"' }));
    await page.goto(`${server.base}?token=${server.token}&view=dictation-widget`);
    await until(async () => (await page.evaluate(() => document.readyState)) === "complete", "the widget page");
    const pill = page.getByTestId("dictation-widget");
    // A new result each second keeps the card up (it closes by itself 2.5 s after the last one)
    // while it is looked at.
    let results = 0;
    const result = () => ok("plugin:event|emit", { event: "dictation-event", payload: { event: "result", text: `words ${++results}` } });
    await until(async () => {
      await result();
      return (await pill.count()) === 1;
    }, "the widget hears the result", { every: 1000 });
    let last = Promise.resolve();
    const keepUp = setInterval(() => {
      last = result().catch(() => {});
    }, 1000);
    try {
      await until(async () => !(await pill.getAttribute("class")).includes("entering"), "the card faded in");
      assert.equal(await pill.getAttribute("data-state"), "notice");
      assert.match(await pill.innerText(), /Copied to clipboard\s+Paste it with Ctrl\+V/);
      await inBothThemes(page, "dictation-widget-copied");
    } finally {
      clearInterval(keepUp);
      await last;
    }
    // Dismiss by keyboard.
    await page.getByRole("button", { name: "Dismiss" }).focus();
    await page.keyboard.press("Enter");
    await pill.waitFor({ state: "detached" });
    assert.deepEqual(problems.filter((x) => !x.includes("status of 400")), []);
    await page.close();
  });
});
