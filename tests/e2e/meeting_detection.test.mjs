// Meeting detection and meeting ingest through the dev server. A private PulseAudio daemon (a null
// sink and a pipe source for a microphone) and copies of parecord named like meeting apps stand in
// for a real call; Xvfb, with the active window set by a helper, stands in for the desktop. Also: a
// recording left in the recordings folder with its prep link and draft becomes one queued meeting
// job at the next start, and a second start adds nothing.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { checkPrerequisites, listenEvents, lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { endChild } from "./lib/children.mjs";
import { runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const here = path.dirname(fileURLToPath(import.meta.url));

function which(program) {
  try {
    return execFileSync("sh", ["-c", `command -v ${program}`], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

const tools = ["pulseaudio", "parecord", "pactl", "Xvfb", "sleep", "python3"].map((t) => [t, which(t)]);
const missing = tools.filter(([, p]) => !p).map(([t]) => t);
const tool = Object.fromEntries(tools);

const children = [];
function start(program, args, env = {}) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "ignore"], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
  });
  children.push(child);
  return { child, pid: child.pid, exited, output: () => out, stop: () => (child.kill("SIGKILL"), exited) };
}

describe("meeting detection on the dev server", { skip: missing.length ? `missing: ${missing.join(", ")}` : false }, () => {
  let server;
  let work;
  let pulseEnv;
  let display;
  const detected = (apps) => ({ name: "meeting-state-changed", payload: { detected: true, apps } });
  const withdrawn = { name: "meeting-state-changed", payload: { detected: false, apps: [] } };

  // A copy of `program` named `name` in its own folder, started with `args`.
  const startAs = (program, name, args, folder) => {
    const copy = path.join(work, folder, name);
    mkdirSync(path.dirname(copy), { recursive: true });
    if (!existsSync(copy)) copyFileSync(program, copy);
    execFileSync("chmod", ["755", copy]);
    return start(copy, args, pulseEnv);
  };
  const recordAs = (name) => startAs(tool.parecord, name, ["--record", "--device=mic", "--raw", "/dev/null"], "apps");

  before(async () => {
    checkPrerequisites();
    work = workFolder("meeting-detection", ["libxcb.so", "libX11.so", "libpulse.so"]);
    const run = path.join(work, "pulse");
    mkdirSync(path.join(run, "rt"), { recursive: true, mode: 0o700 });
    const socket = path.join(run, "native");
    start(tool.pulseaudio, [
      "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-target=stderr",
      "-L", `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      "-L", "module-null-sink sink_name=out",
      "-L", `module-pipe-source source_name=mic file=${path.join(run, "mic.fifo")} format=s16le rate=16000 channels=1`,
    ], { HOME: run, XDG_RUNTIME_DIR: path.join(run, "rt") });
    await until(() => existsSync(socket), "the sound server's socket");
    // Its clients keep their cookie in the server's folder, not under the machine's home.
    pulseEnv = { PULSE_SERVER: `unix:${socket}`, PULSE_COOKIE: path.join(run, "cookie") };

    // No window manager: without -noreset the server would forget the root's properties whenever
    // its last client leaves. It picks a free display and names it on its standard output.
    const xvfb = start(tool.Xvfb, ["-displayfd", "1", "-nolisten", "tcp", "-noreset"]);
    display = `:${await until(() => /^(\d+)\n/.exec(xvfb.output())?.[1], "Xvfb's display number")}`;

    server = await startDevServer({ env: { ...pulseEnv, DISPLAY: display, LSAN_OPTIONS: lsanOptions(work) } });
  }, TIMEOUT);

  after(async () => {
    // The dev server first (it records from the sound server), then the helpers, all awaited.
    try {
      await stopAll({ server });
    } finally {
      for (const c of children.reverse()) await endChild(c, { sig: "SIGKILL" });
      await stopAll({ work });
    }
  }, TIMEOUT);

  const ok = async (name, args) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };
  // The programs recording from the private sound server, by their binary's name.
  const recorders = () =>
    execFileSync(tool.pactl, ["list", "source-outputs"], { env: { ...process.env, ...pulseEnv }, encoding: "utf8" })
      .split("\n")
      .filter((l) => l.includes("application.process.binary"))
      .map((l) => l.split("=")[1].trim().replaceAll('"', ""));
  const meetingEvents = (events) => events.events.filter((e) => e.name === "meeting-state-changed");

  test("the detection switch and the snoozed apps are stored", TIMEOUT, async () => {
    assert.equal(await ok("get_meeting_detection"), true);
    await ok("set_meeting_detection", { request: { enabled: false } });
    assert.equal(await ok("get_meeting_detection"), false);
    await ok("set_meeting_detection", { request: { enabled: true } });
    assert.equal(await ok("get_meeting_detection"), true);
    assert.deepEqual(await ok("get_meeting_snoozed_apps"), []);
  });

  test("a meeting app on the microphone is announced once and withdrawn after the hold", TIMEOUT, async () => {
    const events = listenEvents(server);
    try {
      // Zoom stays open after the call: only its recording ends, so the hold applies.
      startAs(tool.sleep, "zoom", ["600"], "idle");
      const recorder = recordAs("zoom");
      await until(() => meetingEvents(events).length > 0, "the meeting announcement");
      assert.deepEqual(meetingEvents(events), [detected(["Zoom"])]);
      assert.equal(server.log().split("meeting detected: offering the meeting popup").length - 1, 1, server.log());

      await recorder.stop();
      const stoppedAt = Date.now();
      const withdrawal = await until(() => meetingEvents(events).length > 1 && Date.now(), "the withdrawal");
      assert.deepEqual(meetingEvents(events), [detected(["Zoom"]), withdrawn]);
      // The microphone went quiet no earlier than the recorder stopped, and the hold is 15 s.
      assert.ok(withdrawal - stoppedAt >= 15_000, `withdrawn ${withdrawal - stoppedAt} ms after the recording stopped`);

    } finally {
      await events.stop();
    }
  });

  test("a snoozed app is never offered while another one is", TIMEOUT, async () => {
    await ok("set_meeting_snoozed_app", { request: { label: "Microsoft Teams", snoozed: true } });
    assert.deepEqual(await ok("get_meeting_snoozed_apps"), ["Microsoft Teams"]);
    const events = listenEvents(server);
    try {
      // Teams records first and comes first by name: unsnoozed, it would be the one offered.
      const teams = recordAs("teams");
      await until(() => recorders().includes("teams"), "Teams' recording stream");
      const zoom = recordAs("zoom");
      await until(() => meetingEvents(events).some((e) => e.payload.detected), "the Zoom announcement");
      assert.deepEqual(meetingEvents(events), [detected(["Zoom"])]);

      // Either one's pid is the answer once its window is the active one.
      for (const app of [zoom, teams]) {
        const helper = start(tool.python3, [path.join(here, "lib/active_window.py"), String(app.pid)], { DISPLAY: display });
        await until(() => helper.output().includes("ready"), "the active window");
        assert.equal(await ok("get_active_meeting_pid"), app.pid);
      }
      assert.ok(meetingEvents(events).every((e) => !e.payload.apps.includes("Microsoft Teams")), JSON.stringify(events.events));
    } finally {
      await events.stop();
    }
  });
});

describe("a meeting recording taken in at start through the dev server", () => {
  let work;
  let dataDir;

  before(() => {
    checkPrerequisites();
    work = workFolder("meeting-ingest");
    dataDir = path.join(work, "data");
  });
  after(() => stopAll({ work }));

  test("one queued job with the prep's title, terms, folder and the draft, once", TIMEOUT, async () => {
    // First start: the prep, its link to the recording and the notes typed during the call.
    let server = await startDevServer({ dataDir, env: { LSAN_OPTIONS: lsanOptions(work) } });
    const invoke = async (name, args) => {
      const { status, body } = await server.invoke(name, args);
      assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
      return body;
    };
    try {
      runSql(dataDir, [["INSERT INTO folders (id, name, created_at, updated_at) VALUES ('f-team', 'Team', 1, 1)", []]]);
      const prep = await invoke("save_meeting_prep", {
        prep: {
          title: "Budget review",
          folder_id: "f-team",
          notes_md: "",
          people: ["Ann Example"],
          vocabulary: [{ term: "Kubernetes", source: "user", ticked: true }],
        },
      });
      await invoke("link_recording_to_prep", { recordingId: "rec-1", prepId: prep.id });
      await invoke("save_meeting_note_draft", { recordingId: "rec-1", contentMd: "typed during the call" });
    } finally {
      assert.equal(await server.stop(), 0, server.log());
    }

    // The recording left behind (a second of silence), and an empty one beside it.
    const header = (bytes) => {
      const b = Buffer.alloc(44);
      b.write("RIFF", 0);
      b.writeUInt32LE(36 + bytes, 4);
      b.write("WAVEfmt ", 8);
      b.writeUInt32LE(16, 16);
      b.writeUInt16LE(1, 20);
      b.writeUInt16LE(1, 22);
      b.writeUInt32LE(16000, 24);
      b.writeUInt32LE(32000, 28);
      b.writeUInt16LE(2, 32);
      b.writeUInt16LE(16, 34);
      b.write("data", 36);
      b.writeUInt32LE(bytes, 40);
      return b;
    };
    for (const [id, bytes] of [["rec-1", 32000], ["rec-empty", 0]]) {
      mkdirSync(path.join(dataDir, "recordings", id), { recursive: true });
      writeFileSync(path.join(dataDir, "recordings", id, "recording.wav"), Buffer.concat([header(bytes), Buffer.alloc(bytes)]));
    }

    const meetingJobs = () =>
      runSql(dataDir, [["SELECT id, name, folder_id, hotwords_json, prep_id FROM jobs WHERE origin = 'meeting'", []]]);
    const jobIds = new Set();
    for (let round = 0; round < 2; round++) {
      server = await startDevServer({ dataDir, env: { LSAN_OPTIONS: lsanOptions(work) } });
      try {
        const [job] = await until(() => {
          const rows = meetingJobs();
          return rows.length > 0 && rows[0][4] ? rows : null;
        }, "the meeting job with its prep");
        assert.equal(meetingJobs().length, 1);
        const [id, name, folder, hotwords] = job;
        assert.match(name, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2} - Budget review$/);
        assert.equal(folder, "f-team");
        assert.match(hotwords, /Kubernetes/);
        const notes = await invoke("get_meeting_notes", { jobId: id });
        assert.match(JSON.stringify(notes), /typed during the call/);
        const listed = await invoke("list_jobs");
        assert.ok(JSON.stringify(listed).includes(id));
        jobIds.add(id);
      } finally {
        assert.equal(await server.stop(), 0, server.log());
      }
    }
    assert.equal(jobIds.size, 1, "the second start took in nothing new");
    assert.ok(existsSync(path.join(dataDir, "recordings", "rec-empty", "recording.wav")));
    assert.equal(readFileSync(path.join(dataDir, "recordings", "rec-empty", "recording.wav")).length, 44);
  });
});
