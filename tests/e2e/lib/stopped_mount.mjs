// A small FUSE file system in a test's own folder whose daemon the test can stop: a file on it then
// behaves as one on a network mount that stopped answering (every look at it blocks until the
// daemon goes on). The mount holds one regular file, "a.wav". The daemon is the C++ tests' too
// (tests/support/one_file_fs.py), through Debian's python3-fusepy.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, openSync, closeSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { endChild, stateOf } from "./children.mjs";
import { until } from "./harness.mjs";

// Debian's interpreter: it is the one that sees python3-fusepy.
const PYTHON = "/usr/bin/python3";

// Why a stopped mount cannot be made here, or null.
export function stoppedMountMissing() {
  if (!existsSync("/dev/fuse")) return "missing: /dev/fuse";
  if (!existsSync("/usr/bin/fusermount")) return "missing: fusermount (fuse3)";
  try {
    execFileSync(PYTHON, ["-c", "import fusepy"], { stdio: "ignore" });
  } catch {
    return "missing: python3-fusepy";
  }
  return null;
}

const listed = (mountPoint) => readFileSync("/proc/self/mounts", "utf8").split("\n").some((l) => l.split(" ")[1] === mountPoint);

// Mounts under `folder` (the test's own) and waits until the file can be read. Answers
// { file, dir, pid, stop(), resume(), close() }; close() lets the daemon go on, unmounts and
// resolves once the daemon has exited.
export async function startStoppedMount(folder) {
  const mountPoint = path.join(folder, "mnt");
  mkdirSync(mountPoint, { recursive: true });
  const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../support/one_file_fs.py");
  // In a process group of its own, so that no signal meant for the test's group reaches it, and
  // with its output in the folder, for a test that finds the mount gone.
  const log = openSync(path.join(folder, "daemon.log"), "a");
  const daemon = spawn(PYTHON, [script, mountPoint], { detached: true, stdio: ["ignore", log, log] });
  closeSync(log);
  const exitedOnce = new Promise((resolve) => daemon.once("exit", resolve));
  let stopped = false;
  const mount = {
    dir: mountPoint,
    file: path.join(mountPoint, "a.wav"),
    pid: daemon.pid,
    // SIGSTOP: every look at the mount blocks until resume().
    async stop() {
      process.kill(daemon.pid, "SIGSTOP");
      stopped = true;
      await until(() => stateOf(daemon.pid) === "T", "the FUSE daemon to stop", { timeout: 30_000 });
    },
    resume() {
      if (stopped && daemon.exitCode === null && daemon.signalCode === null) process.kill(daemon.pid, "SIGCONT");
      stopped = false;
    },
    async close() {
      mount.resume();
      // The daemon ends once its mount goes; a lazy unmount cannot hang on a request still in flight.
      if (listed(mountPoint)) {
        try {
          execFileSync("/usr/bin/fusermount", ["-u", "-z", mountPoint], { stdio: "ignore", timeout: 30_000 });
        } catch {
          // gone already
        }
      }
      // Given time to leave on its own once unmounted, then ended; awaited either way.
      await Promise.race([exitedOnce, new Promise((r) => setTimeout(r, 20_000).unref())]);
      await endChild(daemon, { sig: "SIGINT" });
    },
  };
  try {
    await until(() => {
      if (daemon.exitCode !== null || daemon.signalCode !== null) throw new Error(`the FUSE daemon exited: ${readFileSync(path.join(folder, "daemon.log"), "utf8")}`);
      if (!listed(mountPoint)) return false;
      try {
        return statSync(mount.file).isFile();
      } catch {
        return false;
      }
    }, "the FUSE mount", { timeout: 60_000 });
  } catch (e) {
    await mount.close();
    throw e;
  }
  return mount;
}
