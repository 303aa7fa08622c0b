// The AI-assistant settings and the assistant's corrections in headless Chromium against the real
// back end: "Allow AI assistants" by keyboard makes the bridge socket appear, sharing everything and
// the Clean profile are stored in settings.json; corrections sent by the MCP SDK's client through
// `talvora-offline --mcp` show in the activity list with their tool label and edit summary, then
// as marks and a banner in the transcript, where they are accepted, undone, kept and rejected from
// their popovers, and "Keep applied" clears only the applied marks. axe checks and screenshots in both themes.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";
import { hostPath } from "./lib/window.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const TIMEOUT = { timeout: 300_000 };
const JOB = "7a5e0000-0000-4000-8000-000000000001";

describe("assistant settings and corrections on the dev server", () => {
  let server;
  let browser;
  let work;
  let xdg;

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("assistant-ui");
    xdg = path.join(work, "xdg");
    server = await startDevServer({ env: { XDG_DATA_HOME: xdg, LSAN_OPTIONS: lsanOptions(work) } });
    const [first, second] = insertTranscriptJob(server.dataDir, {
      id: JOB,
      name: "Budget review",
      media: "/recordings/budget.wav",
      duration: 8,
      speakers: ["Anna", "Bram"],
      paragraphs: [
        [0, "SPEAKER_00", "The budget for the harbor project grows by ten percent."],
        [4, "SPEAKER_01", "Then the harbour plan needs a new timeline."],
      ],
    });
    // Transcribed by the engine whose swapped words apply without listening again.
    runSql(server.dataDir, [["UPDATE jobs SET model_id = 'parakeet-tdt-0.6b-v3' WHERE id = ?", [JOB]]]);
    server.firstSegment = first;
    server.secondSegment = second;
    browser = await startBrowser();
  }, TIMEOUT);

  after(async () => {
    if (mcp) await mcp.close();
    await stopAll({ browser, server, work });
  }, TIMEOUT);

  // Tool calls come from an assistant program: the MCP SDK's client, which starts `talvora-offline
  // --mcp` and reaches the dev server through the bridge socket under the same XDG_DATA_HOME.
  let mcp;
  const callTool = async (name, args) => {
    if (!mcp) {
      const env = { ...process.env, XDG_DATA_HOME: xdg, LSAN_OPTIONS: lsanOptions(work) };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      const transport = new StdioClientTransport({ command: hostPath, args: ["--mcp"], env, stderr: "pipe" });
      const client = new Client({ name: "e2e-assistant", version: "1.0.0" });
      await client.connect(transport);
      mcp = client;
    }
    const result = await mcp.callTool({ name, arguments: args });
    const text = result.content.map((c) => c.text).join("");
    assert.equal(result.isError ?? false, false, text);
    return text;
  };
  test("access, sharing and profile; corrections in the activity list and the transcript", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const refused = [];
    page.on("response", (r) => {
      if (r.status() === 400) refused.push(new URL(r.url()).pathname);
    });
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-row").filter({ hasText: "Budget review" }).waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("navigation", { name: "Settings categories" }).getByRole("button", { name: "AI assistants" }).click();
    const category = page.getByTestId("settings-assistants");
    await category.getByText("No requests yet.").waitFor();

    // Access on by keyboard: the socket appears, private to this user.
    const sock = path.join(xdg, "com.talvora.offline", "bridge.sock");
    assert.equal(existsSync(sock), false);
    const main = category.getByRole("switch", { name: /Allow AI assistants/ });
    await until(async () => !(await main.isDisabled()), "the access record");
    await main.press("Space");
    await until(() => existsSync(sock), "the bridge socket");
    assert.equal(statSync(sock).mode & 0o777, 0o600);

    const settingsFile = () => JSON.parse(readFileSync(path.join(server.dataDir, "settings.json"), "utf8")).assistant_access;
    const everything = category.getByRole("checkbox", { name: "Everything, new folders too" });
    await until(async () => !(await everything.isDisabled()), "the sharing controls");
    await everything.press("Space");
    await until(() => settingsFile().all_folders === true, "everything shared in settings.json");
    await category.locator("summary").filter({ hasText: "Advanced" }).press("Enter");
    const clean = category.getByRole("radio", { name: /^Clean/ });
    await until(async () => !(await clean.isDisabled()), "the profile choice");
    await clean.press("Space");
    await until(() => settingsFile().edit_profile === "clean", "the Clean profile in settings.json");
    assert.deepEqual(settingsFile(), {
      enabled: true, folder_ids: [], all_folders: true, unfiled: false, edit_profile: "clean", meeting_follow_up: false, follow_up_command: "",
    });

    // An assistant reads the transcript and corrects it: the swapped words apply; the number
    // written in digits, the removed word and the added one wait.
    const review = await callTool("review_transcript", { job_id: JOB });
    const base = /base_version="([^"]+)"/.exec(review)?.[1];
    assert.ok(base, review);
    const second = server.secondSegment;
    await callTool("propose_edits", {
      job_id: JOB,
      base_version: base,
      edits: [
        { segment_id: server.firstSegment, w: 4, old: "harbor", new: "harbour" },
        { segment_id: server.firstSegment, w: 8, old: "ten", new: "10" },
        { segment_id: second, w: 3, old: "plan", new: "scheme" },
        { segment_id: second, w: 4, old: "needs", new: "requires" },
        { segment_id: second, w: 6, old: "new", new: "" },
        { segment_id: second, w: 7, old: "timeline.", new: "timeline today." },
      ],
    });
    const activity = category.getByTestId("assistant-activity");
    const entry = activity.getByRole("listitem").filter({ hasText: "Propose corrections" });
    await entry.waitFor({ timeout: 10_000 });
    await entry.getByText(/^e2e-assistant · [\d,]+ characters sent · Budget review$/).waitFor();
    await entry.getByText("3 applied · 3 to review").waitFor();
    await inBothThemes(page, "settings-assistants", ".settings-content");

    // The transcript: a solid mark for the applied word, a dashed one with the proposed number.
    await page.getByRole("button", { name: "Back" }).first().click();
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const banner = page.getByRole("region", { name: "e2e-assistant's corrections" });
    await banner.getByText("e2e-assistant: 3 changes applied · 3 to review").waitFor();
    const body = page.getByTestId("transcript-body");
    const textOf = (id) => runSql(server.dataDir, [["SELECT text FROM segments WHERE id = ?", [id]]])[0][0];
    const applied = body.locator(".assistant-applied");
    const pending = body.locator(".assistant-pending");
    await applied.filter({ hasText: "harbour" }).waitFor();
    await pending.filter({ hasText: "ten" }).waitFor();
    assert.equal(await pending.filter({ hasText: "ten" }).locator(".assistant-tail").textContent(), "→ 10");
    assert.equal(textOf(second), "Then the harbour scheme requires a new timeline.");

    // Accept from a suggestion's popover: the number is written.
    await pending.filter({ hasText: "ten" }).click();
    const popover = page.getByRole("dialog", { name: "e2e-assistant's suggestion" });
    await popover.getByText("e2e-assistant suggests · Spelling or punctuation").waitFor();
    await popover.getByText("Changes to punctuation, capitals or spelling wait for you.").waitFor();
    await inBothThemes(page, "assistant-edit-popover");
    await popover.getByRole("button", { name: "Accept" }).press("Enter");
    await body.getByText("grows by 10 percent.", { exact: false }).waitFor();
    await until(async () => (await pending.filter({ hasText: "ten" }).count()) === 0, "the accepted mark gone");

    // Undo from a change's popover: the old word is back, in the text and the store.
    const change = page.getByRole("dialog", { name: "e2e-assistant's change" });
    await applied.filter({ hasText: "scheme" }).click();
    await change.getByRole("button", { name: "Undo" }).press("Enter");
    await body.getByText("harbour plan requires", { exact: false }).waitFor();
    await until(async () => textOf(second) === "Then the harbour plan requires a new timeline.", "the undo stored");
    assert.equal(await applied.filter({ hasText: "scheme" }).count(), 0);

    // Keep from a change's popover: the mark goes, the word stays.
    await applied.filter({ hasText: "harbour" }).click();
    await change.getByRole("button", { name: "Keep" }).press("Enter");
    await until(async () => (await applied.filter({ hasText: "harbour" }).count()) === 0, "the kept mark gone");
    assert.equal(textOf(server.firstSegment), "The budget for the harbour project grows by 10 percent.");

    // Reject from a suggestion's popover: the word proposed for removal stays.
    await pending.filter({ hasText: "new" }).click();
    await popover.getByText("(remove these words)").waitFor();
    await popover.getByRole("button", { name: "Reject" }).press("Enter");
    await until(async () => (await pending.filter({ hasText: "new" }).count()) === 0, "the rejected mark gone");
    assert.equal(textOf(second), "Then the harbour plan requires a new timeline.");
    await banner.getByText("e2e-assistant: 1 change applied · 1 to review").waitFor();

    // "Keep applied" clears the applied mark and leaves the text and the waiting suggestion as they are.
    await banner.getByRole("button", { name: "Keep applied" }).press("Enter");
    await banner.getByText("e2e-assistant: 1 to review").waitFor();
    assert.equal(await applied.count(), 0);
    assert.deepEqual(await pending.allInnerTexts(), ["timeline.→ timeline today."]);
    assert.equal(textOf(second), "Then the harbour plan requires a new timeline.");
    const statuses = runSql(server.dataDir, [["SELECT old_text, status FROM assistant_edits WHERE job_id = ? ORDER BY id", [JOB]]]);
    assert.deepEqual(statuses, [
      ["harbor", "kept"],
      ["ten", "accepted"],
      ["plan", "undone"],
      ["needs", "kept"],
      ["new", "rejected"],
      ["timeline.", "pending"],
    ]);
    // This build ships no Claude desktop extension: its path is the one refusal ("Add" stays off).
    assert.deepEqual(refused, ["/invoke/assistant_extension_path"]);
    assert.deepEqual(problems, ["console error: Failed to load resource: the server responded with a status of 400 (Bad Request)"]);
    await page.close();
  });
});
