// A dictation whose paste failed is delivered by Retry, on the dev server with the real X11
// desktop of a private Xvfb: the server's dictation takes the shortcut, and its clipboard is the
// display's (--x11-dictation --x11-clipboard). "please send the report today" is spoken into the
// private sound server's microphone after Ctrl+Shift+Space (xdotool); while the words are turned
// into text another X client holds the whole display, as a display that stops answering would, so
// the clipboard-only delivery fails and the widget page shows "Paste failed" with Retry. Once the
// display answers again, Retry hands the same text over, the back end answers that it is on the
// clipboard, and xclip reads it back. Every step waits for a state.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, symlinkSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { endChild } from "./lib/children.mjs";
import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";
import { depsDir, startXvfb, which } from "./lib/window.mjs";

const TIMEOUT = { timeout: 900_000 };
const here = path.dirname(fileURLToPath(import.meta.url));
const SENTENCE = "please send the report today";

function skipReason() {
  const sound = soundServerMissing();
  if (sound) return sound;
  if (!depsDir()) return "no dependency cache with ggml-base.en.bin";
  const absent = ["Xvfb", "xdotool", "xclip", "espeak-ng"].find((tool) => !which(tool));
  return absent ? `missing: ${absent}` : null;
}

// The real speech detector and base.en in the place of the model a dictation gets.
function modelsFolder(dir) {
  const models = path.join(dir, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  return models;
}

// Another X client holding the display; resolves once the grab is in place. release() lets go and
// resolves once that client has exited.
async function holdDisplay(display) {
  const child = spawn("/usr/bin/python3", [path.join(here, "lib/hold_display.py")], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (l) => (l === "ready" ? resolve() : reject(new Error(l))));
    child.once("exit", (code) => reject(new Error(`hold_display exited (${code})`)));
  });
  return { release: () => endChild(child) };
}

describe("a failed dictation paste delivered by Retry on the dev server", { skip: skipReason() ?? false }, () => {
  let work;
  let xvfb;
  let sound;
  let server;
  let browser;
  let held;
  let env;

  before(async () => {
    checkPrerequisites();
    // The X libraries keep dictation's display connections, and GTK the clipboard's, for the life
    // of the process.
    work = workFolder("dictation-retry", ["libX11.so", "libxcb.so", "libXi.so", "libgtk-3.so", "libgdk-3.so", "libfontconfig.so", "libdbus-1.so"]);
    xvfb = await startXvfb("ignore");
    sound = await startSoundServer(work, SENTENCE, { quietMic: true });
    env = { DISPLAY: xvfb.display, ...sound.env };
    server = await startDevServer({
      env: {
        ...env,
        TALVORA_MODELS_DIR: modelsFolder(work),
        LSAN_OPTIONS: lsanOptions(work),
        // A few decode threads: on a busy shared machine, eight threads waiting on each other take
        // minutes over one sentence.
        TALVORA_WHISPER_THREADS: "2",
        GSETTINGS_BACKEND: "memory",
      },
      args: ["--x11-dictation", "--x11-clipboard"],
    });
    browser = await startBrowser();
  }, TIMEOUT);

  after(async () => {
    try {
      await held?.release();
      await stopAll({ browser, server });
    } finally {
      await sound?.stop();
      await xvfb?.stop();
      await stopAll({ work });
    }
  }, TIMEOUT);

  const ok = async (name, args = {}) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };
  const x = (program, args, input) =>
    execFileSync(program, args, { env: { ...process.env, ...env }, encoding: "utf8", input, stdio: [input ? "pipe" : "ignore", "pipe", "ignore"] });
  const clipboard = () => {
    try {
      return x("xclip", ["-o", "-selection", "clipboard"]);
    } catch {
      return null; // no owner
    }
  };

  test("the paste fails while the display does not answer, and Retry puts the words on the clipboard", TIMEOUT, async () => {
    await ok("set_dictation_config", { config: { mode: "tap", silence_to_end_ms: 1500, paste_mode: "clipboard_only", trigger: "shortcut" } });
    assert.equal((await ok("get_dictation_hotkey_status")).registered, true);
    // xclip stays behind to serve the selection until another program takes it.
    execFileSync("xclip", ["-i", "-selection", "clipboard"], { env: { ...process.env, ...env }, input: "earlier text", stdio: ["pipe", "ignore", "ignore"] });
    assert.equal(clipboard(), "earlier text");

    const { page, problems } = await watchedPage(browser.context);
    await page.setViewportSize({ width: 240, height: 64 });
    await page.goto(`${server.base}?token=${server.token}&view=dictation-widget`);
    const pill = page.getByTestId("dictation-widget");
    // The widget must hear the dictation's events before the shortcut is pressed.
    await until(async () => {
      await ok("plugin:event|emit", { event: "dictation-state-changed", payload: { phase: "starting" } });
      return (await pill.count()) === 1;
    }, "the widget hears the dictation events", { every: 250 });
    await ok("plugin:event|emit", { event: "dictation-state-changed", payload: { phase: "idle" } });
    await pill.waitFor({ state: "detached" });

    // What the page asks of paste_dictation_text, and what it is answered.
    const asked = [];
    const answers = [];
    page.on("request", (r) => {
      if (r.url().includes("/invoke/paste_dictation_text")) asked.push(r.postDataJSON()?.text);
    });
    page.on("response", (r) => {
      if (r.url().includes("/invoke/paste_dictation_text")) answers.push(r.json().catch(() => null));
    });
    const state = () => pill.getAttribute("data-state", { timeout: 1000 }).catch(() => "hidden");

    x("xdotool", ["key", "ctrl+shift+space"]);
    await until(async () => ["listening", "recording"].includes(await state()), "listening", { timeout: 120_000 });
    // From here until the failure shows, the display carries out no request of the server's.
    held = await holdDisplay(xvfb.display);
    await sound.speak();
    const card = page.getByText("Paste failed");
    await card.waitFor({ timeout: 300_000 });
    assert.match(await pill.innerText(), /clipboard error: the event loop did not answer in time/);
    assert.equal(asked.length, 1);
    const words = asked[0];
    assert.ok(typeof words === "string" && words.trim() !== "", `the dictated text: ${JSON.stringify(words)}`);
    await held.release();
    held = null;

    // Retry (a press within 800 ms of the failure does nothing) hands the same text over again: the
    // back end kept it, and now puts it on the display's clipboard.
    await until(async () => {
      await page.getByRole("button", { name: "Retry" }).click({ timeout: 1000 }).catch(() => {});
      return asked.length > 1;
    }, "Retry sends the text again", { every: 300 });
    assert.deepEqual(asked, [words, words]);
    await until(() => answers.length === 2, "the answer to Retry");
    assert.equal(await answers[1], "clipboard");
    await card.waitFor({ state: "detached" });
    await until(() => clipboard() === words, "the dictated text on the clipboard", { timeout: 60_000 });
    // Delivered once: a third paste of it is refused.
    assert.match(JSON.stringify((await server.invoke("paste_dictation_text", { text: words })).body), /only once/);
    // The window commands (show, hide) do not exist on the dev server; the pill ignores their failure.
    assert.deepEqual(problems.filter((p) => !p.includes("status of 400")), []);
    await page.close();
  });
});
