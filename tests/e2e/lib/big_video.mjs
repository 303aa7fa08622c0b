// A large video made by ffmpeg at test time, and what playing it costs: the bytes the serving
// process read and the memory of the browser's page processes or of the window's web process.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import path from "node:path";

import { runSql } from "./seed.mjs";

const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);

// A WebM of at least `bytes` bytes in `dir`: a 4-second piece at a high bit rate, copied end to end
// as often as needed (a stream copy, so making it costs little more than writing it).
export function makeBigVideo(dir, bytes) {
  const piece = path.join(dir, "piece.webm");
  const pieceSeconds = 4;
  ff(
    "-f", "lavfi", "-i", `testsrc2=s=1280x720:r=25:d=${pieceSeconds}`,
    "-f", "lavfi", "-i", `sine=f=440:d=${pieceSeconds}`,
    "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-crf", "4", "-b:v", "60M", "-qmin", "0", "-qmax", "8",
    "-c:a", "libvorbis", "-shortest", piece,
  );
  // The copy's container differs a little from the piece's (its cues, for one): one piece more
  // keeps the result at `bytes` or above.
  const loops = Math.ceil(bytes / statSync(piece).size);
  const big = path.join(dir, "big.webm");
  ff("-stream_loop", String(loops), "-i", piece, "-c", "copy", big);
  rmSync(piece);
  return { file: big, size: statSync(big).size, seconds: pieceSeconds * (loops + 1) };
}

// A finished video job over `file` with one paragraph.
export function insertVideoJob(dataDir, { id, name, file, seconds }) {
  runSql(dataDir, [
    [
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind) VALUES (?, ?, ?, 'en', 0, 0, 'whisper-small', 'done', 1000, 1000, 'audio', ?, 'video')",
      [id, name, file, seconds],
    ],
    [
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, 0, 0, 3, 'SPEAKER_00', 'a long screen recording', '[]', 0, 0, 'mixed')",
      [id],
    ],
  ]);
}

// Bytes the process's own threads have read so far with read calls: the media files it serves (the
// library database is read through a memory map and does not count). The process total is not
// used: it also takes in what its reaped children read, and the ffmpeg that decodes the whole
// file's sound for the waveform is such a child. With `thread`, only the threads of that name
// count (the desktop host's media server names its threads; its other threads read the waveform's
// samples from that ffmpeg and end meanwhile).
export function bytesRead(pid, thread = null) {
  let total = 0;
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (thread !== null && readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim() !== thread) continue;
      total += Number(/^rchar: (\d+)$/m.exec(readFileSync(`/proc/${pid}/task/${tid}/io`, "utf8"))[1]);
    } catch {
      // The thread ended meanwhile.
    }
  }
  return total;
}

function processes() {
  const out = new Map();
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      // Forked page processes rewrite their command line into one blank-separated string.
      out.set(Number(pid), { ppid, cmdline: readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/) });
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

// Resident memory in bytes of each page (renderer) process of the browser with that profile: the
// processes under the one started with the profile folder.
export function pageProcessMemory(profile) {
  const all = processes();
  const roots = [...all].filter(([, p]) => p.cmdline.some((a) => a.includes(profile))).map(([pid]) => pid);
  const under = (pid) => {
    for (let p = all.get(pid); p; p = all.get(p.ppid)) if (roots.includes(p.ppid)) return true;
    return false;
  };
  const out = [];
  for (const [pid, p] of all) {
    if (!p.cmdline.includes("--type=renderer") || !(roots.includes(pid) || under(pid))) continue;
    try {
      const rss = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (rss) out.push(Number(rss[1]) * 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

// Every process: { pid, ppid, comm }.
export function processTree() {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      out.push({ pid: Number(pid), ppid, comm });
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}

// Resident memory in bytes of each WebKit web process under the window's process `host` (directly
// or through a sandbox launcher): [{ pid, rss }].
export function webProcessMemory(host) {
  const all = processTree();
  const byPid = new Map(all.map((p) => [p.pid, p]));
  const under = (p) => {
    for (let q = byPid.get(p.ppid); q; q = byPid.get(q.ppid)) if (q.pid === host) return true;
    return false;
  };
  const out = [];
  // The kernel keeps the first 15 characters of the name.
  for (const p of all.filter((p) => p.comm === "WebKitWebProces" && under(p))) {
    try {
      const rss = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${p.pid}/status`, "utf8"));
      const pss = /^Pss:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8"));
      if (rss) out.push({ pid: p.pid, rss: Number(rss[1]) * 1024, pss: pss ? Number(pss[1]) * 1024 : 0 });
    } catch {
      // Gone meanwhile.
    }
  }
  return out;
}
