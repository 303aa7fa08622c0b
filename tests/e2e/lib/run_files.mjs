// Runs the end-to-end files in the order given, so many at once, with node's reporter that prints
// each test as it ends on standard output and the timing reporter into a file. `node --test` sorts its files by name whatever order
// they are named in; scripts/test.sh names them longest first, because a long file that started
// last kept the run going alone at its end.
//   node lib/run_files.mjs --concurrency 2 --timings T.txt --durations D.txt a.test.mjs b.test.mjs
// D.txt gets one line per file, "<seconds> <file>", longest first: the form of
// tests/durations/e2e_seconds.txt, which a two-core run's D.txt replaces when the files change.
import fs from "node:fs";
import { PassThrough } from "node:stream";
import { pipeline } from "node:stream/promises";
import { run } from "node:test";
import { spec as printEachTest } from "node:test/reporters";
import { parseArgs } from "node:util";

import timingReporter, { addTime, newTimes } from "./timing_reporter.mjs";

const { values, positionals } = parseArgs({
  options: { concurrency: { type: "string" }, timings: { type: "string" }, durations: { type: "string" } },
  allowPositionals: true,
});

const events = run({ files: positionals, concurrency: Number(values.concurrency ?? 1) });
const toPrinted = new PassThrough({ objectMode: true });
const toTimings = new PassThrough({ objectMode: true });
const toTally = new PassThrough({ objectMode: true });
for (const branch of [toPrinted, toTimings, toTally]) events.pipe(branch);

const times = newTimes();
let failures = 0;
toTally.on("data", (event) => {
  if (event.type === "test:fail") failures += 1;
  addTime(times, event);
});
const tallied = new Promise((resolve) => toTally.on("end", resolve));

await Promise.all([
  pipeline(toPrinted.compose(printEachTest), process.stdout, { end: false }),
  values.timings ? pipeline(toTimings, timingReporter, fs.createWriteStream(values.timings)) : toTimings.resume(),
  tallied,
]);
if (values.durations) {
  const lines = [...times.files].sort((a, b) => b[1] - a[1]).map(([file, ms]) => `${(ms / 1000).toFixed(0)} ${file}\n`);
  fs.writeFileSync(values.durations, lines.join(""));
}
process.exitCode = failures > 0 ? 1 : 0;
