// Opening a transcript of 5,000 segments that carries 300 open assistant edits and its spots to
// check, against the same transcript without edits or spots, in headless Chromium against the real
// back end, in one run. Each is opened five times, alternating; the figures come from a Chromium
// trace of each opening: the wall time from the open request to the first drawn frame with the
// text (and, with edits, their banner and marks) in place, and the renderer main thread's busy time
// in between. Prints the medians and their ratios (target: at most 1.2×, and under 1 s).
//
// Run from tests/e2e (for its node modules) after building the dev server and the front end:
//
//   cd tests/e2e && node ../../bench/assistant_edits_open.mjs
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";

import { ownFoldersEnv, checkPrerequisites, chromiumPath, root, startDevServer, stopAll, watchedPage } from "../tests/e2e/lib/harness.mjs";
import { jobId, runSql, seedJobs } from "../tests/e2e/lib/seed.mjs";

const SEGMENTS = 5_000;
const EDITS = 300;
const RUNS = 5;
const PLAIN = jobId("be000000", 1);
const MARKED = jobId("be100000", 1);

// Timed words for every segment of a seeded job; in the marked job every tenth segment has one
// word the recogniser was unsure of.
function seedWords(dataDir, id, unsure) {
  const rows = runSql(dataDir, [["SELECT id, position, text, start_seconds FROM segments WHERE job_id = ? ORDER BY position", [id]]]);
  const statements = rows.map(([segId, position, text, start]) => {
    const words = text.split(" ").map((w, k) => ({
      word: k === 0 ? w : ` ${w}`,
      start: start + k * 0.4,
      end: start + k * 0.4 + 0.3,
      confidence: unsure && position % 10 === 0 && k === 4 ? 0.2 : 0.95,
    }));
    return ["UPDATE segments SET words_json = ? WHERE id = ?", [JSON.stringify(words), segId]];
  });
  runSql(dataDir, statements);
  return rows;
}

// Open edits spread over the transcript: two waiting for every applied one.
function seedEdits(dataDir, rows) {
  const step = Math.floor(rows.length / EDITS);
  const statements = [];
  for (let i = 0; i < EDITS; i++) {
    const [segId] = rows[i * step];
    const applied = i % 3 === 0;
    statements.push([
      `INSERT INTO assistant_edits (job_id, segment_id, word_start, old_text, new_text, class, reason, audio_check, status, client, batch_id, created_at)
       VALUES (?, ?, 4, ?, ?, 'sub_high', ?, NULL, ?, 'claude-code', 'bench', 1)`,
      [MARKED, segId, applied ? "ceded" : "seeded", applied ? "seeded" : "seated", applied ? null : "verbatim", applied ? "applied" : "pending"],
    ]);
  }
  runSql(dataDir, statements);
}

// Main-thread busy time of the page's renderer between the two marks of a trace, in ms: the union
// of the top-level tasks of the thread that recorded the marks, clipped to the window.
function mainThreadBusy(events, from, to) {
  const spans = events
    .filter((e) => e.pid === from.pid && e.tid === from.tid && e.ph === "X" && String(e.cat).includes("toplevel"))
    .map((e) => [Math.max(e.ts, from.ts), Math.min(e.ts + (e.dur ?? 0), to.ts)])
    .filter(([a, b]) => b > a)
    .sort((x, y) => x[0] - y[0]);
  let busy = 0;
  let end = -Infinity;
  for (const [a, b] of spans) {
    if (b <= end) continue;
    busy += b - Math.max(a, end);
    end = b;
  }
  return busy / 1000;
}

const require = createRequire(path.join(root, "tests/e2e/package.json"));
const { chromium } = require("playwright-core");

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

checkPrerequisites();
const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-edits-"));
let server;
let browser;
try {
  server = await startDevServer();
  seedJobs(server.dataDir, { prefix: "be000000", name: "Plain transcript", segments: SEGMENTS, createdBase: 1800000000000 });
  seedJobs(server.dataDir, { prefix: "be100000", name: "Marked transcript", segments: SEGMENTS, createdBase: 1800000100000 });
  seedWords(server.dataDir, PLAIN, false);
  seedEdits(server.dataDir, seedWords(server.dataDir, MARKED, true));
  // A browser of its own (a persistent profile cannot be traced).
  browser = await chromium.launch({
    env: ownFoldersEnv(work),
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Answers travel uncompressed, as in the desktop host (a debug build's compression would dominate).
  await context.setExtraHTTPHeaders({ "Accept-Encoding": "identity" });
  const { page } = await watchedPage(context);
  await page.goto(`${server.base}?token=${server.token}`);
  await page.getByTestId("job-row").filter({ hasText: "Marked transcript" }).waitFor();

  const openOnce = async (id, marked) => {
    const traceFile = path.join(work, `trace-${id}-${Date.now()}.json`);
    await browser.startTracing(page, { path: traceFile, categories: ["devtools.timeline", "toplevel", "blink.user_timing"] });
    await page.evaluate(() => performance.mark("open-start"));
    await server.openLink(`morvane://job/${id}?t=0`);
    // Waited for in the page with plain selectors, the same check for both (a role query walks the
    // whole page and would weigh on the figures): the text and, with edits, the banner, a mark and
    // the spots' bar over the text.
    await page.waitForFunction(
      (withEdits) =>
        document.querySelector("[data-testid=transcript-body] article") !== null &&
        (!withEdits ||
          (document.querySelector(".assistant-banner") !== null &&
            document.querySelector(".assistant-pending") !== null &&
            document.querySelector(".editor-tools") !== null)),
      marked,
      { polling: "raf", timeout: 60_000 },
    );
    // The frame after everything is in place.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => (performance.mark("open-end"), r())))));
    await browser.stopTracing();
    const trace = JSON.parse(readFileSync(traceFile, "utf8"));
    const events = trace.traceEvents ?? trace;
    const mark = (name) => events.find((e) => String(e.cat).includes("blink.user_timing") && e.name === name);
    const from = mark("open-start");
    const to = mark("open-end");
    rmSync(traceFile, { force: true });
    await page.getByRole("button", { name: "Library" }).first().click();
    await page.getByTestId("job-row").first().waitFor();
    return { wallMs: (to.ts - from.ts) / 1000, busyMs: mainThreadBusy(events, from, to) };
  };

  // A warm-up of each, then alternating runs.
  await openOnce(PLAIN, false);
  await openOnce(MARKED, true);
  const plain = [];
  const marked = [];
  for (let i = 0; i < RUNS; i++) {
    plain.push(await openOnce(PLAIN, false));
    marked.push(await openOnce(MARKED, true));
  }
  const figures = (runs) => ({ wall: median(runs.map((r) => r.wallMs)), busy: median(runs.map((r) => r.busyMs)) });
  const p = figures(plain);
  const m = figures(marked);
  console.log(`opening ${SEGMENTS} segments, median of ${RUNS} (from the trace):`);
  console.log(`  without edits or spots: ${p.wall.toFixed(0)} ms to the drawn frame, main thread busy ${p.busy.toFixed(0)} ms`);
  console.log(`  with ${EDITS} edits and spots: ${m.wall.toFixed(0)} ms to the drawn frame, main thread busy ${m.busy.toFixed(0)} ms`);
  console.log(`  ratio: ${(m.wall / p.wall).toFixed(2)}× wall, ${(m.busy / p.busy).toFixed(2)}× main thread (target: at most 1.2×, and under 1000 ms)`);
} finally {
  await stopAll({ browser, server, work });
}
