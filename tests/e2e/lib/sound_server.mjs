// A private PulseAudio daemon for the end-to-end tests: a null sink "out" (the system audio, heard
// through its monitor) and a pipe source "mic" fed with a spoken sentence over and over, so that
// recordings have levels and words. A
// copy of parecord named like a meeting app, recording from "mic", is what meeting detection sees
// as a meeting. With `farSentence` the sink is named "far" and stays silent until playFar() speaks
// that sentence into it once, and the microphone is kept live (see below). With `micTurns` the
// microphone speaks only when asked (speakMic()) and is silent otherwise, so the two sides can take
// turns. With `quietMic` the microphone hears a quiet room (faint noise, never digital silence)
// until speak() says the sentence into it once, live. With `virtualMic` the microphone is made as
// virtual microphones are made: a null sink "micsink" whose monitor, remapped as a source, is the
// default input; playMic() plays a sound file into that sink (the pipe source stays silent).
import { spawn, execFileSync } from "node:child_process";
import { closeSync, constants, copyFileSync, existsSync, mkdirSync, openSync, writeSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { endChild } from "./children.mjs";
import { until } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export function soundServerMissing() {
  for (const tool of ["pulseaudio", "parecord", "pacat", "pactl", "ffmpeg", "espeak-ng"]) {
    try {
      execFileSync("which", [tool], { stdio: "ignore" });
    } catch {
      return `missing: ${tool}`;
    }
  }
  return null;
}

export async function startSoundServer(work, sentence, { farSentence, micTurns = false, quietMic = false, virtualMic = false } = {}) {
  const sink = farSentence ? "far" : "out";
  const run = path.join(work, "pulse");
  mkdirSync(path.join(run, "rt"), { recursive: true, mode: 0o700 });
  const socket = path.join(run, "native");
  const fifo = path.join(run, "mic.fifo");
  const daemonEnv = { ...process.env, HOME: run, XDG_RUNTIME_DIR: path.join(run, "rt") };
  const children = [];
  const track = (child) => {
    children.push(child);
    child.on("error", () => {});
    return child;
  };
  track(
    spawn(
      "pulseaudio",
      [
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--disable-shm=yes",
        "-L",
        `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        "-L",
        `module-null-sink sink_name=${sink}`,
        "-L",
        `module-pipe-source source_name=mic file=${fifo} format=s16le rate=16000 channels=1 source_properties=device.description=mic`,
      ],
      { env: daemonEnv, stdio: "ignore" },
    ),
  );
  await until(() => existsSync(socket) && existsSync(fifo), "the sound server's socket", { timeout: 30_000 });
  // Its clients keep their cookie in the server's folder, not under the machine's home.
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_COOKIE: path.join(run, "cookie") };
  const clientEnv = { ...process.env, ...env };
  execFileSync("pactl", ["set-default-source", "mic"], { env: clientEnv });
  execFileSync("pactl", ["set-default-sink", sink], { env: clientEnv });
  if (virtualMic) {
    execFileSync("pactl", ["load-module", "module-null-sink", "sink_name=micsink"], { env: clientEnv });
    execFileSync("pactl", ["load-module", "module-remap-source", "master=micsink.monitor", "source_name=vmic", "source_properties=device.description=VirtualMic"], { env: clientEnv });
    execFileSync("pactl", ["set-default-source", "vmic"], { env: clientEnv });
  }

  // A tone in real time, as raw 16 kHz mono samples on standard output.
  const tone = (hz) => ["-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", `sine=f=${hz}:d=900`, "-f", "s16le", "-ar", "16000", "-ac", "1"];
  // The microphone: the pipe source reads what is written to its FIFO.
  const speech = path.join(run, "speech.wav");
  execFileSync("espeak-ng", ["-w", speech, sentence]);
  let micFeed = null;
  let feeder = null;
  if (virtualMic) {
    // Nothing speaks into the pipe source: the microphone is the null sink's monitor.
  } else if (micTurns) {
    micFeed = feedOnDemand(fifo, execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", speech, "-f", "s16le", "-ar", "16000", "-ac", "1", "-"], { maxBuffer: 64 << 20 }));
  } else if (quietMic) {
    const raw = path.join(run, "speech.raw");
    execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", speech, "-f", "s16le", "-ar", "16000", "-ac", "1", "-y", raw]);
    feeder = track(spawn("/usr/bin/python3", [path.join(here, "mic_feeder.py"), fifo, raw], { stdio: ["pipe", "pipe", "inherit"] }));
    feeder.stdout.setEncoding("utf8");
  } else {
    track(
      spawn(
        "ffmpeg",
        ["-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", speech, "-f", "s16le", "-ar", "16000", "-ac", "1", "-y", fifo],
        { stdio: "ignore" },
      ),
    );
  }
  const far = path.join(run, "far.wav");
  if (farSentence) execFileSync("espeak-ng", ["-v", "en+f3", "-w", far, farSentence]);
  if (farSentence || quietMic) {
    // A reader that keeps the FIFO drained, so that a recording hears the voice live rather than the
    // seconds that waited in the pipe's buffers.
    track(spawn("parecord", ["--device=mic", "--raw", "/dev/null"], { env: clientEnv, stdio: "ignore" }));
  }
  // The system audio: a tone played into the sink, unless a far voice speaks there instead.
  if (!farSentence) {
    const player = track(spawn("pacat", ["--playback", "--device=out", "--raw", "--format=s16le", "--rate=16000", "--channels=1"], { env: clientEnv, stdio: ["pipe", "ignore", "ignore"] }));
    const source = track(spawn("ffmpeg", [...tone(220), "-"], { stdio: ["ignore", "pipe", "ignore"] }));
    source.stdout.pipe(player.stdin);
    player.stdin.on("error", () => {});
  }

  return {
    env,
    // Speaks the far sentence into the sink once; resolves when the player has finished.
    playFar() {
      const child = track(spawn("paplay", [`--device=${sink}`, far], { env: clientEnv, stdio: "ignore" }));
      return new Promise((resolve, reject) => {
        child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited (${code})`))));
      });
    },
    // With `virtualMic`: plays `file` into the microphone's sink once; resolves when it has finished.
    playMic(file) {
      if (!virtualMic) throw new Error("playMic needs virtualMic");
      const child = track(spawn("paplay", ["--device=micsink", file], { env: clientEnv, stdio: "ignore" }));
      return new Promise((resolve, reject) => {
        child.once("exit", (code) => (code === 0 ? resolve() : reject(new Error(`paplay exited (${code})`))));
      });
    },
    // Speaks the microphone's sentence once (with `micTurns`); resolves when its last sample has
    // gone into the pipe.
    speakMic() {
      if (!micFeed) throw new Error("the microphone speaks by itself without micTurns");
      return micFeed.speak();
    },
    // With `quietMic`: says the sentence into the microphone once; resolves when its last sample
    // has gone into the pipe.
    speak() {
      return new Promise((resolve, reject) => {
        let seen = "";
        const onExit = (code) => reject(new Error(`the microphone feeder exited (${code})`));
        const onData = (chunk) => {
          seen += chunk;
          if (!seen.includes("spoken")) return;
          feeder.stdout.off("data", onData);
          feeder.off("exit", onExit);
          resolve();
        };
        feeder.stdout.on("data", onData);
        feeder.once("exit", onExit);
        feeder.stdin.write("speak\n");
      });
    },
    // A copy of parecord named `name` (as a meeting app's process is named), recording from the mic.
    recordAs(name) {
      const dir = path.join(work, "apps");
      mkdirSync(dir, { recursive: true });
      const copy = path.join(dir, name);
      if (!existsSync(copy)) copyFileSync(execFileSync("which", ["parecord"], { encoding: "utf8" }).trim(), copy);
      const child = track(spawn(copy, ["--record", "--device=mic", "--raw", "/dev/null"], { env: clientEnv, stdio: "ignore" }));
      return { stop: () => endChild(child) };
    },
    // Ends every process it started, the clients before the daemon; resolves once all have
    // exited, so that the folder can go.
    async stop() {
      micFeed?.stop();
      for (const c of children.reverse()) await endChild(c);
    },
  };
}

// Writes 16 kHz mono s16 samples into the pipe source's FIFO at the clock's pace: silence, or the
// speech once each time speak() is called. Written at its pace, a sample reaches a recording as it
// is written instead of waiting in the pipe; a full pipe (nobody reading) drops what did not fit.
function feedOnDemand(fifo, speech) {
  const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
  const waiting = [];
  const start = performance.now();
  let written = 0;
  const timer = setInterval(() => {
    const owed = Math.floor((performance.now() - start) * 16) * 2 - written;
    if (owed <= 0) return;
    const out = Buffer.alloc(owed);
    let at = 0;
    while (at < owed && waiting.length) {
      const w = waiting[0];
      const n = Math.min(owed - at, w.bytes.length - w.offset);
      w.bytes.copy(out, at, w.offset, w.offset + n);
      w.offset += n;
      at += n;
      if (w.offset === w.bytes.length) {
        waiting.shift();
        w.resolve();
      }
    }
    try {
      writeSync(fd, out);
    } catch {
      // EAGAIN: the pipe is full; these samples are lost, as a live microphone's would be.
    }
    written += owed;
  }, 20);
  return {
    speak: () => new Promise((resolve) => waiting.push({ bytes: speech, offset: 0, resolve })),
    stop() {
      clearInterval(timer);
      closeSync(fd);
    },
  };
}
