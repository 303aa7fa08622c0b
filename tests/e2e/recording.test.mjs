// Audio recording through the dev server's commands on a private sound server: one voice speaks into
// the microphone while another plays into the "far" sink. A recording gives ticks with both levels,
// stops into a 16 kHz mono WAV of its length with the far voice's stretches beside it and a meeting
// job; a cancelled one leaves nothing; the input devices and their volume are the server's. A
// recording survives its process: a SIGTERM makes it a job before the exit, and after a kill -9 the
// next start repairs the WAV, makes the job and (with the speech model at hand) transcribes it. When
// the two sides take turns, the transcript gives the microphone's sentence to "You" and the far
// side's to the other speaker, also when the microphone is a null sink's monitor that a player feeds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, statSync, symlinkSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { listenEvents, lsanOptions, startDevServer, stopAll, until, workFolder } from "./lib/harness.mjs";
import { soundServerMissing, startSoundServer } from "./lib/sound_server.mjs";
import { depsDir } from "./lib/window.mjs";

const TIMEOUT = { timeout: 300_000 };

function skipReason() {
  const sound = soundServerMissing();
  if (sound) return sound;
  for (const tool of ["paplay", "ffprobe", "sqlite3"]) {
    try {
      execFileSync("which", [tool], { stdio: "ignore" });
    } catch {
      return `missing: ${tool}`;
    }
  }
  return null;
}

// ffprobe's view of the first audio stream and the file's duration.
function probe(file) {
  const out = JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of", "json", file], { encoding: "utf8" }),
  );
  const s = out.streams[0];
  return { codec: s.codec_name, rate: Number(s.sample_rate), channels: s.channels, duration: Number(out.format.duration) };
}

// The RIFF size, the data chunk's size and the file's length of a recorder's WAV (44-byte header).
function wavSizes(file) {
  const fd = openSync(file, "r");
  const head = Buffer.alloc(44);
  readSync(fd, head, 0, 44, 0);
  closeSync(fd);
  assert.equal(head.toString("latin1", 36, 40), "data");
  return { riff: head.readUInt32LE(4), data: head.readUInt32LE(40), length: statSync(file).size };
}

// The root mean square of each second of a recorder's WAV, in dB below full scale.
function secondLevels(file) {
  const pcm = readFileSync(file).subarray(44);
  const levels = [];
  for (let start = 0; start + 2 <= pcm.length; start += 32000) {
    let sum = 0;
    let n = 0;
    for (let i = start; i + 2 <= Math.min(start + 32000, pcm.length); i += 2, ++n) sum += (pcm.readInt16LE(i) / 32768) ** 2;
    levels.push(n ? Math.round(10 * Math.log10(sum / n + 1e-12)) : -120);
  }
  return levels.join(" ");
}

// The only speech model is "whisper-small" holding the base.en weights, as in the views test; none
// without the dependency cache.
function modelsFolder(dir) {
  if (!depsDir()) return null;
  const models = path.join(dir, "models");
  mkdirSync(models);
  symlinkSync(path.join(depsDir(), "models/ggml-base.en.bin"), path.join(models, "ggml-small-q5_1.bin"));
  symlinkSync(path.join(depsDir(), "models/silero_vad_v5.onnx"), path.join(models, "silero-vad-v5.onnx"));
  return models;
}

// The meeting jobs of a library whose process has ended, read from its database.
function jobsInLibrary(dataDir) {
  const out = execFileSync("sqlite3", ["-json", path.join(dataDir, "library.sqlite3"), "SELECT status, error_code, original_path FROM jobs WHERE origin = 'meeting'"], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}

describe("audio recording on the dev server", { skip: skipReason() ?? false }, () => {
  let work;
  let sound;
  let env;

  before(async () => {
    work = workFolder("recording");
    sound = await startSoundServer(work, "Ask not what your country can do for you.", { farSentence: "The quarterly numbers look very good this time." });
    env = { ...sound.env, LSAN_OPTIONS: lsanOptions(work) };
  }, TIMEOUT);

  after(async () => {
    await sound?.stop();
    await stopAll({ work });
  });

  const okOn = (server) => async (name, args = {}) => {
    const { status, body } = await server.invoke(name, args);
    assert.equal(status, 200, `${name}: ${JSON.stringify(body)}`);
    return body;
  };
  const ticksOf = (events, id) => events.payloads.filter((e) => e.event === "recording_tick" && e.recording_id === id);
  const stoppedOf = (events, id) => events.payloads.find((e) => e.event === "recording_stopped" && e.recording_id === id);

  test("a recording with the far side: ticks, the WAV, the far voice's stretches and the meeting job", TIMEOUT, async () => {
    const server = await startDevServer({ env });
    const events = listenEvents(server);
    const ok = okOn(server);
    try {
      const tStartSent = performance.now();
      const started = await ok("start_recording", { request: { include_system_audio: true } });
      const t0 = performance.now();
      assert.equal(started.system_audio, true);
      const id = started.recording_id;
      await until(() => ticksOf(events, id).some((t) => t.mic_level > 0), "a tick with the microphone's level");

      const farFrom = (performance.now() - t0) / 1000;
      await sound.playFar();
      const farTo = (performance.now() - t0) / 1000;
      await until(() => ticksOf(events, id).at(-1)?.elapsed_ms > farTo * 1000 + 1500, "ticks past the far voice");
      const tStop = performance.now();
      const stopped = await ok("stop_recording");
      // The recording ran from some time inside the start command to some time inside the stop.
      const shortest = (tStop - t0) / 1000;
      const longest = (performance.now() - tStartSent) / 1000;

      const ticks = ticksOf(events, id);
      assert.ok(ticks.some((t) => t.mic_level > 0 && t.system_level > 0), "a tick with both levels above zero");
      // About three ticks a second of recording.
      const span = (ticks.at(-1).elapsed_ms - ticks[0].elapsed_ms) / 1000;
      const rate = (ticks.length - 1) / span;
      assert.ok(rate > 2 && rate < 4.5, `${ticks.length} ticks over ${span} s`);

      const wav = started.output_path;
      assert.equal(stopped.output_path, wav);
      assert.equal(stopped.bytes_written, statSync(wav).size);
      const stoppedEvent = await until(() => stoppedOf(events, id), "recording_stopped");
      assert.equal(stoppedEvent.outcome, "stopped");
      assert.equal(stoppedEvent.bytes_written, stopped.bytes_written);
      const job = (await ok("list_jobs")).map((j) => j.job).find((j) => j.id === stopped.job_id);
      assert.equal(job?.origin, "meeting");
      assert.equal(job.original_path, wav);

      const p = probe(wav);
      assert.deepEqual([p.codec, p.rate, p.channels], ["pcm_s16le", 16000, 1]);
      assert.ok(p.duration >= shortest - 0.2 && p.duration <= longest + 0.2, `the WAV lasts ${p.duration} s, the recording ${shortest}..${longest} s`);
      const sizes = wavSizes(wav);
      assert.equal(sizes.data, sizes.length - 44);

      // The system audio was silent but for the far voice: its stretches lie around the playback
      // and cover most of it.
      const side = JSON.parse(readFileSync(wav.replace(/\.wav$/, ".sysvad.json"), "utf8"));
      assert.equal(side.sample_rate, 16000);
      assert.ok(side.intervals.length > 0);
      for (const [a, b] of side.intervals) {
        assert.ok(a >= farFrom - 0.3 && b <= farTo + 1.5, `[${a}, ${b}] outside the far voice's ${farFrom}..${farTo} s`);
      }
      const covered = side.intervals.reduce((sum, [a, b]) => sum + Math.min(b, farTo) - Math.max(a, farFrom), 0);
      assert.ok(covered > 0.5 * (farTo - farFrom), `${covered} s of the far voice's ${farTo - farFrom} s covered`);
    } finally {
      await events.stop();
      await stopAll({ server });
    }
  });

  test("cancel leaves no folder; the microphone list and its volume are the sound server's", TIMEOUT, async () => {
    const server = await startDevServer({ env });
    const events = listenEvents(server);
    const ok = okOn(server);
    try {
      const started = await ok("start_recording", { request: { include_system_audio: true } });
      await until(() => ticksOf(events, started.recording_id).length > 0, "a tick");
      assert.equal(await ok("cancel_recording"), null);
      assert.equal(existsSync(path.dirname(started.output_path)), false);
      assert.equal(await ok("get_active_recording"), null);
      assert.equal((await until(() => stoppedOf(events, started.recording_id), "recording_stopped")).outcome, "cancelled");
      assert.deepEqual((await ok("list_jobs")).length, 0);

      const devices = await ok("list_input_devices");
      assert.deepEqual(
        devices.map((d) => [d.name, d.is_default]),
        [["mic", true]],
      );
      const volume = () => execFileSync("pactl", ["get-source-volume", "mic"], { env: { ...process.env, ...sound.env }, encoding: "utf8" });
      for (const level of [0.5, 0.25]) {
        await ok("set_input_volume", { device: "mic", level });
        assert.match(volume(), new RegExp(`\\b${level * 100}%`));
        assert.ok(Math.abs((await ok("get_input_volume", { device: "mic" })) - level) < 0.01);
      }
      await ok("set_input_volume", { device: null, level: 1 });
      assert.match(volume(), /\b100%/);
    } finally {
      await events.stop();
      await stopAll({ server });
    }
  });

  test("SIGTERM during a recording finalises it into a queued job before the exit", TIMEOUT, async () => {
    const dataDir = path.join(work, "data-sigterm");
    const server = await startDevServer({ env, dataDir });
    const events = listenEvents(server);
    let started;
    try {
      started = await okOn(server)("start_recording", { request: { include_system_audio: true } });
      await until(() => ticksOf(events, started.recording_id).some((t) => t.elapsed_ms > 2000), "two seconds recorded");
    } finally {
      await events.stop();
      await stopAll({ server });
    }
    // The job is made before the exit and waits, queued, for the next start: the worker takes no new
    // job on the way out.
    const jobs = jobsInLibrary(dataDir);
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].original_path, started.output_path);
    assert.equal(jobs[0].status, "queued", JSON.stringify(jobs));
    const sizes = wavSizes(started.output_path);
    assert.equal(sizes.data, sizes.length - 44);
    assert.ok(sizes.data >= 2 * 32000);
  });

  test("kill -9 during a recording: the next start repairs the WAV and transcribes it", { timeout: 900_000 }, async () => {
    const dataDir = path.join(work, "data-crash");
    const soundDir = path.join(work, "crash-sound");
    mkdirSync(soundDir);
    // A microphone that says one passage, once, after the recording has begun: a sentence said over
    // and over is text that whisper takes for a decoding loop, and its fall-back then guesses.
    const passage = await startSoundServer(soundDir, "Ask not what your country can do for you. The river runs past the old mill, where the children count the boats that drift along in the evening light.", { farSentence: "The quarterly numbers look very good this time.", micTurns: true });
    try {
      await killedDuringARecording(dataDir, { ...passage.env, LSAN_OPTIONS: lsanOptions(work) }, passage);
    } finally {
      await passage.stop();
    }
  });

  async function killedDuringARecording(dataDir, env, passage) {
    const first = await startDevServer({ env, dataDir });
    const events = listenEvents(first);
    const started = await okOn(first)("start_recording", { request: { include_system_audio: true } });
    await until(() => ticksOf(events, started.recording_id).length > 0, "a tick");
    const spoken = passage.speakMic();
    await until(() => ticksOf(events, started.recording_id).some((t) => t.elapsed_ms > 7500), "seven and a half seconds recorded");
    const reached = ticksOf(events, started.recording_id).at(-1).elapsed_ms / 1000;
    process.kill(first.pid, "SIGKILL");
    await events.stop();
    await first.stop();
    await spoken;
    assert.deepEqual(jobsInLibrary(dataDir), []);
    // Killed between two of the recorder's header updates: samples lie past what the header says.
    const left = wavSizes(started.output_path);
    assert.ok(left.data < left.length - 44, JSON.stringify(left));
    // The far side's intervals went to disk as the recording went, for the recovered job's speakers.
    const sidecar = JSON.parse(readFileSync(path.join(path.dirname(started.output_path), "recording.sysvad.json"), "utf8"));
    assert.equal(sidecar.version, 1);

    const models = modelsFolder(work);
    const second = await startDevServer({ env: models ? { ...env, TALVORA_MODELS_DIR: models } : env, dataDir });
    try {
      const ok = okOn(second);
      // The sweep makes the job in the background: wait for it.
      await until(async () => (await ok("list_jobs")).some((j) => j.job.original_path === started.output_path && j.job.origin === "meeting"), "the swept recording's job");
      const sizes = wavSizes(started.output_path);
      assert.equal(sizes.data, sizes.length - 44);
      assert.equal(sizes.riff, sizes.length - 8);
      // All but the last seconds before the kill reached the disk.
      const seconds = sizes.data / 32000;
      assert.ok(seconds > reached - 3 && seconds < reached + 2, `${seconds} s kept of ${reached} s recorded`);
      assert.ok(Math.abs(probe(started.output_path).duration - seconds) < 0.01);
      if (!models) return;
      // The microphone's sentence, heard up to the last seconds before the kill.
      const id = (await ok("list_jobs")).find((j) => j.job.original_path === started.output_path).job.id;
      const detail = await until(async () => {
        const d = await ok("get_job", { jobId: id });
        assert.notEqual(d.job.status, "error", d.job.error_message);
        return d.job.status === "done" && d;
      }, "the transcript", { timeout: 800_000, every: 1000 });
      const text = detail.segments.map((x) => x.text).join(" ");
      // The recovered recording is transcribed: most words of the passage's first sentence, said
      // well before the last checkpoint, are heard. How well each word is recognised depends on how
      // the machine's load let the microphone's sound through, which is not what this test judges,
      // so no one word decides it.
      const keyWords = ["ask", "not", "what", "your", "country", "can", "do", "for", "you"];
      const said = new Set(text.toLowerCase().match(/[a-z']+/g) ?? []);
      const heard = keyWords.filter((w) => said.has(w));
      // When too few are heard, say what the recording held and how it was decoded.
      if (heard.length < 6)
        assert.fail(`only ${JSON.stringify(heard)} of ${JSON.stringify(keyWords)} heard in ${JSON.stringify(text)}; level per second ${secondLevels(started.output_path)}; ` +
          second.log().split("\n").filter((l) => /decode finished|re-decoded|recognition window|VAD probability|pieces of one window/.test(l)).map((l) => l.replace(/\x1b\[[0-9;]*m/g, "").replace(/^\S+ +/, "")).join(" | "));
      const lastWord = JSON.parse(detail.segments.at(-1).words_json).at(-1);
      assert.ok(lastWord.end > seconds - 3, `the last word ends at ${lastWord.end} s of ${seconds} s`);
    } finally {
      await stopAll({ server: second });
    }
  }

  test("turns: the microphone's sentence is given to You and the far side's to the other speaker", { timeout: 1_500_000 }, async (t) => {
    if (!depsDir()) return t.skip("no speech model without the dependency cache");
    const dir = path.join(work, "turns");
    mkdirSync(dir);
    // A microphone that speaks only when asked: the two sides never talk at once.
    const turns = await startSoundServer(dir, "Ask not what your country can do for you.", { farSentence: "The quarterly numbers look very good this time.", micTurns: true });
    // Two short far turns make a meeting here; the usual minimum of far speech is 8 s.
    const server = await startDevServer({ env: { ...turns.env, LSAN_OPTIONS: lsanOptions(work), TALVORA_MODELS_DIR: modelsFolder(dir), TALVORA_MEETING_MIN_REMOTE_SECONDS: "1" } });
    const events = listenEvents(server);
    const ok = okOn(server);
    try {
      const started = await ok("start_recording", { request: { include_system_audio: true } });
      const id = started.recording_id;
      const elapsed = () => ticksOf(events, id).at(-1)?.elapsed_ms ?? 0;
      // A second of silence after each turn, measured in the recording's own ticks.
      const pause = async () => {
        const from = elapsed();
        await until(() => elapsed() > from + 1000, "a second of recording after the turn");
      };
      await until(() => ticksOf(events, id).length > 0, "a tick");
      for (let round = 0; round < 2; round++) {
        await turns.speakMic();
        await pause();
        await turns.playFar();
        await pause();
      }
      const stopped = await ok("stop_recording");
      assert.ok(stopped.job_id, JSON.stringify(stopped));
      const detail = await until(async () => {
        const d = await ok("get_job", { jobId: stopped.job_id });
        assert.notEqual(d.job.status, "error", d.job.error_message);
        return d.job.status === "done" && d;
      }, "the transcript", { timeout: 1_400_000, every: 1000 });
      const names = new Map(detail.speakers.map((s) => [s.speaker_key, s.display_name]));
      const said = detail.segments.map((x) => `${names.get(x.speaker_key)} (${x.source}): ${x.text}`).join("\n");
      const mine = detail.segments.filter((x) => /country/i.test(x.text));
      const theirs = detail.segments.filter((x) => /quarterly/i.test(x.text));
      assert.ok(mine.length > 0 && theirs.length > 0, said);
      for (const x of mine) assert.equal(names.get(x.speaker_key), "You", said);
      for (const x of theirs) {
        assert.notEqual(names.get(x.speaker_key), "You", said);
        assert.equal(x.source, "remote", said);
      }
    } finally {
      await events.stop();
      await stopAll({ server });
      await turns.stop();
    }
  });

  // A microphone made as virtual microphones are made, a null sink's monitor remapped as the input:
  // what plays into that sink is the user's side, not the far side, though it is a playing stream.
  test("a virtual microphone: what feeds it is given to You and the far side's sentence to the other speaker", { timeout: 1_500_000 }, async (t) => {
    if (!depsDir()) return t.skip("no speech model without the dependency cache");
    const dir = path.join(work, "virtual");
    mkdirSync(dir);
    const virtual = await startSoundServer(dir, "unused", { farSentence: "The quarterly numbers look very good this time.", virtualMic: true });
    const server = await startDevServer({ env: { ...virtual.env, LSAN_OPTIONS: lsanOptions(work), TALVORA_MODELS_DIR: modelsFolder(dir), TALVORA_MEETING_MIN_REMOTE_SECONDS: "1" } });
    const events = listenEvents(server);
    const ok = okOn(server);
    try {
      const started = await ok("start_recording", { request: { include_system_audio: true } });
      const id = started.recording_id;
      const elapsed = () => ticksOf(events, id).at(-1)?.elapsed_ms ?? 0;
      const pause = async () => {
        const from = elapsed();
        await until(() => elapsed() > from + 1000, "a second of recording after the turn");
      };
      await until(() => ticksOf(events, id).length > 0, "a tick");
      await virtual.playMic(path.join(depsDir(), "samples/jfk.wav"));
      await pause();
      await virtual.playFar();
      await pause();
      const stopped = await ok("stop_recording");
      assert.ok(stopped.job_id, JSON.stringify(stopped));
      const detail = await until(async () => {
        const d = await ok("get_job", { jobId: stopped.job_id });
        assert.notEqual(d.job.status, "error", d.job.error_message);
        return d.job.status === "done" && d;
      }, "the transcript", { timeout: 1_400_000, every: 1000 });
      const names = new Map(detail.speakers.map((s) => [s.speaker_key, s.display_name]));
      const said = detail.segments.map((x) => `${names.get(x.speaker_key)} (${x.source}): ${x.text}`).join("\n");
      const mine = detail.segments.filter((x) => /country/i.test(x.text));
      const theirs = detail.segments.filter((x) => /quarterly/i.test(x.text));
      assert.ok(mine.length > 0 && theirs.length > 0, said);
      for (const x of mine) {
        assert.equal(names.get(x.speaker_key), "You", said);
        assert.doesNotMatch(x.text, /quarterly/i, said);
      }
      for (const x of theirs) {
        assert.notEqual(names.get(x.speaker_key), "You", said);
        assert.equal(x.source, "remote", said);
      }
    } finally {
      await events.stop();
      await stopAll({ server });
      await virtual.stop();
    }
  });
});
