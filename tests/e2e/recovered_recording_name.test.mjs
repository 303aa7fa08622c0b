// A meeting recording cut off by a kill -9 keeps the application it was recorded for: the dev
// server starts an audio recording for "Zoom" on a private sound server, is killed while it records,
// and the next start over the same data folder takes the recording in as a job named after Zoom.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { listenEvents, lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";

const TIMEOUT = { timeout: 300_000 };

describe("a recording recovered after a kill -9 on the dev server", { skip: soundServerMissing() ?? false }, () => {
  let work;
  let sound;
  let env;

  before(async () => {
    work = workFolder("recovered-name");
    sound = await startSoundServer(work, "Ask not what your country can do for you.");
    env = { ...sound.env, LSAN_OPTIONS: lsanOptions(work) };
  }, TIMEOUT);

  after(async () => {
    await sound?.stop();
    await stopAll({ work });
  });

  test("is named after the meeting application it was recorded for", TIMEOUT, async () => {
    const dataDir = path.join(work, "data");
    const first = await startDevServer({ env, dataDir });
    const events = listenEvents(first);
    const started = await first.invoke("start_recording", { request: { include_system_audio: true, meeting_apps: ["Zoom"] } });
    assert.equal(started.status, 200, JSON.stringify(started.body));
    const id = started.body.recording_id;
    await until(
      () => events.payloads.some((e) => e.event === "recording_tick" && e.recording_id === id && e.elapsed_ms > 1500),
      "a second and a half recorded",
    );
    process.kill(first.pid, "SIGKILL");
    await events.stop();
    await first.stop();

    const second = await startDevServer({ env, dataDir });
    try {
      const job = await until(async () => {
        const { body } = await second.invoke("list_jobs");
        return body.find((j) => j.job.original_path === started.body.output_path)?.job;
      }, "the swept recording's job");
      assert.match(job.name, / - Meeting - Zoom$/);
    } finally {
      await stopAll({ server: second });
    }
  });
});
