// The desktop window's web process (WebKitWebProcess) on the Library page while a transcription
// runs, against the same page with no job, each over 10 s in the same run: the real window under a
// private X server (Xvfb), opened through WebKitWebDriver as the window tests open it. The job is a
// five-minute recording transcribed by whisper base.en (under the small model's file name). Prints
// both figures in percent of one core and the difference (target: under 5 points), and how many
// progress events the running window held. The job's window is measured once recognition has sent
// two progress events, past the decode and the voice detection at its start.
//
// Unlike bench/library_cpu.mjs (Chromium, whose renderer does not paint the page itself), this
// counts the painting, which the web process does. On a machine without a GPU render node, as here
// under Xvfb, the host turns compositing off (WebKit would composite in software, through llvmpipe);
// WEBKIT_DISABLE_COMPOSITING_MODE=0 measures the composited window instead.
//
//   node bench/window_library_cpu.mjs     (from the checkout, after ui/dist and talvora-offline are
//                                         built; TALVORA_HOST names another executable)
//
// TALVORA_WHISPER_THREADS=4 keeps progress coming about once a second on a busy machine;
// TALVORA_BENCH_WINDOW_S sets both windows' length.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { descendants } from "./process_cpu.mjs";
import { closeWindowSession, depsDir, missing, openWindowSession, sleep, startXvfb, windowEnv, windowInvoke } from "../tests/e2e/lib/window.mjs";

// TALVORA_BENCH_WINDOW_S lengthens both windows (a slow machine may send few progress events in 10 s).
const WINDOW_MS = 1000 * Number(process.env.TALVORA_BENCH_WINDOW_S ?? 10);


const webCpuSeconds = (root) =>
  descendants(root)
    .filter((p) => p.comm.startsWith("WebKitWebProces"))
    .reduce((sum, p) => sum + p.cpu, 0);

async function measure(root) {
  const before = webCpuSeconds(root);
  const started = performance.now();
  await sleep(WINDOW_MS);
  const seconds = (performance.now() - started) / 1000;
  return (100 * (webCpuSeconds(root) - before)) / seconds;
}

async function main() {
  const why = missing();
  if (why) throw new Error(why);
  const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-window-library-"));
  const models = path.join(work, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  // Five minutes of real speech: the 11-second sample over and over.
  const long = path.join(work, "five-minutes.wav");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "27", "-i", path.join(depsDir(), "samples/jfk.wav"), "-t", "300", long]);

  const xvfb = await startXvfb("ignore", "1440x900x24");
  const env = windowEnv(work, xvfb.display, { GSETTINGS_BACKEND: "keyfile", TALVORA_MODELS_DIR: models, TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1" });
  let driver;
  let session;
  try {
    ({ driver, session } = await openWindowSession(work, env));
    const call = (command, args) => windowInvoke(session, command, args);
    await session.element("the library", '[data-testid="job-count"]', "", 120_000);
    if (descendants(driver.pid).every((p) => !p.comm.startsWith("WebKitWebProces"))) throw new Error("no web process below the driver");
    await sleep(2000);
    const idle = await measure(driver.pid);

    // The page counts the job's progress events, so the figure says how many the window held.
    await session.exec(`window.__benchProgress = [];
      window.__TALVORA_IPC__.listen("transcription-event", (p) => {
        const e = typeof p === "string" ? JSON.parse(p) : p;
        if (e.event === "progress") window.__benchProgress.push([e.stage, e.percent]);
      });`);
    const jobId = await call("enqueue_job", { request: { path: long, model_id: "whisper-small", language: "en", parallel: false } });
    const bar = `return document.querySelector('[role="progressbar"][aria-label^="Progress of five-minutes"]') !== null;`;
    await session.until("the running job's progress", bar, [], 180_000);
    // Measured while recognition runs, past the decode and the voice detection at the start.
    await session.until("recognition under way", "return window.__benchProgress.filter(([stage]) => stage === 'transcribe').length >= 2;", [], 300_000);
    const heard = await session.exec("return window.__benchProgress.length;");
    const busy = await measure(driver.pid);
    const still = await session.exec(bar);
    const during = await session.exec("return window.__benchProgress.slice(arguments[0]);", heard);
    await call("cancel_job", { jobId });
    const load = readFileSync("/proc/loadavg", "utf8").split(" ")[0];
    console.log(`library page, web process CPU over ${WINDOW_MS / 1000} s: no job ${idle.toFixed(1)} % of a core, job running ${busy.toFixed(1)} %`);
    console.log(`difference: ${(busy - idle).toFixed(1)} points (target: under 5)${still ? "" : " — the job ended during the window"}; load ${load}`);
    const shown = during.map(([stage, percent]) => `${stage} ${Math.round(percent)} %`);
    console.log(`progress events during the window: ${during.length}${during.length ? ` (${shown[0]} to ${shown.at(-1)})` : ""}`);
  } finally {
    await closeWindowSession({ session, driver, xvfb, work });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
