// The notes panel of a meeting transcript in headless Chromium against the dev server and a stand-in
// OpenAI-compatible server: the raw notes with the linked prep's card, a checklist item typed
// through the slash menu and saved; enhanced notes generated after the consent question, with
// their age, the suggested title and a script address left as plain text; an assistant's write to
// the enhanced notes while the user edits the prep's context, which keeps the context editor as it
// is and shows who wrote the new notes; the next prep of the series opened from the notes. Checked
// with axe in both themes and photographed.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, sineWav, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";
import { startModelServer, useModelServer } from "./lib/model_server.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = "a0e50000-0000-4000-8000-000000000001";
const ENHANCED = "# Weekly plan\n- [ ] Send slides\n**Budget** agreed, see [the memo](javascript:alert(1))";

describe("meeting notes panel on the dev server", () => {
  let server;
  let browser;
  let models;
  let work;
  let prepId;

  const ok = async (name, args) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("meeting-notes");
    const wav = sineWav(work, 10);
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    models = await startModelServer({ reply: ENHANCED });
    await useModelServer(server, models);
    insertTranscriptJob(server.dataDir, {
      id: JOB,
      name: "Weekly sync",
      media: wav,
      duration: 10,
      speakers: ["Ana", "Bo"],
      paragraphs: [
        [0, "SPEAKER_00", "we agreed on the budget"],
        [4, "SPEAKER_01", "slides go out on Friday"],
      ],
    });
    // Recorded yesterday.
    runSql(server.dataDir, [["UPDATE jobs SET origin = 'meeting', created_at = ? WHERE id = ?", [Date.now() - 86_400_000, JOB]]]);
    const agenda = path.join(work, "agenda.txt");
    writeFileSync(agenda, "Budget review with Quintessa Marlowe and the Lisbon office.");
    prepId = (await ok("save_meeting_prep", { prep: { title: "Weekly sync prep", notes_md: "", people: ["Ana Lima"], vocabulary: [] } })).id;
    await ok("attach_prep_file", { prepId, path: agenda });
    await ok("link_job_to_prep", { jobId: JOB, prepId });
    await ok("save_meeting_notes", { jobId: JOB, contentMd: "- [ ] Send slides\n**Budget** agreed" });
    await ok("save_meeting_context", { prepId, contentMd: "Background: the budget talks" });
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, models, server, work }), TIMEOUT);

  test("raw notes, generated enhanced notes and an assistant's write beside an edited context", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    const refused = [];
    page.on("response", (r) => {
      if (r.status() >= 400) refused.push(new URL(r.url()).pathname);
    });
    await page.goto(`${server.base}?token=${server.token}`);
    assert.equal((await server.openLink(`morvane://job/${JOB}?t=0`)).status, 200);
    const view = page.getByTestId("open-job");
    await view.getByRole("button", { name: "Weekly sync" }).waitFor();
    await view.getByRole("button", { name: "Notes", exact: true }).click();
    const panel = page.getByRole("complementary", { name: "Notes" });

    // Raw notes come first while there are no enhanced notes, with the prep's files and people.
    await panel.getByRole("tab", { name: "Raw notes", selected: true }).waitFor();
    await panel.getByText("Prep: Weekly sync prep").waitFor();
    await panel.getByText("agenda.txt").waitFor();
    await panel.getByText("People: Ana Lima").waitFor();
    const raw = panel.getByRole("textbox", { name: "Raw notes" });
    await raw.getByText("Budget").waitFor();

    // A checklist item through the slash menu, by keyboard; it is saved as a to-do line.
    // A click right of the line's text puts the caret at its end.
    const line = await raw.locator("p", { hasText: "agreed" }).boundingBox();
    await page.mouse.click(line.x + line.width - 4, line.y + line.height / 2);
    await page.keyboard.press("Enter");
    await page.keyboard.type("/che");
    const menu = page.getByRole("listbox", { name: "Insert block" });
    assert.deepEqual(await menu.getByRole("option").allInnerTexts(), ["Checklist"]);
    await page.keyboard.press("Enter");
    await page.keyboard.type("Book room");
    let stored = null;
    await until(async () => (stored = await ok("get_meeting_notes", { jobId: JOB })) === "- [ ] Send slides\n**Budget** agreed\n- [ ] Book room", "the typed to-do saved", { timeout: 20_000 }).catch((e) => {
      throw new Error(`${e.message}: ${JSON.stringify(stored)}`);
    });

    // Generating asks about the remote provider first, then opens the enhanced tab.
    await view.getByRole("button", { name: "Actions" }).click();
    await page.getByRole("menuitem", { name: "Generate enhanced notes" }).click();
    const consent = page.getByRole("dialog", { name: /Send transcript to/ });
    await consent.getByRole("button", { name: "Continue" }).click();
    await panel.getByRole("tab", { name: "Enhanced notes", selected: true }).waitFor();
    const enhanced = panel.getByRole("textbox", { name: "Enhanced notes" });
    await enhanced.getByRole("heading", { name: "Weekly plan" }).waitFor();
    await panel.getByText(/^generated \d+s ago$/).waitFor();
    // A script address is no link: it stays the text it was written as.
    await enhanced.getByText("[the memo](javascript:alert(1))").waitFor();
    assert.equal(await enhanced.locator("a").count(), 0);
    await inBothThemes(page, "notes-panel");

    // The suggested title renames the job.
    await panel.getByText('Suggested title: "Weekly plan"').waitFor();
    await panel.getByRole("button", { name: "Use" }).click();
    await view.getByRole("button", { name: "Weekly plan" }).waitFor();

    // The user edits the prep's context while an assistant writes the enhanced notes.
    await panel.getByRole("tab", { name: "Context" }).click();
    const context = panel.getByRole("textbox", { name: "Context" });
    // A click left of the text puts the caret at its start.
    const first = await context.locator("p").first().boundingBox();
    await page.mouse.click(first.x + 1, first.y + first.height / 2);
    await page.keyboard.type("Mine ");
    const refetched = Promise.all(
      ["/invoke/get_prep_for_job", "/invoke/get_job", "/invoke/get_meeting_notes"].map((route) => page.waitForResponse((r) => r.url().endsWith(route))),
    );
    runSql(server.dataDir, [
      ["UPDATE jobs SET enhanced_notes_md = ?, enhanced_notes_by = 'claude-code', enhanced_notes_generated_at = ? WHERE id = ?", ["# From Claude\n- [x] Done", Date.now(), JOB]],
    ]);
    await ok("plugin:event|emit", { event: "assistant-meeting-changed", payload: { job_id: JOB, prep_id: null } });
    await refetched;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    // The context editor kept its text and the caret; the text is saved.
    assert.equal((await context.innerText()).replace(/\uFEFF/g, "").trim(), "Mine Background: the budget talks");
    assert.equal(await context.evaluate((el) => el.contains(document.activeElement)), true);
    await until(async () => (await ok("get_prep_for_job", { jobId: JOB })).context_md === "Mine Background: the budget talks", "the context saved");
    await page.keyboard.type("x");
    await until(async () => (await ok("get_prep_for_job", { jobId: JOB })).context_md === "Mine xBackground: the budget talks", "typing goes on where it was");

    await panel.getByRole("tab", { name: "Enhanced notes" }).click();
    await panel.getByRole("textbox", { name: "Enhanced notes" }).getByRole("heading", { name: "From Claude" }).waitFor();
    await panel.getByText(/^by Claude, \d+s ago$/).waitFor();

    // The next meeting of the series opens in the meeting view with the prep's title, people and
    // open to-dos, offered a week after this one.
    await panel.getByRole("tab", { name: "Raw notes" }).click();
    await panel.getByRole("button", { name: "Prepare the next one" }).click();
    const title = page.getByRole("textbox", { name: "Meeting title" });
    await title.waitFor();
    assert.equal(await title.inputValue(), "Weekly sync prep");
    await page.getByRole("button", { name: /^\+1 week · / }).click();
    const [next] = await ok("list_meeting_preps");
    let nextPrep = null;
    await until(async () => (nextPrep = await ok("get_meeting_prep", { prepId: next.id })).planned_at !== null, "the offered date saved");
    assert.ok(nextPrep.planned_at > Date.now() && nextPrep.planned_at < Date.now() + 7 * 86_400_000, `${nextPrep.planned_at} within the coming week`);
    assert.deepEqual(nextPrep.people, ["Ana Lima"]);
    assert.match(nextPrep.notes_md, /^## Open from \d+ [A-Z][a-z]{2} \d{4}\n- \[ \] Send slides\n- \[ \] Book room$/);
    // Without a sound server the meeting view's device list is refused; nothing else may be, and
    // Chromium logs each refusal as a console error without naming the address.
    assert.deepEqual(refused.filter((r) => r !== "/invoke/list_input_devices"), []);
    assert.deepEqual(
      problems,
      refused.map(() => "console error: Failed to load resource: the server responded with a status of 400 (Bad Request)"),
    );
    await page.close();
  });
});
