// The desktop window's web process (WebKitWebProcess) and the back end in the meeting view while an
// audio recording runs, against the same view with nothing recording, each over 10 s in the same
// run: the real window under a private X server (Xvfb), opened through WebKitWebDriver as the window
// tests open it, its microphone and system audio from a private sound server (a looped voice and a
// tone). Prints both processes' figures in percent of one core and the web process's difference
// (target: under 5 points), and how many recording ticks the window held meanwhile. The idle figure
// is taken after the recording was discarded, with the view back at "Ready".
//
// Compositing is off under Xvfb as in bench/window_library_cpu.mjs, so the figure counts the
// painting, which the web process does.
//
//   node bench/window_meeting_cpu.mjs     (from the checkout, after ui/dist and talvora-offline are
//                                         built; TALVORA_HOST names another executable,
//                                         TALVORA_UI_DIR another built front end)
//
// TALVORA_BENCH_WINDOW_S sets both windows' length; TALVORA_BENCH_WATCH_CHANGES=1 also counts the
// changes made to the main window's page while recording.
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { descendants } from "./process_cpu.mjs";
import { soundServerMissing, startSoundServer } from "../tests/e2e/lib/sound_server.mjs";
import { closeWindowSession, hostPath, missing, openWindowSession, sleep, startXvfb, windowEnv } from "../tests/e2e/lib/window.mjs";

const WINDOW_MS = 1000 * Number(process.env.TALVORA_BENCH_WINDOW_S ?? 10);
const WATCH_CHANGES = process.env.TALVORA_BENCH_WATCH_CHANGES === "1";
// The kernel keeps the first 15 bytes of a command's name.
const HOST_COMM = path.basename(hostPath).slice(0, 15);


// CPU seconds so far of each web process and of the back end below the driver.
function cpuSeconds(root) {
  const procs = descendants(root);
  const web = new Map(procs.filter((p) => p.comm.startsWith("WebKitWebProces")).map((p) => [p.pid, p.cpu]));
  return { web, host: procs.filter((p) => p.comm === HOST_COMM).reduce((s, p) => s + p.cpu, 0) };
}

// Percent of a core over the window: all web processes together, each one (the main window's and
// the small windows' pages each have their own), and the back end.
async function measure(root) {
  const before = cpuSeconds(root);
  const started = performance.now();
  await sleep(WINDOW_MS);
  const seconds = (performance.now() - started) / 1000;
  const after = cpuSeconds(root);
  const each = [...after.web].map(([pid, cpu]) => (100 * (cpu - (before.web.get(pid) ?? 0))) / seconds).sort((a, b) => b - a);
  return { web: each.reduce((s, x) => s + x, 0), each, host: (100 * (after.host - before.host)) / seconds };
}
const eachText = (m) => m.each.map((x) => x.toFixed(1)).join(" + ");
const tableText = (t) =>
  Object.entries(t)
    .sort((a, b) => b[1] - a[1])
    .map(([k, n]) => `${k} ${n}`)
    .join(", ") || "none";

// Every event name the pages listen for.
const EVENT_NAMES = [
  "transcription-event",
  "meeting-state-changed",
  "meeting-recording-ingested",
  "recording-prep-linked",
  "assistant-meeting-changed",
  "assistant-edits-changed",
  "open-files",
  "open-job-link",
  "open-meeting-notes",
  "dictation-state-changed",
  "dictation-level",
  "dictation-event",
];

async function main() {
  const why = missing() ?? soundServerMissing();
  if (why) throw new Error(why);
  const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-window-meeting-"));
  mkdirSync(path.join(work, "models"));
  const xvfb = await startXvfb("ignore", "1440x900x24");
  let sound;
  let driver;
  let session;
  try {
    sound = await startSoundServer(work, "Let us begin the meeting.");
    const env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: path.join(work, "models"), ...sound.env });
    // The window tests always load the built-in front end; a benchmark may compare another build.
    if (process.env.TALVORA_UI_DIR) env.TALVORA_UI_DIR = process.env.TALVORA_UI_DIR;
    ({ driver, session } = await openWindowSession(work, env));
    const clickFound = async (what, css, text = "") => {
      for (let attempt = 1; ; attempt++) {
        try {
          return await session.click(await session.element(what, css, text, 60_000));
        } catch (e) {
          if (attempt === 5 || !/stale element/.test(e.message)) throw e;
        }
      }
    };
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    const procs = descendants(driver.pid);
    if (procs.every((p) => !p.comm.startsWith("WebKitWebProces"))) throw new Error("no web process below the driver");
    if (procs.every((p) => p.comm !== HOST_COMM)) throw new Error(`no ${HOST_COMM} below the driver`);

    // What reaches the main window meanwhile: the events by name (a transcription event by its
    // kind), and with TALVORA_BENCH_WATCH_CHANGES=1 the changes made to its page, by the element
    // changed (the watching costs CPU of its own, so the figures of such a run read high).
    await session.exec(`window.__benchTicks = 0;
      window.__benchEvents = {};
      window.__benchChanges = {};
      window.__benchCounting = false;
      const count = (table, key) => { if (window.__benchCounting) table[key] = (table[key] ?? 0) + 1; };
      for (const name of ${JSON.stringify(EVENT_NAMES)}) {
        window.__TALVORA_IPC__.listen(name, (p) => {
          const e = typeof p === "string" ? JSON.parse(p) : p;
          if (name === "transcription-event" && e && e.event === "recording_tick") window.__benchTicks++;
          count(window.__benchEvents, name === "transcription-event" && e ? name + ":" + e.event : name);
        });
      }
      const where = (n) => {
        const el = n.nodeType === 1 ? n : n.parentElement;
        if (!el) return "?";
        const id = el.getAttribute("data-testid") || el.getAttribute("aria-label") || String(el.className || el.tagName);
        return el.tagName.toLowerCase() + "(" + id + ")";
      };
      if (${WATCH_CHANGES}) new MutationObserver((records) => {
        for (const r of records) count(window.__benchChanges, r.type + " " + where(r.target) + (r.attributeName ? " @" + r.attributeName : ""));
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
    await clickFound("the Record button", ".sidebar-actions button", "Record");
    await session.element("the recording bar recording", '.recording-bar[data-phase="recording"]', "Recording", 60_000);
    await session.until("the time moves", `return document.querySelector('[data-testid="meeting-timer"]')?.textContent !== "0:00";`, [], 60_000);
    await sleep(2000);
    const ticksBefore = await session.exec("window.__benchCounting = true; return window.__benchTicks;");
    const busy = await measure(driver.pid);
    const ticks = (await session.exec("window.__benchCounting = false; return window.__benchTicks;")) - ticksBefore;
    const received = await session.exec("return window.__benchEvents;");
    const changes = await session.exec("return window.__benchChanges;");
    const still = await session.exec(`return document.querySelector('.recording-bar[data-phase="recording"]') !== null;`);

    await clickFound("Discard", ".recording-bar button", "Discard");
    await clickFound("Discard, confirmed", '.recording-bar [role="group"] button', "Discard");
    await session.element("the recording bar ready", '.recording-bar[data-phase="idle"]', "Ready", 60_000);
    await sleep(2000);
    const idle = await measure(driver.pid);
    const load = readFileSync("/proc/loadavg", "utf8").trim();
    console.log(`meeting view, CPU over ${WINDOW_MS / 1000} s in % of a core:`);
    console.log(`  web process: idle ${idle.web.toFixed(1)}, recording ${busy.web.toFixed(1)}; difference ${(busy.web - idle.web).toFixed(1)} points (target: under 5)`);
    console.log(`  each web process: idle ${eachText(idle)}; recording ${eachText(busy)}`);
    console.log(`  back end:    idle ${idle.host.toFixed(1)}, recording ${busy.host.toFixed(1)}`);
    console.log(`recording ticks during the window: ${ticks}${still ? "" : " — the recording ended during the window"}; /proc/loadavg ${load}`);
    console.log(`  events the main window received while recording: ${tableText(received)}`);
    if (WATCH_CHANGES) console.log(`  changes to the main window's page while recording: ${tableText(changes)}`);
  } finally {
    await closeWindowSession({ session, driver, xvfb });
    await sound?.stop();
    await closeWindowSession({ work });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
