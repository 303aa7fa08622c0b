// The meeting prep editor in headless Chromium against the dev server: "Prepare a meeting" opens a
// new prep in the meeting view, and each edit reaches the back end by itself: the title, "Add date"
// at the next half hour, the folder, a person, an attached PDF whose ranked terms come in as ticked
// suggestions, and the agenda. A suggestion the user unticked stays unticked when the agenda's new
// words rank the terms again. Checked with axe in both themes and photographed.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";
import { inBothThemes, screenshots } from "./lib/a11y.mjs";

const TIMEOUT = { timeout: 300_000 };
const SOURCE = "b0e50000-0000-4000-8000-000000000001";

// The next half hour after `ms`, as "Add date" sets it.
function nextHalfHour(ms) {
  const d = new Date(ms);
  d.setSeconds(0, 0);
  if (d.getMinutes() < 30) d.setMinutes(30);
  else d.setHours(d.getHours() + 1, 0);
  return d.getTime();
}

describe("meeting prep editor on the dev server", () => {
  let server;
  let browser;
  let work;
  let pdf;

  const ok = async (name, args) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };

  before(async () => {
    checkPrerequisites();
    mkdirSync(screenshots, { recursive: true });
    work = workFolder("prep-editor", ["libfontconfig.so"]);
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    insertTranscriptJob(server.dataDir, {
      id: SOURCE,
      name: "Rollout call",
      media: path.join(work, "call.wav"),
      duration: 20,
      speakers: ["Marguerite Okonkwo", "Philippa Oyelaran"],
      paragraphs: [
        [0, "SPEAKER_00", "The Kubernetes rollout in Zanzibar starts with Marguerite Okonkwo next week."],
        [4, "SPEAKER_01", "Philippa Oyelaran reviews the Quarterly budget with the Lisbon office."],
      ],
    });
    runSql(server.dataDir, [["INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f-plan', 'Planning', 1, 1)", []]]);
    pdf = (await ok("export_job", { request: { job_id: SOURCE, format: "pdf", dest_dir: work } })).path;
    browser = await startBrowser();
  }, TIMEOUT);

  after(() => stopAll({ browser, server, work }), TIMEOUT);

  test("every edit is saved, and the attached PDF's terms come in as suggestions", TIMEOUT, async () => {
    const { page, problems } = await watchedPage(browser.context);
    // The file picker answers with the PDF.
    await page.route("**/invoke/plugin%3Adialog%7Copen", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify([pdf]) }));
    const refused = [];
    page.on("response", async (r) => {
      if (r.status() >= 400) refused.push(`${new URL(r.url()).pathname} ${r.request().postData()} ${await r.text().catch(() => "")}`);
    });
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByRole("button", { name: "Prepare a meeting" }).click();
    const title = page.getByRole("textbox", { name: "Meeting title" });
    await title.waitFor();
    const [{ id }] = await ok("list_meeting_preps");
    const stored = () => ok("get_meeting_prep", { prepId: id });
    const saved = async (what, check) => {
      let last = null;
      await until(async () => check((last = await stored())), what, { timeout: 30_000 }).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(last)}`);
      });
      return last;
    };

    // The empty title has the focus.
    assert.equal(await title.evaluate((el) => el === document.activeElement), true);
    await page.keyboard.type("Rollout planning");
    await saved("the title", (p) => p.title === "Rollout planning");

    const before = Date.now();
    await page.getByRole("button", { name: "Add date" }).click();
    const afterClick = Date.now();
    const dated = await saved("the date", (p) => p.planned_at !== null);
    assert.ok([nextHalfHour(before), nextHalfHour(afterClick)].includes(dated.planned_at), `${dated.planned_at} is the next half hour`);
    await page.getByLabel("Planned date and time").waitFor();

    await page.getByRole("combobox", { name: "Folder" }).selectOption({ label: "Planning" });
    await saved("the folder", (p) => p.folder_id === "f-plan");

    const people = page.getByRole("textbox", { name: "Add people" });
    await people.fill("Ana Lima");
    await people.press("Enter");
    await page.getByRole("button", { name: "Remove Ana Lima" }).waitFor();
    await saved("the person", (p) => JSON.stringify(p.people) === JSON.stringify(["Ana Lima"]));

    // The PDF is read and its ranked terms come in, the first ones ticked.
    await page.getByRole("button", { name: "Add file…" }).click();
    const files = page.getByRole("region", { name: "Files" });
    await files.getByText(path.basename(pdf)).waitFor();
    await files.getByText(/^\d+ terms?/).waitFor();
    const withSuggestions = await saved("the suggestions", (p) => p.vocabulary.some((t) => t.source === "suggested" && t.ticked && t.term.includes("Okonkwo")));
    const okonkwo = withSuggestions.vocabulary.find((t) => t.source === "suggested" && t.term.includes("Okonkwo")).term;
    const vocabulary = page.getByRole("region", { name: "Vocabulary" });
    await vocabulary.getByText(okonkwo, { exact: true }).waitFor();

    // Unticked by hand, it stays unticked when the agenda's words rank the terms again.
    await vocabulary.getByRole("button", { name: `Remove ${okonkwo}` }).click();
    await saved("the unticked suggestion", (p) => p.vocabulary.some((t) => t.term === okonkwo && !t.ticked && t.chosen));
    const agenda = page.getByRole("textbox", { name: "Meeting notes" });
    await agenda.click();
    await page.keyboard.type("Quintessa Marlowe joins for the budget");
    const reranked = await saved("the agenda and a new ranking", (p) => p.notes_md === "Quintessa Marlowe joins for the budget" && p.vocabulary.some((t) => t.term.includes("Quintessa")));
    assert.deepEqual(
      reranked.vocabulary.filter((t) => t.term === okonkwo).map((t) => [t.ticked, t.chosen]),
      [[false, true]],
    );
    await vocabulary.getByRole("button", { name: /^Review \d+ more$/ }).waitFor();

    await inBothThemes(page, "prep-editor");
    // Without a sound server the meeting view's device list is refused; nothing else may be, and
    // Chromium logs each refusal as a console error without naming the address.
    const others = refused.filter((r) => !r.startsWith("/invoke/list_input_devices "));
    assert.deepEqual(others, []);
    assert.deepEqual(
      problems,
      refused.map(() => "console error: Failed to load resource: the server responded with a status of 400 (Bad Request)"),
    );
    await page.close();
  });

  test("leaving a prep at once after typing keeps what was typed", TIMEOUT, async () => {
    const { page } = await watchedPage(browser.context);
    const later = Date.now() + 86_400_000;
    const seed = async (title) => (await ok("save_meeting_prep", { prep: { title, planned_at: later, notes_md: `Stored ${title}`, people: [], vocabulary: [] } })).id;
    const alpha = await seed("Alpha review");
    const beta = await seed("Beta review");
    const notesOf = async (id) => (await ok("get_meeting_prep", { prepId: id })).notes_md;
    await page.goto(`${server.base}?token=${server.token}`);
    const upcoming = page.getByRole("list", { name: "Upcoming" });
    const agenda = page.getByRole("textbox", { name: "Meeting notes" });
    const typeAndLeave = async (title, text, leave) => {
      await upcoming.getByRole("button", { name: new RegExp(`^${title}`) }).click();
      await agenda.getByText(`Stored ${title}`).waitFor();
      await agenda.click();
      await page.keyboard.press("End");
      await page.keyboard.type(text);
      // Well inside the wait before the save of the edit.
      await page.waitForTimeout(100);
      await leave();
    };
    // To another prep, then to a view without one.
    await typeAndLeave("Alpha review", " and the typed line", () => upcoming.getByRole("button", { name: /^Beta review/ }).click());
    await until(async () => (await notesOf(alpha)) === "Stored Alpha review and the typed line", "Alpha's notes saved");
    await typeAndLeave("Beta review", " plus more", () => page.getByRole("button", { name: "Ask anything" }).click());
    await until(async () => (await notesOf(beta)) === "Stored Beta review plus more", "Beta's notes saved");
    // Opened again, the prep shows them.
    await upcoming.getByRole("button", { name: /^Alpha review/ }).click();
    await agenda.getByText("Stored Alpha review and the typed line").waitFor();
    await page.close();
  });
});
