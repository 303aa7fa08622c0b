// The dev server beside a display of its own that stops answering: its X server is stopped with
// SIGSTOP, as a hung or suspended display is. Before that, bursts of parallel recording-format
// calls with the video format stored leave the server alive; while the display is stopped, with
// two format calls made and only two command threads, the quick commands still answer, the
// dictation permission check answers "not_granted", two looks for the active meeting application's
// window (a process named like one runs) leave the quick commands free, video and the screen are no
// longer offered, and SIGTERM still ends the server, cleanly, all while the display is still
// stopped. Every step waits for a state.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { endChild, exited, stateOf } from "./lib/children.mjs";
import { lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { startXvfb, which } from "./lib/window.mjs";

const TIMEOUT = { timeout: 600_000 };
const BOUND = { timeout: 60_000 };

describe("a display that stops answering", { skip: which("Xvfb") ? false : "missing: Xvfb" }, () => {
  let work;
  let xvfb;
  let server;
  let meetingApp;
  let stopped = false;

  before(async () => {
    // The X libraries keep the owner's display connection for the life of the process.
    work = workFolder("stopped-display", ["libX11.so", "libxcb.so", "libXi.so"]);
    xvfb = await startXvfb("ignore", "1280x720x24");
    server = await startDevServer({
      env: { DISPLAY: xvfb.display, LSAN_OPTIONS: lsanOptions(work) },
      args: ["--command-threads", "2", "--x11-dictation"],
    });
  }, TIMEOUT);

  after(async () => {
    try {
      // A stopped server is let go on before it is ended and awaited.
      if (stopped) process.kill(xvfb.pid, "SIGCONT");
      await stopAll({ server });
      if (meetingApp) await endChild(meetingApp);
    } finally {
      await xvfb?.stop();
      await stopAll({ work });
    }
  }, TIMEOUT);

  const answered = async (name, args = {}) => {
    const { status, body } = await server.invoke(name, args);
    assert.ok(status === 200 || status === 400 || status === 500, `${name}: HTTP ${status}`);
    return { status, body };
  };

  test("bursts of parallel format calls with the video format stored leave the server alive", TIMEOUT, async () => {
    const set = await answered("set_meeting_recording_format", { request: { format: "video" } });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    for (let burst = 0; burst < 5; burst++) {
      const answers = await Promise.all(Array.from({ length: 12 }, () => answered("get_meeting_recording_format")));
      for (const { status, body } of answers) {
        assert.equal(status, 200, JSON.stringify(body));
        assert.equal(body.format, "video", JSON.stringify(body));
      }
    }
    assert.equal(exited(server.pid), false, server.log());
  });

  test("with the display stopped the quick commands answer and SIGTERM ends the server", TIMEOUT, async () => {
    // A process named like a meeting application, which detection finds while the display answers.
    const zoom = path.join(work, "zoom");
    copyFileSync("/bin/sleep", zoom);
    meetingApp = spawn(zoom, ["600"], { stdio: "ignore" });
    await until(async () => (await answered("get_active_meeting_pid")).body === meetingApp.pid, "detection to find the meeting application", BOUND);

    process.kill(xvfb.pid, "SIGSTOP");
    stopped = true;
    await until(() => stateOf(xvfb.pid) === "T", "the X server to stop", BOUND);

    // Two looks at the active window and two format calls in flight on the two command threads, then
    // the quick commands behind them.
    const looks = [answered("get_active_meeting_pid"), answered("get_active_meeting_pid")];
    const formats = [answered("get_meeting_recording_format"), answered("set_meeting_recording_format", { request: { format: "video" } })];
    let timer;
    const quick = await Promise.race([
      Promise.all([answered("list_jobs", {}), answered("get_job", { jobId: "00000000-0000-4000-8000-000000000000" })]),
      new Promise((resolve) => (timer = setTimeout(() => resolve(null), BOUND.timeout))),
    ]);
    clearTimeout(timer);
    assert.ok(quick, `list_jobs and get_job did not answer while the display was stopped:\n${server.log()}`);
    assert.equal(quick[0].status, 200, JSON.stringify(quick[0].body));
    assert.equal(stateOf(xvfb.pid), "T");
    for (const f of await Promise.all(formats)) assert.equal(f.status, 200, JSON.stringify(f.body));
    // Without the window's answer detection still names the meeting application.
    for (const l of await Promise.all(looks)) assert.deepEqual([l.status, l.body], [200, meetingApp.pid]);

    // A display that does not answer offers neither video nor its screen.
    await until(async () => (await answered("get_video_format_support")).body.platform_supported === false, "video to be withdrawn", BOUND);
    const screen = await answered("check_screen_recording_permission");
    assert.deepEqual([screen.status, screen.body], [200, "not_determined"]);

    // The paste keystroke cannot reach a display that does not answer: not granted, not an error.
    const access = await answered("check_dictation_accessibility");
    assert.deepEqual([access.status, access.body], [200, "not_granted"]);
    assert.equal(stateOf(xvfb.pid), "T");

    process.kill(server.pid, "SIGTERM");
    await until(() => exited(server.pid), "the dev server to end on SIGTERM", BOUND);
    assert.equal(stateOf(xvfb.pid), "T", "the display answered before the server ended");
    const code = await server.stop();
    server = null;
    assert.equal(code, 0, "the dev server did not end cleanly");
  });
});
