// Starts the pieces the end-to-end tests drive: the built morvane-devserver over a throw-away data
// folder, and Debian's Chromium through playwright-core with a fresh profile. Nothing is built here:
// scripts/test.sh builds the server and the front end first.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { endChild } from "./children.mjs";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const devserverPath = process.env.MORVANE_DEVSERVER ?? path.join(root, "build/debug-asan/morvane-devserver");
export const uiDist = process.env.MORVANE_UI_DIST ?? path.join(root, "ui/dist");
export const artifactsDir = process.env.E2E_ARTIFACTS_DIR ?? path.join(root, "build/e2e-artifacts");
export const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

// Every program a test file starts keeps its runtime files in a folder of that file's process:
// without a runtime folder the sound library's clients make one in the temporary folder and link it
// from the home folder, and a session's own folder is the user's. Each file runs in a process of
// its own, whose tests have ended their programs by the time it exits.
const runtimeDir = mkdtempSync(path.join(tmpdir(), "talvora-e2e-runtime-"));
process.env.XDG_RUNTIME_DIR = runtimeDir;
process.on("exit", () => rmSync(runtimeDir, { recursive: true, force: true }));

const READY = /^devserver listening on (http:\/\/127\.0\.0\.1:\d+\/) token=([0-9a-f]{64})$/;
const READY_TIMEOUT_MS = 60_000;
// A dev server that has not ended this long after SIGTERM is killed (and its exit code says so).
const STOP_GRACE_MS = 60_000;

// Waits for a state, never for a fixed time: polls `check` until it answers something truthy and
// returns that. The limit is far beyond any normal wait (a test's own time-out usually ends it
// first); it only keeps a state that never comes from hanging the run.
export async function until(check, what, { timeout = 120_000, every = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// Collects the JSON payloads of the dev server's event stream (/events) until stop() is called:
// `payloads` alone, and `events` as { name, payload } in the order they came.
export function listenEvents(server) {
  const controller = new AbortController();
  const payloads = [];
  const events = [];
  const done = (async () => {
    const res = await fetch(new URL(`events?token=${server.token}`, server.base), { signal: controller.signal });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    let name = "";
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) return;
      buffer += decoder.decode(value, { stream: true });
      for (let cut; (cut = buffer.indexOf("\n")) >= 0; buffer = buffer.slice(cut + 1)) {
        const line = buffer.slice(0, cut);
        if (line.startsWith("event:")) name = line.slice(6).trim();
        if (!line.startsWith("data:")) continue;
        try {
          const payload = JSON.parse(line.slice(5));
          payloads.push(payload);
          events.push({ name, payload });
        } catch {
          // not a JSON payload
        }
      }
    }
  })().catch(() => {});
  return {
    payloads,
    events,
    stop: async () => {
      controller.abort();
      await done;
    },
  };
}

export function checkPrerequisites() {
  const missing = [
    [devserverPath, "the dev server (cmake --build build/debug-asan)"],
    [path.join(uiDist, "index.html"), "the built front end (npm run build in ui/)"],
    [chromiumPath, "Chromium (Debian's chromium package)"],
  ].filter(([p]) => !existsSync(p));
  if (missing.length > 0) {
    throw new Error(`missing before the end-to-end tests can run:\n${missing.map(([p, what]) => `  ${p}: ${what}`).join("\n")}`);
  }
}

// A running dev server: { base, token, dataDir, invoke(name, args), openLink(url), stop() -> exit code }.
// `env` adds to the server's environment (for example TALVORA_MODELS_DIR), `args` to its command line.
// `dataDir` runs it over a data folder the caller made and keeps (a second start of one library).
export async function startDevServer({ env = {}, args = [], dataDir: given } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "talvora-e2e-"));
  const dataDir = given ?? path.join(dir, "data");
  const child = spawn(devserverPath, ["--port", "0", "--data-dir", dataDir, "--ui-dir", uiDist, "--test-hooks", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  let log = "";
  child.stderr.on("data", (chunk) => {
    log += chunk;
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? `signal ${signal}`)));

  const readyOrNot = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no ready line within ${READY_TIMEOUT_MS} ms:\n${log}`)), READY_TIMEOUT_MS);
    lines.once("line", (line) => {
      clearTimeout(timer);
      const m = READY.exec(line);
      if (m) resolve({ base: m[1], token: m[2] });
      else reject(new Error(`unexpected ready line: ${line}\n${log}`));
    });
    exited.then((code) => reject(new Error(`the dev server exited (${code}) before it was ready:\n${log}`)));
  });
  let ready;
  try {
    ready = await readyOrNot;
  } catch (e) {
    // A server that never got ready is ended, and its folder goes with it.
    await endChild(child, { grace: STOP_GRACE_MS, tree: true });
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }

  const post = async (route, body) => {
    const res = await fetch(new URL(route, ready.base), {
      method: "POST",
      headers: { Authorization: `Bearer ${ready.token}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };

  return {
    ...ready,
    pid: child.pid,
    dataDir,
    log: () => log,
    invoke: (name, args = {}) => post(`invoke/${encodeURIComponent(name)}`, args),
    // Hands a link to the back end as the system would when the user opens one.
    openLink: (url) => post("__test/open-link", { url }),
    // Resolves with the exit code once the server and anything it started have exited.
    async stop() {
      await endChild(child, { grace: STOP_GRACE_MS, tree: true });
      const code = await exited;
      rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

// This process's environment with the config, cache and runtime folders inside `folder`, for a
// browser or a window started from a test: Chromium keeps its crash reports' settings in the config
// folder whatever its profile, the GUI libraries their registries and settings in the cache and
// config ones, and the sound library makes its socket folder in the runtime one.
export function ownFoldersEnv(folder) {
  const runtime = path.join(folder, "runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  return { ...process.env, XDG_CONFIG_HOME: path.join(folder, "config"), XDG_CACHE_HOME: path.join(folder, "cache"), XDG_RUNTIME_DIR: runtime };
}

// Chromium with a fresh profile; { context, profile, close() }.
export async function startBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "talvora-e2e-profile-"));
  const context = await chromium.launchPersistentContext(path.join(profile, "user"), {
    executablePath: chromiumPath,
    env: ownFoldersEnv(profile),
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
    viewport: { width: 1280, height: 800 },
  });
  // Page waits get the deadline of `until`: on a machine of two cores, loaded by the other files'
  // servers, a first answer to a fresh page has taken longer than the library's own 30 s.
  context.setDefaultTimeout(120_000);
  context.setDefaultNavigationTimeout(120_000);
  return {
    context,
    profile,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page that records what went wrong in it: uncaught errors and refused content-security rules.
// The welcome tour of a fresh profile counts as done unless the test is about it ({ tour: true }).
export async function watchedPage(context, { tour = false } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`CSP refused ${e.blockedURI || "inline"} (${e.violatedDirective})`);
    });
  });
  if (!tour) {
    await page.addInitScript(() => {
      try {
        if (localStorage.getItem("talvora.onboardingState") === null) {
          localStorage.setItem("talvora.onboardingState", JSON.stringify({ completedAt: 1, skipped: true, stepProgress: {} }));
        }
      } catch {
        // pages without storage (about:blank) have no tour either
      }
    });
  }
  return { page, problems };
}

export function artifact(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

// A throw-away folder for one test file, holding the leak suppressions of lsanOptions: the ONNX
// runtime's, and those of the libraries named in `libraries` (e.g. fontconfig, whose caches live as
// long as the process once a PDF was written).
export function workFolder(name, libraries = []) {
  const work = mkdtempSync(path.join(tmpdir(), `talvora-e2e-${name}-`));
  writeFileSync(path.join(work, "lsan.supp"), ["libonnxruntime.so", ...libraries].map((l) => `leak:${l}\n`).join(""));
  return work;
}

// LSAN_OPTIONS for a dev server started beside workFolder's folder. The server is not a test
// executable: this gives it the known leak of the ONNX runtime library, so its exit status tells
// about our own leaks only.
export const lsanOptions = (work) => `suppressions=${path.join(work, "lsan.supp")}:print_suppressions=0`;

// A sine tone of `seconds` written as talk.wav in `work`; answers its path.
export function sineWav(work, seconds) {
  const wav = path.join(work, "talk.wav");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `sine=f=330:d=${seconds}`, wav]);
  return wav;
}

// Closes what a test file started, in this order, and checks that the dev server stopped cleanly.
export async function stopAll({ browser, models, server, work }) {
  await browser?.close();
  await models?.close();
  if (server) {
    const code = await server.stop();
    assert.equal(code, 0, `the dev server did not stop cleanly:\n${server.log()}`);
  }
  // Every process that writes into the folder has exited by now (the callers await their helpers).
  if (work) rmSync(work, { recursive: true, force: true });
}
