// What the tests in the real desktop window share: the built executable and WebKit's WebDriver,
// a private X server, the dependency cache's models, free ports, and reading the library file.
import { execFile, execFileSync, spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { homedir } from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import assert from "node:assert/strict";

import { endChild } from "./children.mjs";
import { ownFoldersEnv, root, uiDist } from "./harness.mjs";
import { driverReady, Session } from "./webdriver.mjs";

export const hostPath = process.env.TALVORA_HOST ?? path.join(root, "build/debug-asan/talvora-offline");
export const driverPath = process.env.WEBKIT_WEBDRIVER ?? "/usr/bin/WebKitWebDriver";

export function which(name) {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    if (dir && existsSync(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}

export function depsDir() {
  if (process.env.TALVORA_DEPS_DIR) return process.env.TALVORA_DEPS_DIR;
  const cache = path.join(homedir(), ".cache/talvora-deps");
  const found = existsSync(cache) ? readdirSync(cache).map((d) => path.join(cache, d)) : [];
  return found.find((d) => existsSync(path.join(d, "models/ggml-base.en.bin"))) ?? null;
}

export function gtkForPython() {
  try {
    execFileSync("/usr/bin/python3", ["-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

// Why this test cannot run here, or null when it can.
// Why a window test cannot run ("missing: …"), or null: the X server, the driver, the built front end
// and executable, and `more` ([have, what] pairs) that the test needs besides.
export function windowMissing(more = []) {
  const needs = [
    [which("Xvfb"), "Xvfb (Debian's xvfb package)"],
    [existsSync(driverPath) ? driverPath : null, "WebKitWebDriver (Debian's webkit2gtk-driver package)"],
    [existsSync(path.join(uiDist, "index.html")) ? uiDist : null, "the built front end (npm run build in ui/)"],
    [existsSync(hostPath) ? hostPath : null, `the desktop executable at ${hostPath} (cmake --build)`],
    ...more,
  ];
  const absent = needs.filter(([have]) => !have).map(([, what]) => what);
  return absent.length > 0 ? `missing: ${absent.join("; ")}` : null;
}

export function missing() {
  return windowMissing([
    [which("xdotool"), "xdotool (Debian's xdotool package), for the pointer and the file dialogs"],
    [which("xclip"), "xclip (Debian's xclip package), for the paths given to the file dialogs"],
    [gtkForPython() ? "yes" : null, "GTK for Debian's python3 (python3-gi, gir1.2-gtk-3.0), for the drag source"],
    [which("espeak-ng"), "espeak-ng, for the spoken WAV"],
    [depsDir(), "the dependency cache with ggml-base.en.bin (scripts/setup.sh)"],
  ]);
}

// The environment of an executable started in `work` on the private X server: its own data, state,
// config, cache and runtime folders (the GUI libraries keep their registries, sockets and settings
// there, never in the machine's own), no session bus or portal, automation on, and leak reports
// without the GUI libraries' own. `extra` adds to it or overrides.
export function windowEnv(work, display, extra = {}) {
  const lsan = path.join(work, "lsan.supp");
  writeFileSync(lsan, "leak:libonnxruntime.so\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libgtk-3\nleak:libXext\nleak:libglib-2.0\nleak:libfontconfig\nleak:libgst\n");
  const env = {
    ...ownFoldersEnv(work),
    DISPLAY: display,
    XDG_DATA_HOME: path.join(work, "data"),
    XDG_STATE_HOME: path.join(work, "state"),
    DBUS_SESSION_BUS_ADDRESS: "",
    GTK_USE_PORTAL: "0",
    TALVORA_AUTOMATION: "1",
    NO_COLOR: "1",
    LSAN_OPTIONS: `suppressions=${lsan}:print_suppressions=0`,
    ...extra,
  };
  delete env.TALVORA_UI_DIR;
  return env;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb on a display number it picks itself, with one screen of `screen` (width x height x depth);
// { display, stop() }.
export async function startXvfb(log, screen = "1920x1080x24") {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", log, log, "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("Xvfb gave no display number")), 20_000);
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once("exit", (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  // stop() resolves once the server has exited.
  return { display, pid: child.pid, stop: () => endChild(child) };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export async function writtenFile(dir, ext) {
  for (let i = 0; i < 300; i++) {
    const found = readdirSync(dir).filter((f) => f.endsWith(`.${ext}`));
    if (found.length === 1) return path.join(dir, found[0]);
    await sleep(100);
  }
  throw new Error(`no .${ext} file appeared in ${dir}`);
}

export function findLibrary(dir) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (name === "library.sqlite3") return p;
    if (statSync(p).isDirectory()) {
      const found = findLibrary(p);
      if (found) return found;
    }
  }
  return null;
}

export function jobStatus(library) {
  const script = `import sqlite3, sys
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=5)
print(",".join(r[0] for r in c.execute("SELECT status FROM jobs WHERE source_kind <> 'app_doc'")))`;
  return execFileSync("/usr/bin/python3", ["-c", script, library], { encoding: "utf8" }).trim();
}


// axe-core in the window's page, in the light and the dark theme (the window follows the system's
// appearance, which a bare X server does not change: the dark class is set as the theme would),
// nothing serious or critical; each theme photographed through `shot(name)`.
export async function checkWindowInBothThemes(session, name, shot) {
  if (!(await session.exec("return typeof window.axe === 'object';"))) {
    const source = readFileSync(path.join(root, "tests/e2e/node_modules/axe-core/axe.min.js"), "utf8");
    await session.exec(`${source}\n;return typeof window.axe;`);
  }
  for (const dark of [false, true]) {
    await session.exec("document.documentElement.classList.toggle('dark', arguments[0]);", dark);
    await sleep(300);
    const bad = await session.cmd("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
        window.axe.run(document).then(
          (r) => done(r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => v.id + " (" + v.impact + "): " + v.nodes.map((n) => n.target.join(" ")).join(", "))),
          (e) => done(["axe failed: " + e]));`,
      args: [],
    });
    assert.deepEqual(bad, [], `${name} (${dark ? "dark" : "light"}): accessibility violations`);
    await shot(`${name}-${dark ? "dark" : "light"}`);
  }
  await session.exec("document.documentElement.classList.toggle('dark', window.matchMedia('(prefers-color-scheme: dark)').matches);");
}

// Drags `file` from a small window of another program onto the main window with the pointer;
// `whileOver` runs while the pointer rests over the window before the button is released.
export async function dragFileOntoWindow(env, file, whileOver) {
  const opts = { env, encoding: "utf8" };
  const source = spawn("/usr/bin/python3", [path.join(root, "tests/e2e/lib/drag_source.py"), "1650", "40", pathToFileURL(file).href], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  try {
    await new Promise((resolve, reject) => {
      source.stdout.once("data", resolve);
      source.once("exit", (code) => reject(new Error(`the drag source exited (${code})`)));
    });
    const xdo = (...args) => execFileSync("xdotool", args, opts);
    xdo("mousemove", "--sync", "1750", "100");
    await sleep(300);
    xdo("mousedown", "1");
    for (const [x, y] of [[1740, 104], [1720, 110], [1650, 150], [1400, 250], [1000, 400], [760, 480], [750, 500]]) {
      await sleep(120);
      xdo("mousemove", String(x), String(y));
    }
    await sleep(500);
    xdo("mousemove", "752", "502");
    await whileOver();
    xdo("mouseup", "1");
  } finally {
    await sleep(500);
    await endChild(source);
  }
}


// GTK's file dialog opens in the working folder rather than in "Recent" (where a typed folder is
// not taken): a settings key file under `configHome`, since there is no session bus here.
export function fileDialogInWorkingFolder(configHome) {
  const dir = path.join(configHome, "glib-2.0/settings");
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, "keyfile"), "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n");
}

// Answers the system's file dialog titled `title` by typing `target` into its location field.
export async function answerFileDialog(env, title, target, limitMs = 120_000) {
  const opts = { env, encoding: "utf8" };
  const deadline = Date.now() + limitMs;
  const quietly = (program, args) => {
    try {
      return execFileSync(program, args, opts).trim();
    } catch {
      return ""; // xdotool exits 1 when no window matches; xclip 1 while the clipboard is empty
    }
  };
  const shown = () => quietly("xdotool", ["search", "--onlyvisible", "--limit", "1", "--name", `^${title}$`]);
  const waitFor = async (ready, until = deadline) => {
    for (;;) {
      const value = ready();
      if (value) return value;
      if (Date.now() > until) return "";
      await sleep(100);
    }
  };
  const id = await waitFor(shown);
  if (!id) throw new Error(`no "${title}" dialog was shown`);
  // The path goes in as one paste: typed key by key, the location's completion of the folders that
  // share its beginning (the other tests' folders in /tmp) could land between the keys on a loaded
  // machine and turn it into another folder's path. The clipboard is served until the dialog is gone.
  const clip = spawn("xclip", ["-quiet", "-selection", "clipboard"], { env, stdio: ["pipe", "ignore", "ignore"] });
  clip.stdin.end(target);
  try {
    if (!(await waitFor(() => quietly("xclip", ["-o", "-selection", "clipboard"]) === target))) {
      throw new Error(`the clipboard never held ${target}`);
    }
    // The dialog takes the path once it handles keys: the keys go in once it is mapped and has the
    // focus, and go in again (the location selected and pasted over) for as long as it stays open on
    // a loaded machine that dropped or misdirected the first ones.
    for (let round = 1; ; round++) {
      execFileSync("xdotool", ["windowfocus", "--sync", id], opts);
      if (!(await waitFor(() => quietly("xdotool", ["getwindowfocus"]) === id))) break;
      for (const keys of ["ctrl+l", "ctrl+a", "ctrl+v", "Return"]) execFileSync("xdotool", ["key", "--clearmodifiers", keys], opts);
      if (await waitFor(() => !shown(), Math.min(deadline, Date.now() + 5_000 * round))) return;
      if (Date.now() > deadline) break;
    }
    throw new Error(`the "${title}" dialog did not take ${target}`);
  } finally {
    await endChild(clip);
  }
}

// WebKitWebDriver on a free port with `env`, its output in `work/driver.log`, and a session in the
// application's window: { driver, driverLog, session }.
// A fresh data folder opens on the welcome tour; tests about other things start past it.
export const TOUR_DONE_SCRIPT = `if (localStorage.getItem("talvora.onboardingState") === null) {
  localStorage.setItem("talvora.onboardingState", JSON.stringify({ completedAt: 1, skipped: true, stepProgress: {} }));
  return true;
}
return false;`;

export async function openWindowSession(work, env, { tour = false } = {}) {
  const port = await freePort();
  const driverLog = path.join(work, "driver.log");
  const out = createWriteStream(driverLog);
  await new Promise((r) => out.once("open", r));
  const driver = spawn(driverPath, [`--port=${port}`], { env, stdio: ["ignore", out, out] });
  const base = `http://127.0.0.1:${port}/`;
  await driverReady(base);
  const session = await Session.create(base, { "webkitgtk:browserOptions": { binary: hostPath, args: [] } });
  if (!tour) {
    await session.until("the window's page", "return document.readyState === 'complete';", [], 60_000);
    if (await session.exec(TOUR_DONE_SCRIPT)) await session.refresh();
  }
  return { driver, driverLog, session };
}

// A command from the window's page, through its IPC: { ok, value }, the value being the answer or
// the error's text.
export function windowCommand(session, command, args = {}) {
  return session.cmd("POST", "/execute/async", {
    script: `const [command, args, done] = arguments;
      window.__TALVORA_IPC__.invoke(command, JSON.stringify(args)).then(
        (value) => done({ ok: true, value }), (e) => done({ ok: false, value: String(e) }));`,
    args: [command, args],
  });
}

// The same command's answer; an error throws with its text.
export async function windowInvoke(session, command, args = {}) {
  const r = await windowCommand(session, command, args);
  if (!r.ok) throw new Error(`${command}: ${r.value}`);
  return r.value;
}

// Ends what openWindowSession and startXvfb began, and removes the work folder unless KEEP_E2E_WORK.
export async function closeWindowSession({ session, driver, xvfb, work }) {
  try {
    await session?.close();
  } catch {
    // the window may be gone already
  }
  // The driver, the window's host it started and the host's web processes, all ended before the
  // display and the folder go.
  await endChild(driver, { tree: true });
  await xvfb?.stop();
  if (work && !process.env.KEEP_E2E_WORK) rmSync(work, { recursive: true, force: true });
}

// Where an X window is on the screen: { x, y, width, height }.
export function windowGeometry(env, id) {
  const info = execFileSync("xwininfo", ["-id", id], { env, encoding: "utf8" });
  const read = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: read("Absolute upper-left X"), y: read("Absolute upper-left Y"), width: read("Width"), height: read("Height") };
}

// A photograph of the screen (what the display shows, every window there) at `g`, into `file`.
export function screenAt(env, g, file) {
  execFileSync("import", ["-window", "root", "-crop", `${g.width}x${g.height}+${g.x}+${g.y}`, "+repage", file], { env, stdio: "ignore" });
  return file;
}

// The colours of a photograph one pixel in from each corner, and at its centre.
export function cornerColours(file) {
  const [w, h] = execFileSync("identify", ["-format", "%w %h", file], { encoding: "utf8" }).trim().split(" ").map(Number);
  const at = (x, y) => `%[pixel:p{${x},${y}}]`;
  const format = [at(1, 1), at(w - 2, 1), at(1, h - 2), at(w - 2, h - 2), at(Math.floor(w / 2), Math.floor(h / 2))].join(" ");
  const out = execFileSync("convert", [file, "-format", format, "info:"], { encoding: "utf8" });
  const [a, b, c, d, centre] = out.trim().split(" ");
  return { corners: [a, b, c, d], centre };
}

// The words in one region of a window's photograph, read by OCR (tesseract): the region's
// lightest colour channel (coloured parts fade to white, the dark letters stay), scaled up four
// times and cut to black and white at `threshold`; the letters are too small for OCR at their own
// size. One OCR thread: on a loaded machine its thread team waits on itself for seconds.
async function regionText(shot, crop, threshold, suffix) {
  const prepared = shot.replace(/\.png$/, `-${suffix}.png`);
  const run = promisify(execFile);
  const steps = ["-alpha", "off", "-crop", crop, "+repage", "-channel", "RGB", "-separate"];
  steps.push("-evaluate-sequence", "max", "-resize", "400%", "-threshold", threshold);
  await run("convert", [shot, ...steps, prepared]);
  const { stdout } = await run("tesseract", [prepared, "stdout", "--psm", "6"], { env: { ...process.env, OMP_THREAD_LIMIT: "1" } });
  return stdout.replace(/\s+/g, " ").trim();
}

// The words on a photograph of the meeting popup's offer (380 × 80): the text column between the
// microphone badge and the Record button, whose first line is the offer's title.
export const popupText = (shot) => regionText(shot, "200x80+50+0", "60%", "title-ocr");

// The words on a photograph of the dictation pill (240 × 64): its middle only (outside the rounded
// ends a photograph of the window itself holds no drawing; the red microphone and level bar fade out).
export const pillText = (shot) => regionText(shot, "208x44+16+10", "70%", "ocr");
