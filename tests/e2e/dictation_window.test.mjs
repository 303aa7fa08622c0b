// Dictation in the real desktop window on a virtual X display, the way a user dictates into another
// program: a GTK text field of another process is the active window, Ctrl+Shift+Space goes through
// XTest (xdotool), and "please send the report today" is spoken into the private sound server's
// microphone, followed by a quiet room. The dictation widget's window is mapped and shows
// "Listening…" while it listens and "Thinking…" while it thinks (its photographs read by OCR), a
// `dictation-event` result carries the words (base.en), the text lands in the field through Ctrl+V,
// and the clipboard holds its earlier text again afterwards. In clipboard-only mode the text is on
// the clipboard (xclip), nothing is typed, and the widget says "Copied to clipboard" with the screen
// behind it showing beside its rounded ends (no compositor runs). Every step waits for a state.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { screenshots } from "./lib/a11y.mjs";
import { endChild } from "./lib/children.mjs";
import { root, until } from "./lib/harness.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";
import { closeWindowSession, cornerColours, depsDir, missing, openWindowSession, pillText, screenAt, startXvfb, which, windowCommand, windowEnv, windowGeometry } from "./lib/window.mjs";

const TIMEOUT = { timeout: 600_000 };
const SENTENCE = "please send the report today";
// The pill's words as OCR reads them: a letter of "Listening…" or "Thinking…" may come back wrong
// ("Thinkirg..." once), so only their first part counts; no other view of the pill says it.
const LISTENING = /Listen/;
const THINKING = /Think/;
const skipReason =
  missing() ??
  soundServerMissing() ??
  (["xwininfo", "xclip", "import", "tesseract"].every(which)
    ? null
    : "missing: xwininfo, xclip, import or tesseract (x11-utils, xclip, imagemagick, tesseract-ocr)");

// The real speech detector and base.en in the place of the model a new job gets.
function modelsFolder(dir) {
  const models = path.join(dir, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  return models;
}

// The letters of a text, lower case, without spaces or punctuation.
const lettersOf = (text) => text.toLowerCase().replace(/[^a-z]/g, "");

function editDistance(a, b) {
  let row = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const next = [i];
    for (let j = 1; j <= b.length; j++) next[j] = Math.min(row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    row = next;
  }
  return row[b.length];
}

// The synthetic voice costs base.en a sound or a short word now and then ("send" heard as "end",
// "the report today" as "a report to May"): the spoken letters must come back with at most five
// of their 24 changed, which no other sentence meets.
function assertHeard(text) {
  assert.ok(editDistance(lettersOf(text), lettersOf(SENTENCE)) <= 5, `heard "${text}"`);
}

describe("dictation in the real window", { skip: skipReason ?? false }, () => {
  let work;
  let xvfb;
  let driver;
  let session;
  let env;
  let sound;
  let target;
  const typed = []; // what the paste target's field held, change after change
  let targetReady = false;

  before(async () => {
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-dictation-"));
    mkdirSync(screenshots, { recursive: true });
    xvfb = await startXvfb("ignore");
    sound = await startSoundServer(work, SENTENCE, { quietMic: true });
    env = windowEnv(work, xvfb.display, {
      GSETTINGS_BACKEND: "keyfile",
      TALVORA_MODELS_DIR: modelsFolder(work),
      TALVORA_LOG: "info",
      // A few decode threads: on a busy shared machine, eight threads waiting on each other take
      // minutes over one sentence.
      TALVORA_WHISPER_THREADS: "2",
      ...sound.env,
    });
    ({ driver, session } = await openWindowSession(work, env));

    target = spawn("/usr/bin/python3", [path.join(root, "tests/e2e/lib/paste_target.py")], {
      env,
      stdio: ["pipe", "pipe", "inherit"],
    });
    target.stdout.setEncoding("utf8");
    let pending = "";
    target.stdout.on("data", (chunk) => {
      pending += chunk;
      const lines = pending.split("\n");
      pending = lines.pop();
      for (const line of lines) {
        if (line === "ready") targetReady = true;
        else if (line.startsWith("{")) typed.push(JSON.parse(line).text);
      }
    });
    await until(() => targetReady, "the paste target", { timeout: 30_000 });
  }, TIMEOUT);

  after(async () => {
    try {
      target?.stdin.end();
      await endChild(target);
      await closeWindowSession({ session, driver, xvfb });
    } finally {
      await sound?.stop();
      await closeWindowSession({ work });
    }
  }, TIMEOUT);

  // A command from the main window's page: { ok, value }.
  const call = (command, args = {}) => windowCommand(session, command, args);
  const x = (program, args) => execFileSync(program, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  const clipboard = () => {
    try {
      return x("xclip", ["-o", "-selection", "clipboard"]);
    } catch {
      return null; // no owner
    }
  };
  // xclip stays behind to serve the selection until another program takes it: no pipes to wait on.
  const setClipboard = (text) =>
    execFileSync("xclip", ["-i", "-selection", "clipboard"], { env, input: text, stdio: ["pipe", "ignore", "ignore"] });

  // The dictation phases and events the main window's page hears, from now on.
  const hear = () =>
    session.exec(`window.__dictation = { phases: [], events: [] };
      if (!window.__dictationHeard) {
        window.__dictationHeard = true;
        window.__TALVORA_IPC__.listen("dictation-state-changed", (p) => window.__dictation.phases.push(p && p.phase));
        window.__TALVORA_IPC__.listen("dictation-event", (p) => window.__dictation.events.push(p));
      }
      return true;`);
  const heard = () => session.exec("return window.__dictation;");

  // The widget's window ("Talvora Dictation", 240 wide): its id once the host has created it.
  const widgetId = async () => {
    const ids = x("xdotool", ["search", "--name", "^Talvora Dictation$"]).trim().split("\n").filter(Boolean);
    const id = ids.find((i) => /Width: 240\b/.test(x("xwininfo", ["-id", i])));
    assert.ok(id, "the widget's window exists");
    return id;
  };
  const mapped = (id) => /Map State: IsViewable/.test(x("xwininfo", ["-id", id]));

  // A photograph of the widget's window, in the work folder, taken while the main window's page
  // had heard `phase` as the last phase both before and after it (so it shows that phase, once the
  // widget has drawn it), or null.
  let shots = 0;
  const shotIn = async (widget, phase) => {
    if ((await heard()).phases.at(-1) !== phase) return null;
    const shot = path.join(work, `widget-${++shots}.png`);
    x("import", ["-window", widget, shot]);
    return (await heard()).phases.at(-1) === phase ? shot : null;
  };
  const keep = (shot, name) => copyFileSync(shot, path.join(screenshots, `real-window-dictation-${name}.png`));

  // One dictation from the shortcut to the result: waits for each phase the widget shows, checks
  // that its window is mapped then and reads what it shows (the widget is not a window WebDriver
  // drives, so its photographs are read by OCR): "Listening…" before the words are spoken and
  // "Thinking…" after them. Answers the result event.
  async function dictate(shotName, afterResult = async () => {}) {
    await hear();
    const widget = await widgetId();
    assert.ok(!mapped(widget), "the widget is hidden while idle");
    x("xdotool", ["key", "ctrl+shift+space"]);

    const seenMapped = new Set();
    const phaseNow = async () => {
      const h = await heard();
      const phase = h.phases.at(-1);
      if (phase && mapped(widget)) seenMapped.add(phase);
      return { h, phase };
    };
    // The microphone hears the quiet room first: the widget listens, and shows it while the
    // session still listens (it gives up by itself after some seconds without speech). The
    // widget's page draws the phase a little after the main window's page hears it.
    await until(async () => (await phaseNow()).phase === "listening", "the listening phase", { timeout: 120_000, every: 50 });
    assert.ok(seenMapped.has("listening"), "the widget is mapped while listening");
    const listening = [];
    await until(
      async () => {
        const shot = await shotIn(widget, "listening");
        assert.ok(shot, `the session stopped listening before the widget showed it (read ${JSON.stringify(listening)})`);
        const text = await pillText(shot);
        listening.push(text);
        keep(shot, `${shotName}-listening`); // the last one read
        return LISTENING.test(text);
      },
      "the widget's listening pill",
      { timeout: 60_000, every: 0 },
    );

    await sound.speak();
    // The quiet after the words ends the utterance: the widget thinks until the result. Its
    // photographs taken while thinking are read beside the polling, which goes on photographing
    // until one reads "Thinking…".
    const thinking = []; // { shot, text } of each photograph taken while it thought
    let reading = null;
    const shown = () => thinking.find((t) => THINKING.test(t.text));
    const result = await until(
      async () => {
        const { h, phase } = await phaseNow();
        if (phase === "inferring" && !shown() && !reading) {
          const shot = await shotIn(widget, "inferring");
          if (shot) {
            const read = (text) => {
              thinking.push({ shot, text });
              keep(shot, `${shotName}-thinking`); // the last one read
              reading = null;
            };
            reading = pillText(shot).then(read, (e) => read(`unread: ${e.message}`));
          }
        }
        return h.events.length > 0 ? h : null;
      },
      "the dictation's result",
      { timeout: 300_000, every: 20 },
    );
    await reading;
    assert.ok(result.phases.includes("inferring"), `phases ${result.phases}`);
    assert.ok(seenMapped.has("inferring"), `the widget is mapped while it thinks (mapped in ${[...seenMapped]})`);
    assert.ok(shown(), `the widget shows "Thinking…" while it thinks (read ${JSON.stringify(thinking.map((t) => t.text))})`);
    assert.equal(result.events.length, 1, JSON.stringify(result.events));
    const event = result.events[0];
    assert.equal(event.event, "result", JSON.stringify(event));
    assertHeard(event.text);
    await afterResult(widget, event);
    // The widget goes away once the text is delivered.
    await until(() => !mapped(widget), "the widget hidden again", { timeout: 60_000 });
    return event;
  }

  test("Ctrl+Shift+Space, the sentence and a quiet room paste the words into the focused program and the clipboard comes back", TIMEOUT, async () => {
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    const status = await until(
      async () => {
        const s = await call("get_dictation_hotkey_status");
        return s.ok && s.value ? s.value : null;
      },
      "the dictation shortcut's status",
      { timeout: 60_000 },
    );
    assert.deepEqual(status, { registered: true, shortcut_label: "Ctrl+Shift+Space", error: null });
    const config = { mode: "tap", silence_to_end_ms: 1500, paste_mode: "auto_paste", trigger: "shortcut" };
    assert.deepEqual(await call("set_dictation_config", { config }), { ok: true, value: null });
    setClipboard("earlier text");
    assert.equal(clipboard(), "earlier text");

    const event = await dictate("auto-paste");
    // The field received exactly the dictated text, through its own Ctrl+V.
    await until(() => typed.length > 0, "the text in the paste target", { timeout: 60_000 });
    assert.deepEqual(typed, [event.text]);
    // Put back once the field had taken ours.
    await until(() => clipboard() === "earlier text", "the earlier clipboard text back", { timeout: 30_000 });
  });

  test("in clipboard-only mode the words are on the clipboard and nothing is typed", TIMEOUT, async () => {
    const config = { mode: "tap", silence_to_end_ms: 1500, paste_mode: "clipboard_only", trigger: "shortcut" };
    assert.deepEqual(await call("set_dictation_config", { config }), { ok: true, value: null });
    const before = typed.length;
    setClipboard("earlier text");

    // The widget says where the words went, until it closes by itself: photographed while it is
    // mapped, the photographs read afterwards.
    // What the screen shows where the widget goes, while it is hidden.
    const widget = await widgetId();
    const place = windowGeometry(env, widget);
    const behind = cornerColours(screenAt(env, place, path.join(work, "behind-widget.png")));
    const event = await dictate("clipboard-only", async (widget, result) => {
      // Photographs taken once the words are on the clipboard (the widget shows its note after
      // that), until the widget has closed; each with the screen there at the same moment.
      const taken = [];
      await until(
        () => {
          const on = mapped(widget);
          if (clipboard() !== result.text) return false;
          if (!on) return taken.length > 0;
          const shot = path.join(work, `widget-${++shots}.png`);
          try {
            x("import", ["-window", widget, shot]);
          } catch (error) {
            // The widget closed between the look and the picture: that is its end.
            if (!mapped(widget)) return taken.length > 0;
            throw error;
          }
          taken.push({ shot, screen: screenAt(env, place, shot.replace(/\.png$/, "-screen.png")) });
          return false;
        },
        "the widget photographed until it closed",
        { timeout: 60_000, every: 100 },
      );
      const read = [];
      let copied = false;
      for (const { shot, screen } of taken.reverse()) {
        const text = await pillText(shot);
        read.push(text);
        if (!/Copied to clipboard/.test(text)) continue;
        copied = true;
        // The screen is read beside the widget's own picture: one read before the pill was
        // painted there shows what is behind it, and the next one is looked at.
        const shown = cornerColours(screen);
        if (shown.centre === behind.centre) continue;
        keep(shot, "clipboard-only-copied");
        keep(screen, "clipboard-only-copied-on-screen");
        // Beside the pill's rounded ends the screen shows what is behind the widget, not a
        // black window corner.
        assert.deepEqual(shown.corners, behind.corners, "the widget's corners on the screen");
        return;
      }
      assert.fail(copied ? "the pill reading \"Copied to clipboard\" was never seen drawn on the screen" : `the widget never read "Copied to clipboard": ${JSON.stringify(read)}`);
    });
    await until(() => clipboard() === event.text, "the dictated text on the clipboard", { timeout: 60_000 });
    // Clipboard-only never sends a keystroke: once the text is on the clipboard, delivery is done.
    assert.equal(typed.length, before, `typed ${JSON.stringify(typed.slice(before))}`);
  });
});
