// Figures for big libraries in headless Chromium against the real back end, printed rather than
// held to tight limits (the machine is shared): how long a transcript of 5,000 segments takes to
// open, and how a library of 10,000 jobs behaves while it is scrolled and paged, with the number
// of rows in the page staying small throughout. Only generous bounds are asserted.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, startBrowser, startDevServer, stopAll, until, watchedPage } from "./lib/harness.mjs";
import { seedJobs } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const LIBRARY_JOBS = 10_000;
const SEGMENTS = 5_000;
const LONG_JOB = "1a000000-0000-4000-8000-000000000001";
// Far above any real figure: these catch a view that hangs, not one that is slow.
const OPEN_BOUND_MS = 10_000;
const FRAME_BOUND_MS = 2_000;
const ROW_BOUND = 60;
// Paragraphs go into the page and are drawn by chunks of a few dozen: a few chunks at a time.
const OPEN_PARAGRAPH_BOUND = 400;
const DRAWN_PARAGRAPH_BOUND = 200;

// Paragraphs the browser lays out and paints: those not skipped as off screen.
const drawnParagraphs = (body) =>
  [...body.querySelectorAll("article")].filter((a) => a.checkVisibility({ contentVisibilityAuto: true })).length;

// A page whose failed calls are named (Chromium's console line for them does not say which).
async function openWatched(browser) {
  const watched = await watchedPage(browser.context);
  const refused = [];
  watched.page.on("response", (r) => {
    if (r.status() >= 400) refused.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  return { ...watched, refused };
}

// How long the page waited for the last answer of a command (resource timing).
const callMs = (page, name) =>
  page.evaluate(
    (path) => performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === path).at(-1)?.duration ?? NaN,
    `/invoke/${name}`,
  );

// Frame intervals in the page while `work` runs: collected with requestAnimationFrame.
async function withFrames(page, work) {
  await page.evaluate(() => {
    const w = window;
    w.__frames = [];
    w.__framesOn = true;
    let last = performance.now();
    const tick = (t) => {
      w.__frames.push(t - last);
      last = t;
      if (w.__framesOn) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await work();
  return page.evaluate(() => {
    window.__framesOn = false;
    return window.__frames.slice(1);
  });
}

function frameFigures(frames) {
  const sorted = [...frames].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
  return { frames: frames.length, medianMs: at(0.5).toFixed(1), p95Ms: at(0.95).toFixed(1), maxMs: (sorted.at(-1) ?? 0).toFixed(1) };
}

describe("figures for big libraries on the dev server", () => {
  let server;
  let browser;

  before(async () => {
    checkPrerequisites();
    server = await startDevServer();
    const started = Date.now();
    seedJobs(server.dataDir, { prefix: "1b000000", name: "Library job", count: LIBRARY_JOBS, segments: 2 });
    // Newest of all, so it heads the first page.
    seedJobs(server.dataDir, { prefix: "1a000000", name: "Long transcript", count: 1, segments: SEGMENTS, createdBase: 1800000000000 });
    console.log(`seeded ${LIBRARY_JOBS + 1} jobs and ${SEGMENTS} segments in ${Date.now() - started} ms`);
    browser = await startBrowser();
    // The dev server compresses answers the browser accepts compressed, Brotli first; on a debug
    // build that alone takes half a minute for the 13 MB job list. The desktop host passes answers
    // uncompressed in memory, so the figures are taken that way too.
    await browser.context.setExtraHTTPHeaders({ "Accept-Encoding": "identity" });
  }, TIMEOUT);

  after(() => stopAll({ browser, server }), TIMEOUT);

  test("a library of 10,000 jobs keeps few rows in the page while scrolled and paged", TIMEOUT, async () => {
    const { page, problems, refused } = await openWatched(browser);
    await page.goto(`${server.base}?token=${server.token}`);
    const first = await page.evaluate(() => performance.now());
    await page.getByTestId("job-row").first().waitFor({ timeout: 120_000 });
    const shown = await page.evaluate(() => performance.now());
    await page.getByTestId("job-count").filter({ hasText: /10,?001/ }).waitFor();
    console.log(
      `library of ${LIBRARY_JOBS + 1} jobs: first rows ${(shown - first).toFixed(0)} ms after the page's scripts ran ` +
        `(of which list_jobs ${(await callMs(page, "list_jobs")).toFixed(0)} ms)`,
    );

    let mostRows = 0;
    const count = async () => {
      mostRows = Math.max(mostRows, await page.getByTestId("job-row").count());
    };
    const frames = await withFrames(page, async () => {
      const box = await page.locator("main").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      for (let i = 0; i < 10; i++) {
        await page.mouse.wheel(0, 400);
        await count();
      }
      // Paging walks through the list; each page replaces the rows rather than adding to them.
      for (let i = 0; i < 20; i++) {
        await page.getByRole("button", { name: "Go to next page" }).click();
        await count();
      }
      for (let i = 0; i < 10; i++) {
        await page.mouse.wheel(0, -400);
        await count();
      }
    });
    const figures = frameFigures(frames);
    console.log(`library scrolled and paged: at most ${mostRows} rows in the page; frames ${JSON.stringify(figures)}`);
    assert.ok(mostRows > 0 && mostRows <= ROW_BOUND, `rows in the page: ${mostRows}`);
    assert.ok(Number(figures.maxMs) < FRAME_BOUND_MS, `a frame took ${figures.maxMs} ms`);
    assert.deepEqual(refused, []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The editor holds every paragraph in its document, but puts them into the page a chunk at a time
  // (those on screen first) and the browser lays out and paints only the chunks near the screen.
  // Both counts are asserted: a view that draws all 5,000 paragraphs again fails here.
  test("a transcript of 5,000 segments opens and scrolls with few paragraphs drawn", TIMEOUT, async () => {
    const { page, problems, refused } = await openWatched(browser);
    await page.goto(`${server.base}?token=${server.token}`);
    const row = page.getByTestId("job-row").filter({ hasText: "Long transcript 00001" });
    await row.waitFor({ timeout: 120_000 });

    // From the click to the first paragraphs on screen, measured in the page.
    const openMs = await page.evaluate(async () => {
      const button = [...document.querySelectorAll("[data-testid=job-row] .row-button")].find((b) => b.textContent === "Long transcript 00001");
      performance.mark("transcript-open");
      button.click();
      await new Promise((resolve) => {
        const check = () => (document.querySelector("[data-testid=transcript-body] article") ? resolve() : requestAnimationFrame(check));
        check();
      });
      // One more frame: the paragraphs are painted.
      await new Promise((r) => requestAnimationFrame(() => r()));
      performance.mark("transcript-shown");
      const inPage = document.querySelectorAll("[data-testid=transcript-body] article").length;
      return { ms: performance.measure("transcript", "transcript-open", "transcript-shown").duration, inPage };
    });
    console.log(
      `transcript of ${SEGMENTS} segments opened in ${openMs.ms.toFixed(0)} ms (of which get_job ${(await callMs(page, "get_job")).toFixed(0)} ms), ` +
        `${openMs.inPage} paragraphs in the page when first shown`,
    );
    assert.ok(openMs.ms < OPEN_BOUND_MS, `opening took ${openMs.ms} ms`);
    assert.ok(openMs.inPage > 0 && openMs.inPage <= OPEN_PARAGRAPH_BOUND, `paragraphs in the page when first shown: ${openMs.inPage}`);

    const body = page.getByTestId("transcript-body");
    let mostParagraphs = 0;
    const frames = await withFrames(page, async () => {
      for (let i = 1; i <= 20; i++) {
        await body.evaluate((el, f) => (el.scrollTop = el.scrollHeight * f), i / 20);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
        mostParagraphs = Math.max(mostParagraphs, await body.evaluate(drawnParagraphs));
      }
    });
    // The last segment is reachable at the end of the scroll, and editable there.
    const last = body.locator("article", { hasText: `Line ${SEGMENTS} of the seeded transcript` });
    await last.waitFor();
    await last.locator(".paragraph-text").click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Edited.");
    await page.keyboard.press("Control+s");
    const lastText = async () => (await server.invoke("get_job", { jobId: LONG_JOB })).body.segments.at(-1).text;
    await until(async () => (await lastText()).endsWith(" Edited."), "the edited line to be stored");
    assert.equal(await lastText(), `Line ${SEGMENTS} of the seeded transcript, spoken clearly. Edited.`);
    const figures = frameFigures(frames);
    console.log(`transcript scrolled to the end: at most ${mostParagraphs} paragraphs drawn; frames ${JSON.stringify(figures)}`);
    assert.ok(mostParagraphs > 0 && mostParagraphs <= DRAWN_PARAGRAPH_BOUND, `paragraphs drawn: ${mostParagraphs}`);
    assert.ok(Number(figures.maxMs) < FRAME_BOUND_MS, `a frame took ${figures.maxMs} ms`);
    assert.deepEqual(refused, []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
