// How often a long job's progress rises where the user sees it: a ten-minute spoken file (two
// espeak-ng voices taking turns, short pauses between the sentences) transcribed by whisper base.en
// with no voice-detection model installed, so the whole file is one recognition chunk. The page runs
// in headless Chromium against the built dev server; the probe reads the Library row's progress bar
// (the percent it shows) every 100 ms and the job's progress events as they arrive, and prints the
// longest time the shown figure stood still between the first rise and the end of the job, for each
// run.
//
// With TALVORA_BENCH_WINDOW=1 the page is the desktop window instead: the executable under a
// private X server (Xvfb) through WebKitWebDriver, as the window tests open it, with fresh data,
// state and config folders, the job enqueued through the window's own command channel, and the bar
// read from the window's page. Part-way through each run it photographs the window into a folder
// of its own, which it prints and keeps.
//
//   node bench/progress_gaps.mjs    (from the checkout, after the dev server and ui/dist are built;
//                                    MORVANE_DEVSERVER names the dev server; in the window,
//                                    TALVORA_HOST names the executable)
//
// TALVORA_BENCH_RUNS sets the number of runs (default 3), TALVORA_BENCH_MINUTES the file's length
// (default 10).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { homedir, tmpdir } from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

import { ownFoldersEnv, checkPrerequisites, listenEvents, root, startDevServer } from "../tests/e2e/lib/harness.mjs";
import { closeWindowSession, openWindowSession, startXvfb, which, windowEnv, windowInvoke, windowMissing } from "../tests/e2e/lib/window.mjs";

const require = createRequire(path.join(root, "tests/e2e/package.json"));
const { chromium } = require("playwright-core");
const WINDOW = process.env.TALVORA_BENCH_WINDOW === "1";

const RUNS = Number(process.env.TALVORA_BENCH_RUNS ?? 3);
const MINUTES = Number(process.env.TALVORA_BENCH_MINUTES ?? 10);
const POLL_MS = 100;

const SENTENCES = [
  "Good morning everyone, thanks for joining the weekly planning meeting.",
  "The first item on the agenda is the budget for the next quarter.",
  "We spent a little more on travel than we expected in October.",
  "Marketing would like to run two campaigns before the end of the year.",
  "Can someone from the support team share the numbers from last week?",
  "We answered almost three hundred tickets, and most of them within a day.",
  "The new release is scheduled for the second Tuesday of next month.",
  "Testing found a few problems with the import of very long recordings.",
  "I think we should fix those before we announce the release date.",
  "Let us review the hiring plan and the open positions in engineering.",
  "Please send your comments on the draft by Friday afternoon.",
  "That is everything for today, see you all next week.",
];

function depsDir() {
  if (process.env.TALVORA_DEPS_DIR) return process.env.TALVORA_DEPS_DIR;
  const cache = path.join(homedir(), ".cache/talvora-deps");
  const found = existsSync(cache) ? readdirSync(cache).map((d) => path.join(cache, d)) : [];
  const dir = found.find((d) => existsSync(path.join(d, "models/ggml-base.en.bin")));
  if (!dir) throw new Error("no dependency cache with ggml-base.en.bin (scripts/setup.sh)");
  return dir;
}

// The spoken file: every sentence in both voices, as 16 kHz mono, strung together with pauses of
// 0.4 to 1.2 s until the length is reached.
function speechFile(work, seconds) {
  const parts = path.join(work, "parts");
  mkdirSync(parts);
  const length = (wav) => Number(execFileSync("soxi", ["-D", wav], { encoding: "utf8" }));
  const said = [];
  SENTENCES.forEach((text, i) => {
    for (const [v, voice] of ["en-us", "en-gb"].entries()) {
      const raw = path.join(parts, `raw-${i}-${v}.wav`);
      const wav = path.join(parts, `s-${i}-${v}.wav`);
      execFileSync("espeak-ng", ["-v", voice, "-s", "150", "-w", raw, text]);
      execFileSync("sox", [raw, "-r", "16000", "-c", "1", "-b", "16", wav]);
      said.push({ wav, s: length(wav) });
    }
  });
  const pauses = [0.4, 0.7, 1.2, 0.5, 0.9].map((s, i) => {
    const wav = path.join(parts, `pause-${i}.wav`);
    execFileSync("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", wav, "trim", "0", String(s)]);
    return { wav, s };
  });
  // Sentence after sentence, the voices taking turns.
  const order = [];
  for (let i = 0, total = 0; total < seconds; i++) {
    const next = [said[(2 * i + (i % 2)) % said.length], pauses[i % pauses.length]];
    order.push(...next.map((p) => p.wav));
    total += next[0].s + next[1].s;
  }
  const out = path.join(work, `speech-${MINUTES}min.wav`);
  execFileSync("sox", [...order, out, "trim", "0", String(seconds)]);
  return out;
}

// The longest stretch between two rises of `series` ([{ t, stage, v }] in time order, t in ms),
// counted from its first reading to `end`: { ms, stage, v (the figure that stood), from (when it
// began) }. The figure is a stage's percent: a new stage counts as a rise.
function longestStill(series, end) {
  let worst = null;
  let at = null;
  for (const s of series) {
    if (at !== null && s.stage === at.stage && !(s.v > at.v)) continue;
    if (at !== null && (!worst || s.t - at.t > worst.ms)) worst = { ms: s.t - at.t, stage: at.stage, v: at.v, from: at.t };
    at = s;
  }
  if (at !== null && (!worst || end - at.t > worst.ms)) worst = { ms: end - at.t, stage: at.stage, v: at.v, from: at.t };
  return worst;
}

const seconds = (ms) => (ms / 1000).toFixed(1);
const stillText = (w) => (w ? `${seconds(w.ms)} s (${w.stage} at ${Math.round(w.v * 10) / 10} %, from ${seconds(w.from)} s)` : "—");

async function oneRun(browser, server, file, run) {
  const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
  await page.addInitScript(() => {
    localStorage.setItem("talvora.onboardingState", JSON.stringify({ completedAt: 1, skipped: true, stepProgress: {} }));
  });
  await page.goto(`${server.base}?token=${server.token}`);
  await page.getByTestId("job-count").waitFor();
  const events = listenEvents(server);
  const loadStart = loadAverage();
  const started = performance.now();
  const enqueued = await server.invoke("enqueue_job", { request: { path: file, model_id: "whisper-small", language: "en", parallel: false } });
  if (enqueued.status !== 200) throw new Error(`enqueue_job: ${JSON.stringify(enqueued.body)}`);
  const jobId = enqueued.body;
  // What the bar shows, read every POLL_MS; the job's progress events, timed as they were seen.
  const shown = [];
  const reported = [];
  let seen = 0;
  const ended = () => events.payloads.find((e) => ["done", "error", "cancelled"].includes(e.event) && e.job_id === jobId);
  const bar = page.getByRole("progressbar", { name: /^Progress of speech-/ });
  while (!ended()) {
    const read = await bar
      .evaluate((e) => [e.getAttribute("aria-valuenow"), e.parentElement?.querySelector(".stage")?.textContent ?? ""], null, { timeout: 1000 })
      .catch(() => null);
    const t = performance.now() - started;
    if (read !== null && read[0] !== null) shown.push({ t, v: Number(read[0]), stage: read[1] });
    for (; seen < events.payloads.length; seen++) {
      const e = events.payloads[seen];
      if (e.event === "progress" && e.job_id === jobId) reported.push({ t, v: e.percent, stage: e.stage });
    }
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  const end = performance.now() - started;
  await events.stop();
  await page.context().close();
  return report(run, ended().event, { shown, reported, end, loadStart });
}

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

// Prints one run's figures; answers the bar's longest still time.
function report(run, outcome, { shown, reported, end, loadStart }) {
  const bars = longestStill(shown, end);
  const evs = longestStill(reported, end);
  console.log(`run ${run}: job ${outcome} after ${seconds(end)} s; load ${loadStart} -> ${loadAverage()}`);
  console.log(`  bar read ${shown.length} times, longest still ${stillText(bars)}`);
  console.log(`  ${reported.length} progress events, longest without a rise ${stillText(evs)}`);
  if (process.env.TALVORA_BENCH_TRACE) {
    for (const r of reported) console.log(`    ${seconds(r.t)} s ${r.stage} ${r.v.toFixed(2)}`);
  }
  return bars;
}

// The page's side of a window run: the job's events kept as they arrive, and one reading of the bar
// with the events that came since the last.
const WINDOW_LISTEN = `window.__benchEvents = [];
  window.__TALVORA_IPC__.listen("transcription-event", (p) => window.__benchEvents.push(typeof p === "string" ? JSON.parse(p) : p));`;
const WINDOW_READ = `const [seen] = arguments;
  const bar = document.querySelector('[role="progressbar"][aria-label^="Progress of speech-"]');
  return { v: bar?.getAttribute("aria-valuenow") ?? null, stage: bar?.parentElement?.querySelector(".stage")?.textContent ?? "",
    events: window.__benchEvents.slice(seen) };`;

async function windowRun(session, file, run, shots) {
  const call = (command, args) => windowInvoke(session, command, args);
  const loadStart = loadAverage();
  const started = performance.now();
  const jobId = await call("enqueue_job", { request: { path: file, model_id: "whisper-small", language: "en", parallel: false } });
  const shown = [];
  const reported = [];
  let seen = 0;
  let outcome = null;
  let shot = null;
  while (outcome === null) {
    const read = await session.exec(WINDOW_READ, seen).catch(() => null);
    const t = performance.now() - started;
    if (read !== null) {
      if (read.v !== null) shown.push({ t, v: Number(read.v), stage: read.stage });
      seen += read.events.length;
      for (const e of read.events.filter((e) => e.job_id === jobId)) {
        if (e.event === "progress") reported.push({ t, v: e.percent, stage: e.stage });
        if (["done", "error", "cancelled"].includes(e.event)) outcome = e.event;
      }
      // A photograph of the row half-way through recognition (taking it holds up the readings for
      // about as long as the window takes to paint).
      if (shot === null && read.v !== null && read.stage.startsWith("Transcrib") && Number(read.v) >= 60) {
        shot = path.join(shots, `run-${run}-${Math.round(t / 1000)}s-${read.stage.replace(/\W+/g, "_")}-${read.v}.png`);
        await session.screenshot(shot);
      }
    }
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  const end = performance.now() - started;
  if (shot) console.log(`  photograph: ${shot}`);
  return report(run, outcome, { shown, reported, end, loadStart });
}

async function windowMain(work, models, file) {
  const why = windowMissing([[which("espeak-ng"), "espeak-ng"]]);
  if (why) throw new Error(why);
  const shots = mkdtempSync(path.join(tmpdir(), "talvora-bench-progress-shots-"));
  const xvfb = await startXvfb("ignore", "1440x900x24");
  const env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: models, TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1" });
  let driver;
  let session;
  try {
    ({ driver, session } = await openWindowSession(work, env));
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    await session.exec(WINDOW_LISTEN);
    const longest = [];
    for (let run = 1; run <= RUNS; run++) longest.push(await windowRun(session, file, run, shots));
    return longest;
  } finally {
    await closeWindowSession({ session, driver, xvfb });
  }
}

async function main() {
  if (!WINDOW) checkPrerequisites();
  const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-progress-"));
  const models = path.join(work, "models");
  mkdirSync(models);
  // Whisper alone: no voice-detection model.
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  const file = speechFile(work, MINUTES * 60);
  if (WINDOW) {
    try {
      const longest = await windowMain(work, models, file);
      console.log(`longest still time of the window's bar per run: ${longest.map((w) => (w ? `${seconds(w.ms)} s` : "—")).join(", ")} (target: at most 10 s)`);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
    return;
  }
  const server = await startDevServer({ env: { TALVORA_MODELS_DIR: models, TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1" } });
  const browser = await chromium.launch({
    env: ownFoldersEnv(work),
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
  });
  try {
    const longest = [];
    for (let run = 1; run <= RUNS; run++) longest.push(await oneRun(browser, server, file, run));
    console.log(`longest still time of the bar per run: ${longest.map((w) => (w ? `${seconds(w.ms)} s` : "—")).join(", ")} (target: at most 10 s)`);
  } finally {
    await browser.close();
    await server.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
