// Meeting preps through the dev server's own routes, on a library with transcripts: a prep saved
// with people, vocabulary, an agenda and a PDF and a DOCX of a transcript attached; its vocabulary
// candidates from both files and the unsaved notes; the upcoming list until a job takes it; a path
// that is not linked refused; a recording's draft merged with the agenda and the link event on
// /events; a job linked to the prep taking its terms, folder and notes.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, listenEvents, lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };

describe("meeting preps on the dev server", () => {
  let server;
  let work;
  const source = "c0de0000-0000-4000-8000-000000000001";
  const meeting = "c0de0000-0000-4000-8000-000000000002";

  before(async () => {
    checkPrerequisites();
    work = workFolder("preps", ["libfontconfig.so"]);
    server = await startDevServer({ env: { LSAN_OPTIONS: lsanOptions(work) } });
    const wav = path.join(work, "call.wav");
    writeFileSync(wav, "");
    insertTranscriptJob(server.dataDir, {
      id: source,
      name: "Rollout call",
      media: wav,
      duration: 20,
      speakers: ["Marguerite Okonkwo", "Philippa Oyelaran"],
      paragraphs: [
        [0, "SPEAKER_00", "The Kubernetes rollout in Zanzibar starts with Marguerite Okonkwo next week."],
        [4, "SPEAKER_01", "Philippa Oyelaran reviews the Quarterly budget with the Lisbon office."],
      ],
    });
    insertTranscriptJob(server.dataDir, {
      id: meeting,
      name: "Weekly sync",
      media: wav,
      duration: 10,
      speakers: ["A", "B"],
      paragraphs: [[0, "SPEAKER_00", "hello everyone"]],
    });
    runSql(server.dataDir, [["INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f-preps', 'Planning', 1, 1)", []]]);
  }, TIMEOUT);

  after(() => stopAll({ server, work }), TIMEOUT);

  const ok = async (name, args) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };
  const refused = async (name, args) => {
    const { status, body } = await server.invoke(name, args);
    assert.notEqual(status, 200, `${name} answered ${JSON.stringify(body)}`);
    return typeof body === "string" ? body : (body.error ?? JSON.stringify(body));
  };

  test("a prep with files, candidates, links and the upcoming list", TIMEOUT, async () => {
    // The transcript written out as the user would: a PDF and a Word file.
    const pdf = await ok("export_job", { request: { job_id: source, format: "pdf", dest_dir: work } });
    const docx = await ok("export_job", { request: { job_id: source, format: "docx", dest_dir: work } });

    const saved = await ok("save_meeting_prep", {
      prep: {
        title: "Rollout planning",
        folder_id: "f-preps",
        notes_md: "Agenda: the rollout",
        people: ["Ann Example", "Bo Sample"],
        vocabulary: [
          { term: "Kubernetes", source: "user", ticked: true },
          { term: "budget", source: "user", ticked: false },
        ],
      },
    });
    const prepId = saved.id;
    assert.match(prepId, /.+/);
    // Each file adds its own occurrences of the speakers' names to the candidates.
    const candidates = () => ok("prep_vocabulary_candidates", { prepId, notesMd: "Xylophone Quintessa joins", language: "en" });
    const countOf = (found, name) => found.candidates.find((c) => c.term.includes(name))?.count ?? 0;
    const counts = [];
    for (const file of [pdf.path, docx.path]) {
      const attached = await ok("attach_prep_file", { prepId, path: file });
      assert.equal(attached.exists, true);
      counts.push(countOf(await candidates(), "Okonkwo"));
    }
    assert.ok(counts[0] > 0 && counts[1] > counts[0], `Okonkwo counted ${counts.join(" then ")}`);

    // The names of the files and of the notes not saved yet; the transcript's names, counted in both
    // files, rank above the one of the notes.
    const terms = (await candidates()).candidates.map((c) => c.term);
    for (const name of ["Okonkwo", "Oyelaran", "Quintessa"]) assert.ok(terms.some((t) => t.includes(name)), `${name} in ${terms.join(", ")}`);
    assert.ok(
      terms.findIndex((t) => t.includes("Okonkwo")) < terms.findIndex((t) => t.includes("Quintessa")),
      `the files' names rank above the notes': ${terms.join(", ")}`,
    );

    const stranger = path.join(work, "elsewhere.txt");
    writeFileSync(stranger, "not linked");
    assert.equal(await refused("open_prep_file", { prepId, path: stranger }), `${stranger} is not linked to this meeting`);
    // The dev server has no popup window to size.
    assert.equal(await refused("set_meeting_popup_height", { height: 200 }), "meeting popup not found");

    assert.deepEqual((await ok("list_meeting_preps")).map((p) => p.id), [prepId]);

    // A recording's draft takes the agenda; linking twice changes nothing, and the page hears it.
    const events = listenEvents(server);
    try {
      await until(async () => (await server.invoke("list_jobs")).status === 200, "the server answering");
      assert.equal(await ok("link_recording_to_prep", { recordingId: "rec-1", prepId }), "Agenda: the rollout");
      assert.equal(await ok("save_meeting_note_draft", { recordingId: "rec-1", contentMd: "Mine" }), null);
      assert.equal(await ok("link_recording_to_prep", { recordingId: "rec-1", prepId }), "Agenda: the rollout\n\n---\n\nMine");
      assert.equal(await ok("link_recording_to_prep", { recordingId: "rec-1", prepId }), "Agenda: the rollout\n\n---\n\nMine");
      await until(() => events.payloads.some((p) => JSON.stringify(p).includes("\"rec-1\"")), "the recording-prep-linked event");
    } finally {
      await events.stop();
    }

    // A job linked to the prep takes its ticked terms, its folder and its notes; the prep is no
    // longer upcoming.
    assert.equal(await ok("link_job_to_prep", { jobId: meeting, prepId }), null);
    const [row] = runSql(server.dataDir, [
      ["SELECT hotwords_json, folder_id, (SELECT content_md FROM meeting_notes WHERE job_id = ?1), prep_id FROM jobs WHERE id = ?1", [meeting]],
    ]);
    assert.deepEqual(row, ["Ann Example, Bo Sample, Kubernetes", "f-preps", "Agenda: the rollout", prepId]);
    assert.deepEqual(await ok("list_meeting_preps"), []);
  });
});
