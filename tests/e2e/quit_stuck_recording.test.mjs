// SIGTERM while a video recording runs whose ffmpeg has stopped answering (SIGSTOP, as a hung
// encoder is): the dev server still ends within its quit's grace, the recording's files stay, and
// the next start's orphan sweep makes them a meeting job. Every step waits for a state.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { descendants, exited } from "./lib/children.mjs";
import { listenEvents, lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";
import { startXvfb, which } from "./lib/window.mjs";

const TIMEOUT = { timeout: 600_000 };

const missing = () => (which("Xvfb") ? null : "missing: Xvfb") ?? (which("ffmpeg") ? null : "missing: ffmpeg") ?? soundServerMissing();

const commOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
};

describe("quitting with a recording whose ffmpeg is stuck", { skip: missing() ?? false }, () => {
  let work;
  let xvfb;
  let sound;
  let env;
  const stuck = [];

  before(async () => {
    // The X libraries keep the owner's display connection for the life of the process.
    work = workFolder("quit-stuck-recording", ["libX11.so", "libxcb.so", "libXi.so", "libXext.so"]);
    sound = await startSoundServer(path.join(work, "sound"), "Ask not what your country can do for you.");
    xvfb = await startXvfb("ignore", "1280x720x24");
    env = { ...sound.env, DISPLAY: xvfb.display, LSAN_OPTIONS: lsanOptions(work) };
  }, TIMEOUT);

  after(async () => {
    try {
      // A stopped encoder the server left behind is let go on and ended before the folder goes.
      for (const pid of stuck) {
        try {
          process.kill(pid, "SIGCONT");
          process.kill(pid, "SIGKILL");
        } catch {
          // gone already
        }
      }
      await until(() => stuck.every(exited), "the stopped encoders to end", { timeout: 60_000 });
      await sound?.stop();
    } finally {
      await xvfb?.stop();
      await stopAll({ work });
    }
  }, TIMEOUT);

  test("SIGTERM ends the server within its grace and the next start takes the recording in", TIMEOUT, async () => {
    const dataDir = path.join(work, "data");
    const first = await startDevServer({ env, dataDir });
    const events = listenEvents(first);
    let started;
    try {
      const { status, body } = await first.invoke("start_video_recording", { request: { include_mic: true } });
      assert.equal(status, 200, JSON.stringify(body));
      started = body;
      // The encoder writes its movie in fragments: the first one on disk is what the quit must keep.
      await until(() => existsSync(started.output_path) && statSync(started.output_path).size > 10_000, "the movie's first fragment on disk", { timeout: 120_000 });
      const encoders = descendants(first.pid).filter((pid) => commOf(pid) === "ffmpeg");
      assert.ok(encoders.length > 0, "no ffmpeg is recording");
      for (const pid of encoders) {
        process.kill(pid, "SIGSTOP");
        stuck.push(pid);
      }
    } finally {
      await events.stop();
    }

    process.kill(first.pid, "SIGTERM");
    // The quit's grace is five seconds; the bound leaves room for a loaded machine, not for a stop
    // that waits for the encoder.
    await until(() => exited(first.pid), "the dev server to end on SIGTERM", { timeout: 15_000 });
    await first.stop();
    assert.ok(existsSync(started.output_path), `${started.output_path} is gone`);

    const second = await startDevServer({ env, dataDir });
    try {
      await until(async () => {
        const { status, body } = await second.invoke("list_jobs", {});
        assert.equal(status, 200, JSON.stringify(body));
        return body.some((j) => j.job.origin === "meeting" && path.dirname(j.job.original_path) === path.dirname(started.output_path));
      }, "the swept recording's job", { timeout: 120_000 }).catch((e) => {
        throw new Error(`${e.message}\n${first.log().split("\n").filter((l) => /record|video|ffmpeg|finali|sweep|orphan/i.test(l)).join("\n")}\n---\n${second.log().split("\n").filter((l) => /record|video|ffmpeg|sweep|orphan|meeting/i.test(l)).join("\n")}`);
      });
    } finally {
      await stopAll({ server: second });
    }
  });
});
