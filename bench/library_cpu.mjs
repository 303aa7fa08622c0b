// The web page's CPU on the Library page while a transcription runs, against the same page with no
// job, each over 10 s in the same run. The page runs in Chromium against the real back end (the
// built morvane-devserver); the job is a five-minute recording transcribed by whisper base.en.
// Prints both figures in percent of one core and the difference (target: under 5 points).
//
//   node bench/library_cpu.mjs        (from the checkout, after the dev server and ui/dist are built)
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from "node:fs";
import { homedir, tmpdir } from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

import { ownFoldersEnv, checkPrerequisites, root, startDevServer } from "../tests/e2e/lib/harness.mjs";

const require = createRequire(path.join(root, "tests/e2e/package.json"));
const { chromium } = require("playwright-core");

const WINDOW_MS = 10_000;

function depsDir() {
  if (process.env.TALVORA_DEPS_DIR) return process.env.TALVORA_DEPS_DIR;
  const cache = path.join(homedir(), ".cache/talvora-deps");
  const found = existsSync(cache) ? readdirSync(cache).map((d) => path.join(cache, d)) : [];
  const dir = found.find((d) => existsSync(path.join(d, "models/ggml-base.en.bin")));
  if (!dir) throw new Error("no dependency cache with ggml-base.en.bin (scripts/setup.sh)");
  return dir;
}

// The renderer processes' CPU seconds so far, from the browser's own process list.
async function rendererCpuSeconds(cdp) {
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  return processInfo.filter((p) => p.type === "renderer").reduce((sum, p) => sum + p.cpuTime, 0);
}

async function measure(cdp) {
  const before = await rendererCpuSeconds(cdp);
  const started = performance.now();
  await new Promise((r) => setTimeout(r, WINDOW_MS));
  const seconds = (performance.now() - started) / 1000;
  return (100 * ((await rendererCpuSeconds(cdp)) - before)) / seconds;
}

async function main() {
  checkPrerequisites();
  const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-library-"));
  const models = path.join(work, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  // Five minutes of real speech: the 11-second sample over and over.
  const long = path.join(work, "five-minutes.wav");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "27", "-i", path.join(depsDir(), "samples/jfk.wav"), "-t", "300", long]);

  const server = await startDevServer({ env: { TALVORA_MODELS_DIR: models, TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1" } });
  const browser = await chromium.launch({
    env: ownFoldersEnv(work),
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
  });
  try {
    const page = await (await browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage();
    const cdp = await browser.newBrowserCDPSession();
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-count").waitFor();
    await new Promise((r) => setTimeout(r, 2000));
    const idle = await measure(cdp);

    const enqueued = await server.invoke("enqueue_job", { request: { path: long, model_id: "whisper-small", language: "en", parallel: false } });
    if (enqueued.status !== 200) throw new Error(`enqueue_job: ${JSON.stringify(enqueued.body)}`);
    await page.getByRole("progressbar", { name: /^Progress of five-minutes/ }).waitFor({ timeout: 120_000 });
    const busy = await measure(cdp);
    const still = await page.getByRole("progressbar", { name: /^Progress of five-minutes/ }).count();
    await server.invoke("cancel_job", { jobId: enqueued.body });

    console.log(`library page, renderer CPU over ${WINDOW_MS / 1000} s: no job ${idle.toFixed(1)} % of a core, job running ${busy.toFixed(1)} %`);
    console.log(`difference: ${(busy - idle).toFixed(1)} points (target: under 5)${still ? "" : " — the job ended during the window"}`);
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
