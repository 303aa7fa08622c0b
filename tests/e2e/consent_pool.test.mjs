// The consent check and the compute permit through the dev server's command route, with the language
// model pointed at a stand-in OpenAI-compatible server on the loopback address that logs every
// request and holds one-reply requests until the test lets them go. Without consent a library turn
// sends and stores nothing, even when it would carry only help pages and earlier answers; a consent
// given for one summary covers that summary alone; and while a remote generation runs, six more
// summaries go to the model at once (a remote model takes no compute permit), waiting there without
// taking the two command threads from the job list and an edit.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startDevServer, stopAll, workFolder } from "./lib/harness.mjs";
import { useModelServer } from "./lib/model_server.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = randomUUID();
const REFUSAL = "sending transcripts to openai_compatible needs your consent: allow it in the analysis settings";

// The stand-in: every request is logged in `seen`; a chat request waits in `held` until release().
async function startHoldingModelServer() {
  const seen = [];
  const held = [];
  let released = false;
  let onHeld = () => {};
  const answer = (res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", content: "A short summary." }, finish_reason: "stop" }] }));
  };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, body });
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [{ id: "stand-in-model", object: "model" }] }));
        return;
      }
      if (released) return answer(res);
      held.push(res);
      onHeld();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    seen,
    chats: () => seen.filter((r) => r.url === "/v1/chat/completions"),
    // Resolves once `n` chat requests are being held.
    heldCount: (n) =>
      new Promise((resolve) => {
        const check = () => (held.length >= n ? resolve() : (onHeld = check));
        check();
      }),
    release() {
      released = true;
      for (const res of held.splice(0)) answer(res);
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

describe("consent and the compute permit through the dev server", () => {
  let server;
  let models;
  let work;
  let segmentIds;

  before(async () => {
    checkPrerequisites();
    work = workFolder("consent");
    server = await startDevServer({ args: ["--command-threads", "2"], env: { LSAN_OPTIONS: lsanOptions(work) } });
    models = await startHoldingModelServer();
    await useModelServer(server, models);
    segmentIds = insertTranscriptJob(server.dataDir, {
      id: JOB,
      name: "Planning",
      media: path.join(work, "talk.wav"),
      duration: 10,
      speakers: ["Anna", "Bram"],
      paragraphs: [
        [0, "SPEAKER_00", "the quarterly budget forecast was approved"],
        [4, "SPEAKER_01", "we hire two people in March"],
      ],
    });
    // A library conversation whose earlier answer quotes the transcript.
    runSql(server.dataDir, [
      ["INSERT INTO chat_threads (id, job_id, context_mode, scope_json, title, created_at, updated_at) VALUES ('lib-1', NULL, 'library', '{}', 'Budget', 1, 1)", []],
      [
        "INSERT INTO chat_thread_messages (thread_id, role, content, created_at) VALUES ('lib-1', 'user', 'Was the budget approved?', 1), ('lib-1', 'assistant', ?, 1)",
        [`Yes: "the quarterly budget forecast was approved" [${JOB}:t=0:00].`],
      ],
    ]);
  }, TIMEOUT);

  after(() => stopAll({ models, server, work }), TIMEOUT);

  test("without consent a library turn sends nothing to the provider and stores nothing", TIMEOUT, async () => {
    const turn = (thread, stream) =>
      server.invoke("chat_with_library_streaming", {
        request: { thread_id: thread, query: "Where in the settings do I turn on the dark theme?", stream_id: stream, context_mode: "library", folder_scope: null, speaker_filter: null, job_filter: null },
      });
    for (const [thread, stream] of [
      ["lib-1", "s-1"],
      ["lib-new", "s-2"],
    ]) {
      const r = await turn(thread, stream);
      assert.notEqual(r.status, 200, JSON.stringify(r.body));
      assert.match(JSON.stringify(r.body), /needs your consent/);
    }
    assert.deepEqual(models.chats(), []);
    assert.deepEqual(runSql(server.dataDir, [["SELECT COUNT(*), (SELECT COUNT(*) FROM chat_threads), (SELECT updated_at FROM chat_threads WHERE id = 'lib-1') FROM chat_thread_messages", []]]), [[2, 1, 1]]);
  });

  test("a one-time consent covers its own summary alone; waiting summaries leave the command threads free", TIMEOUT, async () => {
    const summary = () => server.invoke("summarize_job", { request: { job_id: JOB, remote_consent_once: "openai_compatible" } });
    // The consented summary reaches the model and waits there.
    const first = summary();
    await models.heldCount(1);

    // An automatic suggestion run started meanwhile has no consent of its own.
    const automatic = await server.invoke("analyze_transcript", { request: { job_id: JOB } });
    assert.notEqual(automatic.status, 200);
    assert.match(JSON.stringify(automatic.body), new RegExp(REFUSAL));
    const settings = await server.invoke("get_analyze_settings");
    assert.deepEqual(settings.body.remote_consent, {});

    // Six more wait at the model, not for the compute permit; the two command threads still answer
    // the list and an edit.
    const waiting = Array.from({ length: 6 }, summary);
    await models.heldCount(7);
    const jobs = await server.invoke("list_jobs");
    assert.equal(jobs.status, 200, JSON.stringify(jobs.body));
    const edit = await server.invoke("update_segment", {
      request: { job_id: JOB, segment_id: segmentIds[1], text: "we hire three people in March", words_json: "[]", expected_edit_version: 0 },
    });
    assert.equal(edit.status, 200, JSON.stringify(edit.body));
    assert.equal(models.chats().length, 7, "every waiting summary reached the model");

    models.release();
    for (const r of await Promise.all([first, ...waiting])) assert.equal(r.status, 200, JSON.stringify(r.body));
    assert.equal(models.chats().length, 7);
  });
});
