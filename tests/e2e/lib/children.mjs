// Ending the processes a test started, so that nothing writes into a folder after it is removed:
// a process is asked to stop (SIGTERM), given `grace` milliseconds, then killed (SIGKILL), and the
// answer comes only once it has exited. The same for the processes it started itself (a window's
// host under WebKitWebDriver, the web processes under the host), which outlive their parent when it
// is killed.
import { readdirSync, readFileSync } from "node:fs";

const GRACE_MS = 20_000;
// After SIGKILL a process ends as soon as the kernel has torn it down; this only bounds a wait for
// a process stuck in the kernel (uninterruptible sleep), which no signal can shorten.
const KILLED_MS = 30_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The state letter of /proc/<pid>/stat, or null once the process is gone.
export function stateOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[0];
  } catch {
    return null;
  }
}

// A process that has exited: gone, or a zombie waiting to be reaped (it writes nothing any more).
export const exited = (pid) => {
  const s = stateOf(pid);
  return s === null || s === "Z" || s === "X";
};

// Every live descendant of `pid` (children, their children, ...), read from /proc.
export function descendants(pid) {
  const parentOf = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parentOf.set(Number(name), ppid);
    } catch {
      // ended while the table was read
    }
  }
  const found = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    for (const [child, parent] of parentOf) {
      if (parent === p && !found.includes(child)) {
        found.push(child);
        todo.push(child);
      }
    }
  }
  return found.filter((p) => !exited(p));
}

const signal = (pid, sig) => {
  try {
    process.kill(pid, sig);
  } catch {
    // gone already
  }
};

// Waits until `isDone()` holds or `ms` pass; answers whether it held.
async function within(ms, isDone) {
  const deadline = Date.now() + ms;
  while (!isDone()) {
    if (Date.now() >= deadline) return false;
    await sleep(50);
  }
  return true;
}

// Ends processes that are not this process's children (nobody here reaps them): SIGTERM, up to
// `grace` ms, SIGKILL, then until they are gone.
export async function endPids(pids, { grace = GRACE_MS } = {}) {
  const live = pids.filter((p) => !exited(p));
  if (!live.length) return;
  for (const p of live) signal(p, "SIGTERM");
  if (await within(grace, () => live.every(exited))) return;
  for (const p of live) if (!exited(p)) signal(p, "SIGKILL");
  if (!(await within(KILLED_MS, () => live.every(exited)))) {
    throw new Error(`processes ${live.filter((p) => !exited(p)).join(", ")} did not end after SIGKILL`);
  }
}

// Ends a child process started with spawn(): SIGTERM (or `sig`), up to `grace` ms, then SIGKILL;
// resolves once Node has seen it exit. With `tree`, the processes it had started are ended the same
// way after it. Answers its exit code, or "signal <name>".
export async function endChild(child, { grace = GRACE_MS, sig = "SIGTERM", tree = false } = {}) {
  if (!child || child.pid === undefined) return null; // never started
  const codeOf = () => child.exitCode ?? `signal ${child.signalCode}`;
  const below = tree ? descendants(child.pid) : [];
  if (child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((resolve) => child.once("exit", resolve));
    child.kill(sig);
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve("late"), grace)));
    if ((await Promise.race([gone, late])) === "late") {
      child.kill("SIGKILL");
      const stuck = new Promise((resolve) => (timer = setTimeout(() => resolve("stuck"), KILLED_MS)));
      if ((await Promise.race([gone, stuck])) === "stuck") throw new Error(`process ${child.pid} did not end after SIGKILL`);
    }
    clearTimeout(timer);
  }
  if (below.length) await endPids(below, { grace });
  return codeOf();
}
