// Connection tests through the dev server's command route with two command threads, the language
// model pointed at a stand-in server on the loopback address that accepts every request and never
// answers: six tests waiting for it leave the job list and an edit answering while all six still
// wait, and they end with an error once the stand-in lets go of them. Six summaries waiting for it
// hold no compute permit, so a transcription queued behind them starts while they all still wait;
// each summary, and a chat answer, then ends by its own cancel.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, listenEvents, lsanOptions, sineWav, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { useModelServer } from "./lib/model_server.mjs";
import { insertTranscriptJob } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const JOB = randomUUID();

// Every request is held open without a reply until dropAll().
async function startSilentModelServer() {
  const held = [];
  let onHeld = () => {};
  const server = createServer((req, res) => {
    req.resume();
    held.push(res);
    onHeld();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    // Resolves once `n` requests are being held.
    heldCount: (n) =>
      new Promise((resolve) => {
        const check = () => (held.length >= n ? resolve() : (onHeld = check));
        check();
      }),
    count: () => held.length,
    dropAll() {
      for (const res of held.splice(0)) res.socket?.destroy();
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

describe("a language-model server that never answers, through the dev server", () => {
  let server;
  let models;
  let work;
  let segmentIds;

  before(async () => {
    checkPrerequisites();
    work = workFolder("stuck-model");
    server = await startDevServer({ args: ["--command-threads", "2"], env: { LSAN_OPTIONS: lsanOptions(work) } });
    models = await startSilentModelServer();
    await useModelServer(server, models);
    segmentIds = insertTranscriptJob(server.dataDir, {
      id: JOB,
      name: "Planning",
      media: path.join(work, "talk.wav"),
      duration: 10,
      speakers: ["Anna", "Bram"],
      paragraphs: [[0, "SPEAKER_00", "the quarterly budget forecast was approved"]],
    });
  }, TIMEOUT);

  after(async () => {
    models?.dropAll();
    await stopAll({ models, server, work });
  }, TIMEOUT);

  test("six connection tests in flight leave the command threads to the job list and an edit", TIMEOUT, async () => {
    const settled = [];
    const tests = Array.from({ length: 6 }, (_, i) =>
      server.invoke("test_llm_provider").then((r) => {
        settled.push(i);
        return r;
      }),
    );
    await models.heldCount(6);

    const jobs = await server.invoke("list_jobs");
    assert.equal(jobs.status, 200, JSON.stringify(jobs.body));
    const edit = await server.invoke("update_segment", {
      request: { job_id: JOB, segment_id: segmentIds[0], text: "the budget forecast was approved", words_json: "[]", expected_edit_version: 0 },
    });
    assert.equal(edit.status, 200, JSON.stringify(edit.body));
    assert.deepEqual(settled, [], "the list and the edit answered while every connection test still waited");

    models.dropAll();
    for (const r of await Promise.all(tests)) assert.notEqual(r.status, 200, JSON.stringify(r.body));
  });

  test("six summaries waiting for it leave a queued transcription to start, and each ends by its cancel", TIMEOUT, async () => {
    const consent = await server.invoke("set_remote_consent", { request: { provider_id: "openai_compatible", granted: true } });
    assert.equal(consent.status, 200, JSON.stringify(consent.body));
    const jobs = Array.from({ length: 6 }, (_, i) => {
      const id = randomUUID();
      insertTranscriptJob(server.dataDir, {
        id,
        name: `Meeting ${i}`,
        media: path.join(work, `talk-${i}.wav`),
        duration: 10,
        speakers: ["Anna", "Bram"],
        paragraphs: [[0, "SPEAKER_00", `item ${i} was agreed`]],
      });
      return id;
    });
    const already = models.count();
    const answers = new Map();
    const summaries = jobs.map((id) =>
      server.invoke("summarize_job", { request: { job_id: id } }).then((r) => {
        answers.set(id, r);
        return r;
      }),
    );
    await models.heldCount(already + 6);

    const enqueued = await server.invoke("enqueue_job", { request: { path: sineWav(work, 2), language: "en", parallel: false } });
    assert.equal(enqueued.status, 200, JSON.stringify(enqueued.body));
    const started = [];
    await until(async () => {
      const job = (await server.invoke("get_job", { jobId: enqueued.body })).body.job;
      started.push(job.status);
      return job.status !== "queued";
    }, "the transcription left the queue");
    assert.equal(answers.size, 0, "the transcription started while every summary still waited on the server");
    assert.ok(["running", "done", "error"].includes(started.at(-1)), started.join(", "));

    for (const [i, id] of jobs.entries()) {
      const cancel = await server.invoke("cancel_llm_call", { request: { kind: "summary", id } });
      assert.equal(cancel.status, 200, JSON.stringify(cancel.body));
      const r = await summaries[i];
      assert.notEqual(r.status, 200, JSON.stringify(r.body));
      assert.deepEqual(r.body, { error: "cancelled" });
      assert.equal(answers.size, i + 1, "a cancel ended more than its own summary");
    }

    // A chat answer waiting for the same server ends by its cancel too.
    const events = listenEvents(server);
    const streamId = randomUUID();
    const chat = await server.invoke("chat_with_library_streaming", {
      request: { thread_id: randomUUID(), query: "What was agreed?", stream_id: streamId, context_mode: "none" },
    });
    assert.equal(chat.status, 200, JSON.stringify(chat.body));
    await models.heldCount(already + 7);
    const cancel = await server.invoke("cancel_llm_call", { request: { kind: "chat", id: streamId } });
    assert.equal(cancel.status, 200, JSON.stringify(cancel.body));
    await until(
      () => events.events.some((e) => e.name === `llm:chat:${streamId}` && e.payload.kind === "error" && e.payload.message === "cancelled"),
      "the chat answer's end",
    );
    await events.stop();
  });
});
