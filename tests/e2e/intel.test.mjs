// The intelligence panels in headless Chromium against the real back end and a stand-in
// OpenAI-compatible server on the loopback address: a question about a transcript streams its
// answer into the chat panel after the consent question, and the answer's time marker plays the
// media from that moment; a correction suggested by the analysis is accepted and a speaker name
// dismissed; the ask-anything view asks without library context and follows a navigation link;
// the built-in AI settings sections are switched. Each panel is checked with axe in the light and
// the dark theme and photographed into build/screenshots/.
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, sineWav, startBrowser, startDevServer, stopAll, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { startModelServer, useModelServer } from "./lib/model_server.mjs";

const TIMEOUT = { timeout: 300_000 };

// Runs statements with bound parameters on the library beside the running server and answers the
// rows of the last one; a parameter {hex} is bound as a blob.

const PARAGRAPHS = [
  [0, "SPEAKER_00", "good morning everyone the Quorvix team is here"],
  [4, "SPEAKER_01", "the numbers look better said clearly"],
];

function insertJob(dataDir, id, media) {
  return insertTranscriptJob(dataDir, { id, name: "Standup", media, duration: 10, speakers: ["Anna", "Bram"], paragraphs: PARAGRAPHS });
}

// What the analysis left for the job: a correction and a speaker name, made from the transcript as
// it is now (the hash of its paragraphs).
function insertSuggestions(dataDir, id, segmentIds) {
  const hash = createHash("sha256")
    .update(PARAGRAPHS.map(([, , text]) => `${text}\n`).join(""))
    .digest("hex");
  const corrections = [
    { original: "Quorvix", correction: "Quorvex", confidence: 0.92, example_segment_id: segmentIds[0], segment_edit_version: 0, example_excerpt: "the Quorvix team is here" },
  ];
  const speakers = {
    snapshot: [
      { speaker_key: "SPEAKER_00", display_name: "Anna" },
      { speaker_key: "SPEAKER_01", display_name: "Bram" },
    ],
    suggestions: [
      { speaker_key: "SPEAKER_01", proposed_name: "Bram Visser", confidence: 0.81, evidence_segment_id: segmentIds[1], segment_edit_version: 0, evidence_excerpt: "the numbers look better" },
    ],
  };
  runSql(dataDir, [
    [
      "INSERT INTO llm_analysis (job_id, last_run_at, last_snapshot_hash, pending_vocab_json, pending_speakers_json, dismissed_terms_json, status) VALUES (?, 1000, ?, ?, ?, '[]', 'completed')",
      [id, { hex: hash }, JSON.stringify(corrections), JSON.stringify(speakers)],
    ],
  ]);
}

const JOB = randomUUID();

async function eventually(check, ms = 120_000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("the condition never held");
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("chat, suggestions, ask anything and AI settings on the dev server", () => {
  let server;
  let browser;
  let models;
  let work;
  let segmentIds;
  const answer = { current: "" };

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("intel");
    sineWav(work, 10);
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    models = await startModelServer({ answer, reply: "Numbers update" });
    await useModelServer(server, models);
    segmentIds = insertJob(server.dataDir, JOB, path.join(work, "talk.wav"));
    insertSuggestions(server.dataDir, JOB, segmentIds);
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, models, server, work }), TIMEOUT);

  test("a question about the transcript streams in and its time marker plays from that moment", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const view = page.getByTestId("open-job");
    await view.getByRole("button", { name: "Chat", exact: true }).click();
    const panel = page.getByRole("complementary", { name: "Chat" });
    await panel.getByText("Try", { exact: true }).waitFor();

    answer.current = "The **numbers** come up at [t=0:04].\n\n| who | said |\n|---|---|\n| Bram | better |";
    const input = panel.getByLabel("Ask about this transcript");
    await input.fill("When do the numbers come up?");
    await input.press("Enter");
    // The provider is remote: the consent question comes first.
    const consent = page.getByRole("dialog", { name: "Send transcript to the OpenAI-compatible endpoint?" });
    await consent.waitFor();
    await inBothThemes(page, "chat-consent-dialog");
    await consent.getByRole("button", { name: "Continue" }).click();

    // The answer grows chunk by chunk before it is done.
    const bubble = panel.locator(".chat-assistant").first();
    await bubble.waitFor();
    const partial = await bubble.innerText();
    assert.ok(partial.length < answer.current.length, `the answer arrived in one piece: ${partial}`);
    const marker = panel.getByRole("button", { name: "0:04", exact: true });
    await marker.waitFor();
    await panel.getByRole("button", { name: "Copy as MD" }).waitFor();
    assert.equal(await bubble.locator("table td", { hasText: "Bram" }).count(), 1);
    assert.equal(await input.inputValue(), "");
    await panel.getByRole("button", { name: "Thread history (1)" }).waitFor();
    await inBothThemes(page, "chat-panel");

    // The consent held for that turn only.
    const settings = (await server.invoke("get_analyze_settings")).body;
    assert.notEqual(settings.remote_consent?.openai_compatible, true);

    // Keyboard: the time marker is a button; Enter seeks there and plays.
    await marker.focus();
    await page.keyboard.press("Enter");
    const time = page.getByTestId("player-time");
    await page.waitForFunction(() => /^0:0[4-9] \//.test(document.querySelector("[data-testid=player-time]")?.textContent ?? ""));
    await page.getByRole("group", { name: "Player" }).getByRole("button", { name: "Pause", exact: true }).waitFor();
    assert.match(await time.innerText(), /^0:0[4-9] \//);

    // A question for another feature is not sent: its button opens the Actions menu at Language.
    await input.fill("Can you translate this to German?");
    await input.press("Enter");
    await panel.getByText("Chat can't do this. Use Actions → Language.").waitFor();
    // Keyboard: Enter on the redirect opens the menu with the Language items under focus.
    await panel.getByRole("button", { name: "Open Actions → Language" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menuitem", { name: "Translate to…" }).waitFor();
    assert.equal(await page.getByRole("menuitem", { name: /^Language · / }).getAttribute("aria-expanded"), "true");
    assert.equal(await input.inputValue(), "");
    // Focus is in the Language submenu: arrow keys move through its items.
    const focusedMenu = () => page.evaluate(() => document.activeElement?.closest("[role=menu]")?.textContent ?? "");
    await page.waitForFunction(() => document.activeElement?.closest("[role=menu]")?.textContent?.includes("Translate to…"));
    assert.ok(!(await focusedMenu()).includes("Summarize"), "focus stayed in the Actions menu");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "menuitem");
    assert.ok((await focusedMenu()).includes("Translate to…") && !(await focusedMenu()).includes("Summarize"), "the arrow key left the Language items");
    await page.keyboard.press("Escape");
    await page.getByRole("menuitem", { name: "Translate to…" }).waitFor({ state: "detached" });

    const threads = (await server.invoke("list_chat_threads", { jobId: JOB })).body;
    assert.equal(threads.length, 1);
    const stored = (await server.invoke("get_chat_thread_messages", { threadId: threads[0].id })).body;
    assert.deepEqual(stored.map((m) => m.role), ["user", "assistant"]);
    assert.equal(stored[1].content, answer.current);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a suggested correction is accepted and a speaker name dismissed", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const panel = page.getByRole("complementary", { name: "AI suggestions" });
    await panel.getByText("Edit suggestions · 1").waitFor();
    await panel.getByText("Speakers · 1").waitFor();
    await inBothThemes(page, "suggestions-panel");

    // Keyboard: Enter in the prefilled field applies the correction everywhere.
    const field = panel.getByLabel('Replace "Quorvix" with');
    assert.equal(await field.inputValue(), "Quorvex");
    await field.focus();
    await page.keyboard.press("Enter");
    await panel.getByText("Edit suggestions · 1").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.querySelector("[data-testid=transcript-body]")?.textContent?.includes("the Quorvex team"));
    const job = (await server.invoke("get_job", { jobId: JOB })).body;
    assert.match(job.segments[0].text, /the Quorvex team is here/);

    await panel.getByRole("button", { name: 'Dismiss speaker name "Bram Visser"' }).click();
    await panel.getByText("Speakers · 1").waitFor({ state: "detached" });
    const pending = (await server.invoke("get_pending_analysis", { jobId: JOB })).body;
    assert.deepEqual(pending.corrections, []);
    assert.deepEqual(pending.speaker_labels, []);
    const speakers = (await server.invoke("get_job", { jobId: JOB })).body.speakers;
    assert.equal(speakers.find((s) => s.speaker_key === "SPEAKER_01").display_name, "Bram");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the ask-anything view answers without library context and follows a navigation link", TIMEOUT, async (t) => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByRole("button", { name: "Ask anything" }).click();
    const view = page.getByRole("region", { name: "Ask anything" });
    await view.getByRole("button", { name: "What decisions were made in my recent meetings?" }).waitFor();
    await inBothThemes(page, "ask-anything");

    const probe = await server.invoke("chat_with_library_streaming", {
      request: { thread_id: randomUUID(), query: "", stream_id: "probe", context_mode: "none" },
    });
    if (probe.status !== 200 && /not found/i.test(JSON.stringify(probe.body))) {
      t.skip("the dev server does not offer the library chat command yet");
      await page.close();
      return;
    }
    answer.current = "You can manage terms in the vocabulary. [[nav:vocabulary]] Or check [[nav:settings:ai]].";
    await view.getByLabel("Context").selectOption("none");
    const input = view.getByRole("textbox", { name: "Ask anything" });
    await input.fill("Where do I add custom words?");
    await input.press("Enter");
    const link = view.getByRole("button", { name: "→ Open Vocabulary" });
    await link.waitFor();
    assert.equal(await view.getByLabel("Context").isDisabled(), true);
    await view.getByRole("button", { name: "History (1)" }).waitFor();
    await inBothThemes(page, "ask-anything-answer");
    await link.click();
    await page.getByRole("region", { name: "Vocabulary" }).waitFor();

    // The settings link of the same answer opens the settings screen at its category.
    await page.getByRole("button", { name: "Ask anything" }).click();
    await view.getByRole("button", { name: "History (1)" }).click();
    await view.getByRole("list", { name: "Threads" }).locator(".chat-thread-open").first().click();
    await view.getByRole("button", { name: "→ Open Settings → Built-in AI" }).click();
    const categories = page.getByRole("navigation", { name: "Settings categories" });
    await categories.waitFor();
    assert.equal(await categories.locator('[aria-current="page"]').innerText(), "Built-in AI");
    await page.getByRole("region", { name: "Built-in AI" }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the built-in AI sections are switched", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const refused = [];
    page.on("response", (r) => r.status() >= 400 && refused.push(new URL(r.url()).pathname));
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByRole("button", { name: "Settings" }).click();
    const categories = page.getByRole("navigation", { name: "Settings categories" });
    assert.equal(await categories.locator('[aria-current="page"]').innerText(), "Transcription");
    await categories.getByRole("button", { name: "Built-in AI" }).click();
    const category = page.getByRole("region", { name: "Built-in AI" });
    const fixes = category.getByRole("switch", { name: /Suggest fixes after transcription/ });
    // The switch shows false until the stored settings arrive, and is disabled until then.
    await eventually(() => fixes.isEnabled());
    const before = await fixes.isChecked();
    await fixes.click();
    await eventually(async () => (await server.invoke("get_analyze_settings")).body.vocab_extraction === !before);
    await category.getByText("Advanced", { exact: true }).click();
    await category.getByRole("switch", { name: /Auto-run on long transcripts/ }).click();
    // The radio shows the stored profile, which follows the click a moment later: a click, then a
    // wait, rather than Playwright's check(), which wants the new state at once.
    const everyone = category.getByRole("radio", { name: /^Everyone named/ });
    await everyone.click();
    await eventually(() => everyone.isChecked());
    const prefix = category.getByLabel("Prefix for Organizations");
    await prefix.fill("ORG");
    await prefix.press("Enter");
    await category.getByRole("button", { name: "Re-index library" }).click();
    await category.getByText(/^(Last run: indexed|Re-index failed: )/).waitFor();
    await inBothThemes(page, "settings-built-in-ai-sections");

    const analyze = (await server.invoke("get_analyze_settings")).body;
    assert.equal(analyze.vocab_extraction, !before);
    assert.equal(analyze.auto_long_jobs, true);
    const profile = (await server.invoke("get_pii_profile")).body;
    assert.equal(profile.profile.policy, "all_persons");
    assert.equal(profile.profile.categories.find((c) => c.category === "ORG").prefix, "ORG");
    // Without the index model (and no network to fetch it) re-indexing may fail; that failure is
    // shown in the section, and it is the only refused call.
    const reindexFailed = (await category.getByText(/^Re-index failed: /).count()) > 0;
    assert.deepEqual(refused, reindexFailed ? ["/invoke/retro_index_all"] : []);
    assert.deepEqual(
      problems.filter((p) => !(reindexFailed && /status of 400/.test(p))),
      [],
    );
    await page.close();
  });
});
