// Time to the first frame of a video in the window's player, through the dev server in headless
// Chromium: a 2 GB video against a small one made the same way, in the same run, with the bytes
// the server read for each. Run from tests/e2e (for its node modules) after building the dev server
// and the front end:
//
//   cd tests/e2e && node ../../bench/playback_first_frame.mjs
import { randomUUID } from "node:crypto";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

import { bytesRead, insertVideoJob, makeBigVideo } from "../tests/e2e/lib/big_video.mjs";
import { checkPrerequisites, startBrowser, startDevServer, stopAll, watchedPage } from "../tests/e2e/lib/harness.mjs";

const MIB = 1024 ** 2;

checkPrerequisites();
const work = mkdtempSync(path.join(tmpdir(), "talvora-bench-firstframe-"));
let server;
let browser;
try {
  const videos = [
    { label: "small", ...makeBigVideo(mkdtempSync(path.join(work, "small-")), 16 * MIB) },
    { label: "2 GiB", ...makeBigVideo(mkdtempSync(path.join(work, "big-")), 2 * 1024 * MIB) },
  ];
  server = await startDevServer();
  for (const v of videos) {
    v.id = randomUUID();
    insertVideoJob(server.dataDir, { id: v.id, name: `Video ${v.label}`, file: v.file, seconds: v.seconds });
  }
  browser = await startBrowser();
  const { page } = await watchedPage(browser.context);
  await page.goto(`${server.base}?token=${server.token}`);
  await page.getByTestId("job-count").filter({ hasText: "2 sessions" }).waitFor();

  for (const v of videos) {
    const before = bytesRead(server.pid);
    const started = performance.now();
    await server.openLink(`morvane://job/${v.id}?t=0`);
    // The first frame is there once the element has the data of its current position.
    await page.waitForFunction(() => (document.querySelector("[data-testid=video-pane] video")?.readyState ?? 0) >= 2, null, {
      timeout: 300_000,
    });
    v.ms = performance.now() - started;
    v.read = bytesRead(server.pid) - before;
    await page.getByRole("button", { name: "Library" }).click();
  }
  for (const v of videos) {
    console.log(
      `${v.label.padEnd(6)} ${(v.size / MIB).toFixed(0).padStart(6)} MiB: first frame after ${v.ms.toFixed(0)} ms, ${(v.read / MIB).toFixed(1)} MiB read`,
    );
  }
  console.log(`first frame, 2 GiB against small: ${(videos[1].ms / videos[0].ms).toFixed(2)}x`);
} finally {
  await stopAll({ browser, server, work });
}
