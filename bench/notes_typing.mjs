// Typing in the notes editor over a 2,000-line meeting notes document against a bare Slate editor
// holding the same 2,000 lines, in the same run and the same browser. Each keystroke's cost is the
// renderer main thread's busy time from its keydown to the next keystroke, read from the Chromium
// trace (tasks of the page's main thread; the page waits for two frames after every key, so the
// layout and paint of a keystroke fall in its window). Prints the median and the 95th percentile of
// both and the ratio of the medians (target: at most 1.5, and under 16 ms per keystroke).
//
//   node bench/notes_typing.mjs        (from the checkout; ui/node_modules and tests/e2e/node_modules installed)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

import { ownFoldersEnv, root } from "../tests/e2e/lib/harness.mjs";

const require = createRequire(path.join(root, "tests/e2e/package.json"));
const { chromium } = require("playwright-core");

const KEYS = 60;
const WARMUP = 10;
const TEXT = "the quick brown fox jumps over the lazy dog ";
const CATEGORIES = ["toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline"].join(",");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

function serve(dir) {
  const server = createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.join(dir, rel);
    if (!file.startsWith(dir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// Per keystroke, the busy time (ms) of the renderer main thread's top-level tasks from its keydown
// to the next keydown (or to the end of the trace).
function keystrokeCosts(trace) {
  const events = JSON.parse(trace.toString("utf8")).traceEvents;
  const mains = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = (e) => mains.has(`${e.pid}:${e.tid}`);
  const keydowns = events
    .filter((e) => onMain(e) && e.name === "EventDispatch" && e.args?.data?.type === "keydown")
    .map((e) => e.ts)
    .sort((a, b) => a - b);
  const tasks = events.filter((e) => onMain(e) && e.ph === "X" && e.name === "RunTask");
  const end = Math.max(...tasks.map((t) => t.ts + (t.dur ?? 0)));
  return keydowns.map((start, i) => {
    const stop = keydowns[i + 1] ?? end;
    let busy = 0;
    for (const t of tasks) {
      const te = t.ts + (t.dur ?? 0);
      // The task that dispatches the keydown counts from its own start.
      const a = t.ts <= start && te > start ? t.ts : Math.max(start, t.ts);
      const b = Math.min(stop, te);
      if (b > a) busy += b - a;
    }
    return busy / 1000;
  });
}

async function typingCost(browser, base, editor) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(`${base}/index.html?editor=${editor}&lines=2000`);
  const box = page.getByRole("textbox");
  await box.waitFor();
  // The caret at the end of the middle line, from a real click.
  const line = box.locator(":scope > *").nth(999);
  await line.scrollIntoViewIfNeeded();
  const rect = await line.boundingBox();
  await page.mouse.click(rect.x + rect.width - 2, rect.y + rect.height / 2);
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (let i = 0; i < WARMUP; i += 1) {
    await page.keyboard.press(TEXT[i % TEXT.length]);
    await frames();
  }
  await browser.startTracing(page, { categories: CATEGORIES.split(",") });
  for (let i = 0; i < KEYS; i += 1) {
    const ch = TEXT[i % TEXT.length];
    await page.keyboard.press(ch === " " ? "Space" : ch);
    await frames();
  }
  const costs = keystrokeCosts(await browser.stopTracing());
  await page.close();
  if (costs.length < KEYS) throw new Error(`${editor}: ${costs.length} keystrokes in the trace, ${KEYS} typed`);
  return costs.slice(0, KEYS);
}

async function main() {
  const out = mkdtempSync(path.join(tmpdir(), "talvora-bench-notes-"));
  execFileSync("npx", ["vite", "build", "--config", "vite.bench.config.ts"], { cwd: path.join(root, "ui"), env: { ...process.env, NOTES_BENCH_OUT: out }, stdio: "inherit" });
  const server = await serve(out);
  const base = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    env: ownFoldersEnv(out),
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
  });
  try {
    // Alternating runs, so a busy moment of the machine does not fall on one editor only.
    const notes = [];
    const bare = [];
    for (let round = 0; round < 2; round += 1) {
      bare.push(...(await typingCost(browser, base, "bare")));
      notes.push(...(await typingCost(browser, base, "notes")));
    }
    const [n50, b50] = [quantile(notes, 0.5), quantile(bare, 0.5)];
    console.log(`2,000-line document, ${notes.length} keystrokes each, main-thread time per keystroke:`);
    console.log(`  notes editor: median ${n50.toFixed(2)} ms, p95 ${quantile(notes, 0.95).toFixed(2)} ms`);
    console.log(`  bare Slate:   median ${b50.toFixed(2)} ms, p95 ${quantile(bare, 0.95).toFixed(2)} ms`);
    console.log(`ratio (medians): ${(n50 / b50).toFixed(2)}x (target: at most 1.5x, and under 16 ms per keystroke)`);
  } finally {
    await browser.close();
    server.close();
    rmSync(out, { recursive: true, force: true });
  }
}

await main();
