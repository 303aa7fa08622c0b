// Connection tests through the dev server's command route with two command threads, the language
// model pointed at a stand-in server on the loopback address that accepts every request and never
// answers: six tests waiting for it leave the job list and an edit answering while all six still
// wait, and they end with an error once the stand-in lets go of them.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, lsanOptions, startDevServer, stopAll, workFolder } from "./lib/harness.mjs";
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
});
