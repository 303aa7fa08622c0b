// A node:test reporter that stays silent while the run goes and at its end writes the ten slowest
// files and the ten slowest top-level tests, so that a slow-down shows where it happens. It runs
// beside the reporter that prints each test as it ends, writing to a file of its own (see
// lib/run_files.mjs, which the end-to-end phase of scripts/test.sh runs).
import path from "node:path";

const slowest = (entries, n = 10) => [...entries].sort((a, b) => b[0] - a[0]).slice(0, n);
const line = ([ms, what]) => `  ${(ms / 1000).toFixed(1).padStart(7)} s  ${what}\n`;

// The time of each file and of each top-level test, gathered event by event.
export function newTimes() {
  return { files: new Map(), tests: [] };
}

export function addTime(times, event) {
  if (event.type !== "test:pass" && event.type !== "test:fail") return;
  const { nesting, file, name, details } = event.data;
  if (nesting !== 0) return;
  const ms = details?.duration_ms ?? 0;
  const where = file ? path.basename(file) : name;
  // A file run as a process of its own is reported as one test named by its path.
  if (file && (name === file || name === path.basename(file))) {
    times.files.set(where, Math.max(times.files.get(where) ?? 0, ms));
    return;
  }
  times.files.set(where, (times.files.get(where) ?? 0) + ms);
  times.tests.push([ms, `${where}: ${name}`]);
}

export default async function* timingReporter(source) {
  const times = newTimes();
  for await (const event of source) addTime(times, event);
  yield "end-to-end: the ten slowest files\n";
  for (const entry of slowest([...times.files].map(([f, ms]) => [ms, f]))) yield line(entry);
  yield "end-to-end: the ten slowest tests\n";
  for (const entry of slowest(times.tests)) yield line(entry);
}
