// A 2 GB video in headless Chromium against the real back end: it starts playing, and seeks far
// into the file, with only a small part of the file read (the dev server's bytes read are
// counted), and the page processes stay small. The video is made by ffmpeg in the test's own folder.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { bytesRead, insertVideoJob, makeBigVideo, pageProcessMemory } from "./lib/big_video.mjs";
import { checkPrerequisites, startBrowser, startDevServer, stopAll, watchedPage } from "./lib/harness.mjs";

const TIMEOUT = { timeout: 600_000 };
const GIB = 1024 ** 3;
const JOB = randomUUID();

describe("a 2 GB video on the dev server", () => {
  let server;
  let browser;
  let work;
  let video;

  before(async () => {
    checkPrerequisites();
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-bigvideo-"));
    video = makeBigVideo(work, 2 * GIB);
    server = await startDevServer();
    insertVideoJob(server.dataDir, { id: JOB, name: "Long screen recording", file: video.file, seconds: video.seconds });
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("starts and seeks with a small part of the file read, the page staying small", TIMEOUT, async (t) => {
    assert.ok(video.size >= 2 * GIB, `the video has ${video.size} bytes`);
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-count").filter({ hasText: "1 session" }).waitFor();
    const before = bytesRead(server.pid);

    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    await page.getByTestId("video-pane").locator("video").waitFor();
    await page.getByRole("group", { name: "Player" }).waitFor();
    // The player's own key: Control+K plays and pauses.
    await page.locator("body").press("Control+k");
    await page.waitForFunction(() => document.querySelector("[data-testid=video-pane] video").currentTime > 2, null, { timeout: 120_000 });

    // Far into the file: the player asks for the bytes there.
    const target = Math.floor(video.seconds * 0.75);
    await page.evaluate((t) => {
      document.querySelector("[data-testid=video-pane] video").currentTime = t;
    }, target);
    await page.waitForFunction(
      (t) => {
        const v = document.querySelector("[data-testid=video-pane] video");
        return v.currentTime >= t && v.readyState >= 3 && !v.seeking;
      },
      target,
      { timeout: 120_000 },
    );

    const read = bytesRead(server.pid) - before;
    assert.ok(read < video.size / 10, `${read} bytes read of a file of ${video.size}`);
    const pages = pageProcessMemory(browser.profile);
    t.diagnostic(`${read} bytes read of ${video.size}; page processes ${pages.join(", ")} bytes`);
    assert.ok(pages.length > 0, "the page processes are found");
    assert.ok(Math.max(...pages) < 500 * 1024 * 1024, `page processes of ${pages.join(", ")} bytes`);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
