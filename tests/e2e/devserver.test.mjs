// The real front end in headless Chromium against the real back end, through the dev server.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { artifact, checkPrerequisites, startBrowser, startDevServer, stopAll, watchedPage } from "./lib/harness.mjs";

const JOB_LINK = "morvane://job/0b3c9f0e-5d1a-4c2b-9a7e-3f2d1c0b9a8e?t=12.5";
const TIMEOUT = { timeout: 60_000 };

async function waitUntil(condition, what, ms = 30_000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Calls a command from inside the page the way the page's transport does: same origin, the token
// from the page's own address.
async function invokeFromPage(page, name, args = {}) {
  return page.evaluate(
    async ([name, args]) => {
      const token = new URLSearchParams(location.search).get("token");
      const res = await fetch(`/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: await res.json() };
    },
    [name, args],
  );
}

describe("front end on the dev server", () => {
  let server;
  let browser;

  before(async () => {
    checkPrerequisites();
    server = await startDevServer();
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server }), TIMEOUT);

  test("the main root loads and lists the library through a command", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const listed = page.waitForResponse((r) => r.url().endsWith("/invoke/list_jobs"));
    await page.goto(`${server.base}?token=${server.token}`);
    const res = await listed;
    assert.equal(res.status(), 200);
    assert.deepEqual(await res.json(), []);
    await page.getByTestId("job-count").filter({ hasText: "Drop files here to add them." }).waitFor();
    await page.screenshot({ path: artifact("main.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("an event from the back end reaches the page, which then takes the pending links", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    // One timeline of what the page received on its event stream and which takes it made.
    const timeline = [];
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send("Network.enable");
    cdp.on("Network.eventSourceMessageReceived", (m) => timeline.push({ event: m.eventName, data: m.data }));
    page.on("response", (r) => {
      if (r.url().endsWith("/invoke/take_pending_job_links")) timeline.push({ take: r });
    });
    await page.goto(`${server.base}?token=${server.token}`);
    // The main root takes once at start, with its listener already up; then waits for the signal.
    await page.getByTestId("job-count").filter({ hasText: "Drop files here to add them." }).waitFor();
    await waitUntil(() => timeline.some((e) => e.take), "the first take");

    const handed = await server.openLink(JOB_LINK);
    assert.equal(handed.status, 200);
    // The back end queued the link and emitted `open-job-link` (a signal: null payload); the page's
    // listener answered with a take. The link's job is not in the library, so the take finds nothing.
    const signalled = () => timeline.findIndex((e) => e.event === "open-job-link");
    await waitUntil(() => signalled() >= 0, "open-job-link on the page's event stream");
    assert.equal(timeline[signalled()].data, "null");
    await waitUntil(() => timeline.slice(signalled()).some((e) => e.take), "the page's take after open-job-link");
    const take = timeline.slice(signalled()).find((e) => e.take).take;
    assert.equal(take.status(), 200);
    assert.deepEqual(await take.json(), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("framework calls the page may not make fail with the ACL text", TIMEOUT, async () => {
    const { page } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    for (const name of ["plugin:notification|notify", "plugin:shell|open", "plugin:updater|download"]) {
      const res = await invokeFromPage(page, name);
      assert.equal(res.status, 400, name);
      assert.deepEqual(res.body, { error: `Command ${name} not allowed by ACL` }, name);
    }
    const version = await invokeFromPage(page, "plugin:app|version");
    assert.equal(version.status, 200);
    assert.equal(typeof version.body, "string");
    await page.close();
  });

  test("the two small windows' roots render", TIMEOUT, async () => {
    // At the windows' own sizes, so the screenshots show what the desktop host shows.
    const windows = [
      ["meeting-popup", { width: 380, height: 80 }],
      ["dictation-widget", { width: 240, height: 64 }],
    ];
    for (const [view, size] of windows) {
      const { page, problems } = await watchedPage(browser.context);
      await page.setViewportSize(size);
      await page.goto(`${server.base}?view=${view}&token=${server.token}`);
      // The idle dictation pill renders nothing: its page is ready once loaded.
      if (view === "dictation-widget") await page.waitForFunction(() => document.readyState === "complete");
      else await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0);
      await page.screenshot({ path: artifact(`${view}.png`) });
      // The dev server has no popup window to size: that one command fails, and the popup only logs it.
      const windowless = (x) =>
        view === "meeting-popup" && (x.includes("set_meeting_popup_height failed: meeting popup not found") || x.includes("status of 400"));
      assert.deepEqual(problems.filter((x) => !windowless(x)), [], view);
      await page.close();
    }
  });
});
