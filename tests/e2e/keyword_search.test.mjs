// Search without the semantic model, through the dev server: a real transcription of the jfk
// sample with no embedding model anywhere (and no network to fetch one) is found by a word of its
// text through `library_search`, and the finished job shows no indexing error.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, symlinkSync } from "node:fs";
import { homedir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { checkPrerequisites, listenEvents, lsanOptions, startBrowser, startDevServer, stopAll, until, watchedPage, workFolder } from "./lib/harness.mjs";

function depsDir() {
  if (process.env.TALVORA_DEPS_DIR) return process.env.TALVORA_DEPS_DIR;
  const cache = path.join(homedir(), ".cache/talvora-deps");
  const found = existsSync(cache) ? readdirSync(cache).map((d) => path.join(cache, d)) : [];
  return found.find((d) => existsSync(path.join(d, "models/ggml-base.en.bin"))) ?? null;
}

describe("keyword search without the embedding model", { skip: depsDir() ? false : "no dependency cache with ggml-base.en.bin" }, () => {
  let work;
  let server;
  let browser;

  before(async () => {
    checkPrerequisites();
    work = workFolder("keyword");
    const models = path.join(work, "models");
    mkdirSync(models);
    symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
    symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
    server = await startDevServer({
      env: { TALVORA_MODELS_DIR: models, TALVORA_MODEL_BASE_URL: "https://127.0.0.1:1", LSAN_OPTIONS: lsanOptions(work) },
    });
    browser = await startBrowser();
  });

  after(() => stopAll({ browser, server, work }));

  test("a word of the transcript is found, and no job reports an indexing failure", { timeout: 900_000 }, async () => {
    const { page, problems } = await watchedPage(browser.context);
    await page.goto(`${server.base}?token=${server.token}`);
    await page.getByTestId("job-count").waitFor();

    const events = listenEvents(server);
    const enqueued = await server.invoke("enqueue_job", {
      request: { path: path.join(depsDir(), "samples/jfk.wav"), model_id: "whisper-small", language: "en", parallel: false },
    });
    assert.equal(enqueued.status, 200, JSON.stringify(enqueued.body));
    const jobId = enqueued.body;
    let job;
    for (let i = 0; ; i++) {
      job = (await server.invoke("get_job", { jobId })).body.job;
      if (job.status === "done") break;
      assert.ok(i < 3000 && job.status !== "error", `the job did not finish: ${JSON.stringify(job)}`);
      await new Promise((r) => setTimeout(r, 250));
    }

    // Indexing after the job is skipped quietly: the row carries no error, the window shows none.
    // The job's "done" event comes after the indexing step was settled, and the log says it was
    // skipped; a background indexing that ran instead would log its end.
    await until(() => events.payloads.some((e) => e.event === "done" && e.job_id === jobId), "the job's done event");
    await events.stop();
    await until(() => /search indexing skipped|post-transcription embedding/.test(server.log()), "the indexing step's log line");
    assert.doesNotMatch(server.log(), /post-transcription embedding failed/);
    assert.deepEqual(events.payloads.filter((e) => e.event === "error" && e.code === "search-index"), []);
    job = (await server.invoke("get_job", { jobId })).body.job;
    assert.equal(job.status, "done");
    assert.equal(job.error_message ?? null, null);
    assert.equal(await page.getByTestId("error-toast").count(), 0);

    const hits = await server.invoke("library_search", { request: { query: "country", k: 20 } });
    assert.equal(hits.status, 200, JSON.stringify(hits.body));
    assert.ok(hits.body.length >= 1, "no hit for a word of the transcript");
    assert.equal(hits.body[0].job_id, jobId);
    assert.match(hits.body[0].text.toLowerCase(), /country/);
    assert.equal(hits.body[0].semantic_rank, null);
    assert.deepEqual(problems, []);
  });
});
