// The dev server on two command threads while the world outside its data folder has stalled: the
// models folder and a job's media on a FUSE mount whose daemon is stopped (SIGSTOP, as a network
// mount that stopped answering), with exports, a bundle, a retry, a waveform and the model
// listings in flight towards it, more of them than the server has threads. Meanwhile the job list,
// a job and an edit answer; SIGTERM ends the server cleanly with every call answered or its
// connection closed; the next start over the same data folder, the mount answering again, has the
// edit. Every step waits for a state.
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { exited } from "./lib/children.mjs";
import { checkPrerequisites, lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";
import { startStoppedMount, stoppedMountMissing } from "./lib/stopped_mount.mjs";

const TIMEOUT = { timeout: 300_000 };
const FINE = "f1e00000-0000-4000-8000-000000000001"; // media in the test's folder
const STUCK = "57c00000-0000-4000-8000-000000000002"; // media on the mount
const FAILED = "57c00000-0000-4000-8000-000000000003"; // media on the mount, failed: retryable
// How long a quick command may take to answer while the rest waits, and the server to end on SIGTERM.
const ANSWER_MS = 5_000;
const EXIT_MS = 10_000;

// Resolves with `promise`'s value, or with `late` once `ms` have passed.
const within = (promise, ms, late = null) => {
  let timer;
  return Promise.race([promise, new Promise((r) => (timer = setTimeout(() => r(late), ms)))]).finally(() => clearTimeout(timer));
};

// Where the kernel parks a look at a FUSE mount while its daemon does not answer: the request to
// the daemon, and the same name's other lookups behind it.
const PARKED_ON_MOUNT = new Set(["request_wait_answer", "d_alloc_parallel", "fuse_lock_inode"]);

// How many threads of process `pid` are parked on the stopped mount: the looks at it under way.
const looksWaiting = (pid) => {
  let n = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (PARKED_ON_MOUNT.has(readFileSync(`/proc/${pid}/task/${task}/wchan`, "utf8").trim())) n++;
    } catch {
      // the thread ended
    }
  }
  return n;
};

const SANITIZER_REPORT = /ERROR: (Address|Leak|Thread|Memory|UndefinedBehavior)Sanitizer|SUMMARY: \w+Sanitizer|runtime error:/;

describe("a stalled world outside the data folder, through the dev server", { skip: stoppedMountMissing() ?? false }, () => {
  let work;
  let mount;
  let env;
  let dataDir;
  let server;
  let segment;

  before(async () => {
    checkPrerequisites();
    work = workFolder("stalled-world");
    mount = await startStoppedMount(path.join(work, "mount"));
    dataDir = path.join(work, "data");
    env = { TALVORA_MODELS_DIR: path.join(mount.dir, "models"), LSAN_OPTIONS: lsanOptions(work) };
    server = await startDevServer({ env, dataDir, args: ["--command-threads", "2"] });
    const local = path.join(work, "local.wav");
    writeFileSync(local, "RIFF");
    const job = (id, media) => ({
      id,
      name: id.slice(0, 8),
      media,
      duration: 4,
      speakers: ["Anna", "Bram"],
      paragraphs: [[0, "SPEAKER_00", "hello there"]],
    });
    [segment] = insertTranscriptJob(dataDir, job(FINE, local));
    insertTranscriptJob(dataDir, job(STUCK, mount.file));
    insertTranscriptJob(dataDir, job(FAILED, mount.file));
    runSql(dataDir, [["UPDATE jobs SET status = 'error', error_message = 'failed' WHERE id = ?", [FAILED]]]);
  }, TIMEOUT);

  after(async () => {
    try {
      // A server still running (a failed step) is ended once the mount answers again.
      mount?.resume();
      await stopAll({ server });
    } finally {
      await mount?.close();
      await stopAll({ work });
    }
  }, TIMEOUT);

  test("the library answers while calls wait on the mount, SIGTERM ends it cleanly, and the next start has the edit", TIMEOUT, async () => {
    const out = path.join(mount.dir, "out");
    const calls = [
      ...Array.from({ length: 70 }, () => ["export_job", { request: { job_id: STUCK, format: "txt", dest_dir: out } }]),
      ["get_speech_models", {}],
      ["get_speech_models", {}],
      ["list_models", {}],
      ["retry_job", { jobId: FAILED }],
      ["export_ostrel_bundle", { request: { job_ids: [STUCK], destination: path.join(out, "b.ostrel"), include_media: true } }],
      ["inspect_ostrel_bundle", { request: { path: path.join(out, "b.ostrel") } }],
      ["waveform_peaks", { jobId: STUCK, count: 100 }],
      ["probe_media_durations", { request: { paths: [mount.file] } }],
      ["export_redacted_job", { request: { job_id: STUCK, output_path: path.join(out, "redacted.wav") } }],
    ];
    await mount.stop();
    // Each call's end: its answer, or its connection closed.
    const pending = new Set();
    const ends = calls.map(([name, args], i) => {
      const label = `${name} #${i}`;
      pending.add(label);
      return server
        .invoke(name, args)
        .then(
          ({ status }) => `HTTP ${status}`,
          (e) => `closed (${e.cause?.code ?? e.message})`,
        )
        .finally(() => pending.delete(label));
    });
    // Most of the stalled calls are under way at once, each parked on the mount (the exports' looks
    // at their folder queue behind the first one's): none waits for another to give up its thread.
    await until(() => looksWaiting(server.pid) >= calls.length / 2, "calls to wait on the stopped mount", { timeout: 60_000 });

    for (let round = 0; round < 3; round++) {
      const quick = Object.entries({
        list_jobs: {},
        get_job: { jobId: FINE },
        update_segment: { request: { job_id: FINE, segment_id: segment, text: `hello ${round}`, words_json: "[]", expected_edit_version: round } },
      }).map(([name, args]) => [name, server.invoke(name, args).catch((e) => ({ status: `closed (${e.message})` }))]);
      for (const [name, call] of quick) {
        const answer = await within(call, ANSWER_MS);
        assert.ok(answer, `${name} gave no answer within ${ANSWER_MS} ms (round ${round}) while ${pending.size} calls waited`);
        assert.equal(answer.status, 200, `${name}: ${JSON.stringify(answer.body)}`);
      }
    }

    process.kill(server.pid, "SIGTERM");
    await until(() => exited(server.pid), "the dev server to end on SIGTERM", { timeout: EXIT_MS }).catch((e) => {
      throw new Error(`${e.message}; ${looksWaiting(server.pid)} threads wait on the mount, ${pending.size} calls unanswered`);
    });
    // Its connections went with it: nothing is left hanging.
    assert.ok(await within(Promise.all(ends), EXIT_MS, false), `calls neither answered nor closed: ${[...pending].join(", ")}`);
    const first = server;
    server = null;
    const code = await first.stop();
    assert.equal(code, 0, `the dev server did not end cleanly:\n${first.log()}`);
    assert.doesNotMatch(first.log(), SANITIZER_REPORT);

    // The mount answers again; the next start opens the library with the edit in it.
    mount.resume();
    await until(() => statSync(mount.file).isFile(), "the mount to answer", { timeout: 60_000 });
    server = await startDevServer({ env, dataDir });
    const listed = await within(server.invoke("list_jobs", {}).catch((e) => ({ status: `closed (${e.message})` })), ANSWER_MS);
    assert.ok(listed, "list_jobs gave no answer on the next start");
    assert.equal(listed.status, 200, JSON.stringify(listed.body));
    assert.deepEqual(listed.body.map((j) => j.job.id).sort(), [FAILED, STUCK, FINE].sort());
    const fine = await server.invoke("get_job", { jobId: FINE });
    assert.equal(fine.status, 200, JSON.stringify(fine.body));
    assert.equal(fine.body.segments.find((s) => s.id === segment)?.text, "hello 2");
  });
});
