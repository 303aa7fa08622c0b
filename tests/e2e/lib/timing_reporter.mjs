// A node:test reporter that stays silent while the run goes and at its end writes the ten slowest
// files and the ten slowest top-level tests, so that a slow-down shows where it happens. It runs
// beside the reporter that prints each test as it ends, writing to a file of its own (see the
// end-to-end phase of scripts/test.sh).
import path from "node:path";

const slowest = (entries, n = 10) => [...entries].sort((a, b) => b[0] - a[0]).slice(0, n);
const line = ([ms, what]) => `  ${(ms / 1000).toFixed(1).padStart(7)} s  ${what}\n`;

export default async function* timingReporter(source) {
  const files = new Map();
  const tests = [];
  for await (const event of source) {
    if (event.type !== "test:pass" && event.type !== "test:fail") continue;
    const { nesting, file, name, details } = event.data;
    if (nesting !== 0) continue;
    const ms = details?.duration_ms ?? 0;
    const where = file ? path.basename(file) : name;
    // A file run as a process of its own is reported as one test named by its path.
    if (file && (name === file || name === path.basename(file))) {
      files.set(where, Math.max(files.get(where) ?? 0, ms));
      continue;
    }
    files.set(where, (files.get(where) ?? 0) + ms);
    tests.push([ms, `${where}: ${name}`]);
  }
  yield "end-to-end: the ten slowest files\n";
  for (const entry of slowest([...files].map(([f, ms]) => [ms, f]))) yield line(entry);
  yield "end-to-end: the ten slowest tests\n";
  for (const entry of slowest(tests)) yield line(entry);
}
