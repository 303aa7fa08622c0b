// Project transfer bundles through the dev server's own routes: two finished projects with media,
// speakers, words, highlights, notes and vocabulary exported into one bundle that unzip, zipinfo and
// Python's zipfile judge; the export's progress heard on /events; the bundle inspected, then
// imported into a fresh library and again into the same one under copy, replace and skip.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { devserverPath, listenEvents, sineWav, startDevServer, until } from "./lib/harness.mjs";
import { insertTranscriptJob, runSql } from "./lib/seed.mjs";

const TIMEOUT = { timeout: 300_000 };
const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

// What must survive a transfer, without row ids.
function contentOf(dataDir, id) {
  return runSql(dataDir, [
    [
      `SELECT (SELECT group_concat(speaker_key || '=' || display_name, ';') FROM speakers WHERE job_id = ?1),
              (SELECT group_concat(position || ' ' || text || ' ' || words_json, ';') FROM segments WHERE job_id = ?1),
              (SELECT group_concat(h.start_char || '-' || h.end_char || ' ' || h.color, ';') FROM highlights h WHERE h.job_id = ?1),
              (SELECT content_md FROM meeting_notes WHERE job_id = ?1),
              (SELECT group_concat(term || ' ' || variants, ';') FROM vocabulary WHERE scope_kind = 'job' AND scope_id = ?1)`,
      [id],
    ],
  ])[0];
}

describe("transfer bundles on the dev server", () => {
  let server;
  let fresh;
  let work;
  const ids = ["b0a10000-0000-4000-8000-000000000001", "b0a10000-0000-4000-8000-000000000002"];

  before(async () => {
    assert.ok(existsSync(devserverPath), `missing ${devserverPath} (cmake --build build/debug-asan)`);
    work = mkdtempSync(path.join(tmpdir(), "talvora-e2e-transfer-"));
    server = await startDevServer();
    fresh = await startDevServer();
    const media = sineWav(work, 3);
    ids.forEach((id, i) => {
      const [first] = insertTranscriptJob(server.dataDir, {
        id,
        name: `Interview ${i + 1}`,
        media,
        duration: 3,
        speakers: ["Anna", "Bram"],
        paragraphs: [
          [0, "SPEAKER_00", "Welcome to the budget review"],
          [1.5, "SPEAKER_01", "Thanks for having me"],
        ],
      });
      runSql(server.dataDir, [
        ["INSERT INTO highlights (job_id, segment_id, start_char, end_char, color, note, created_at) VALUES (?, ?, 0, 7, 'yellow', NULL, 1700000000)", [id, first]],
        ["INSERT INTO meeting_notes (job_id, content_md, created_at, updated_at) VALUES (?, '# Notes', 1, 1)", [id]],
        ["INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES ('Bram', 'proper_noun', 'job', ?, '[\"bram\"]', 1)", [id]],
      ]);
    });
  }, TIMEOUT);

  after(async () => {
    for (const s of [server, fresh]) if (s) assert.equal(await s.stop(), 0, s.log());
    if (work) rmSync(work, { recursive: true, force: true });
  }, TIMEOUT);

  test("export, judge, inspect and import under every policy", TIMEOUT, async () => {
    const events = listenEvents(server);
    await until(() => events.payloads !== null, "the event stream");
    const destination = path.join(work, "week");
    const exported = await server.invoke("export_ostrel_bundle", { request: { job_ids: ids, destination, include_media: true } });
    assert.equal(exported.status, 200, JSON.stringify(exported.body));
    const bundle = exported.body.bundles[0].path;
    assert.equal(bundle, `${destination}.talvora`);

    execFileSync("unzip", ["-t", bundle]);
    const listing = execFileSync("zipinfo", [bundle], { encoding: "utf8" }).split("\n").filter((l) => l.startsWith("-rw"));
    const names = listing.map((l) => l.split(/\s+/).at(-1));
    assert.deepEqual(names, [
      `projects/${ids[0]}/project.json`, `projects/${ids[0]}/media/talk.wav`,
      `projects/${ids[1]}/project.json`, `projects/${ids[1]}/media/talk.wav`, "manifest.json",
    ]);
    for (const line of listing) {
      assert.match(line, /80-Jan-01 00:00/, line);
      assert.match(line, line.includes("/media/") ? / stor / : / defN /, line);
    }
    const judged = execFileSync("/usr/bin/python3", ["-c", `
import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([p['media']['sha256'] for p in json.loads(z.read('manifest.json'))['projects']]))
`, bundle], { encoding: "utf8" });
    const mediaSha = sha256(path.join(work, "talk.wav"));
    assert.deepEqual(JSON.parse(judged), [mediaSha, mediaSha]);

    await until(() => events.payloads.some((p) => p.event === "log" && p.message?.startsWith("exported 2 project(s)")), "the export's log event");
    const progress = events.payloads.filter((p) => p.event === "progress" && p.stage === "ostrel-export").map((p) => p.percent);
    assert.equal(progress[0], 0);
    assert.equal(progress.at(-1), 100);
    await events.stop();

    const inspected = await server.invoke("inspect_ostrel_bundle", { request: { path: bundle } });
    assert.deepEqual(inspected.body.projects.map((p) => [p.conflicts, p.existing_name, p.has_media]), [
      [true, "Interview 1", true], [true, "Interview 2", true],
    ]);
    const preview = await server.invoke("preview_ostrel_export", { request: { job_ids: [ids[0], ids[0]], include_media: true } });
    assert.equal(preview.body.project_count, 1);
    assert.equal(preview.body.suggested_file_name, "Interview 1.talvora");

    // A fresh library: everything comes back, with media whose checksum is the manifest's.
    const imported = await fresh.invoke("import_ostrel_bundle", { request: { path: bundle } });
    assert.equal(imported.status, 200, JSON.stringify(imported.body));
    assert.deepEqual(imported.body.results.map((r) => [r.status, r.media_restored]), [["imported", true], ["imported", true]]);
    for (const id of ids) {
      assert.deepEqual(contentOf(fresh.dataDir, id), contentOf(server.dataDir, id));
      const [[local]] = runSql(fresh.dataDir, [["SELECT local_copy_path FROM jobs WHERE id = ?", [id]]]);
      assert.equal(sha256(local), mediaSha);
    }

    // The same library under each policy.
    const again = async (policy) =>
      (await server.invoke("import_ostrel_bundle", { request: { path: bundle, job_ids: [ids[0]], conflict_policy: policy } })).body.results[0];
    assert.equal((await again("skip")).status, "skipped");
    const copy = await again("copy");
    assert.equal(copy.status, "imported");
    assert.notEqual(copy.job_id, ids[0]);
    assert.deepEqual(contentOf(server.dataDir, copy.job_id), contentOf(server.dataDir, ids[0]));
    assert.equal((await again("replace")).status, "replaced");
    assert.deepEqual(contentOf(server.dataDir, ids[0]), contentOf(fresh.dataDir, ids[0]));
  });

  test("a bundle without media and a relink leave every file a job still uses", TIMEOUT, async () => {
    // In the library the bundle went into, each project's media is its own copy in the data folder.
    const mediaOf = (id) => runSql(fresh.dataDir, [["SELECT local_copy_path, original_path FROM jobs WHERE id = ?", [id]]])[0];
    const [first, firstOriginal] = mediaOf(ids[0]);
    assert.ok(first.startsWith(fresh.dataDir) && existsSync(first), first);
    // Replaced from a bundle that brings no media: the job keeps its recording.
    const exported = await fresh.invoke("export_ostrel_bundle", { request: { job_ids: [ids[0]], destination: path.join(work, "bare"), include_media: false } });
    assert.equal(exported.status, 200, JSON.stringify(exported.body));
    const replaced = await fresh.invoke("import_ostrel_bundle", { request: { path: exported.body.bundles[0].path, conflict_policy: "replace" } });
    assert.equal(replaced.body.results[0].status, "replaced", JSON.stringify(replaced.body));
    assert.ok(existsSync(first), `${first} was removed`);
    assert.deepEqual(mediaOf(ids[0]), [first, firstOriginal]);

    // A second job on the same copy, then the first relinked to another file copied in: the copy the
    // second job uses stays.
    const [second] = mediaOf(ids[1]);
    const again = await fresh.invoke("transcribe_again", { request: { jobId: ids[1] } });
    assert.equal(again.status, 200, JSON.stringify(again.body));
    const usesIt = runSql(fresh.dataDir, [["SELECT count(*) FROM jobs WHERE id = ? AND (local_copy_path = ?2 OR original_path = ?2)", [again.body.job_id, second]]])[0][0];
    assert.equal(usesIt, 1, "the new job reads the same copy");
    mkdirSync(path.join(work, "other"));
    const relinked = await fresh.invoke("relink_job_media", { request: { job_id: ids[1], path: sineWav(path.join(work, "other"), 2), copy_into_library: true } });
    assert.equal(relinked.status, 200, JSON.stringify(relinked.body));
    assert.ok(existsSync(second), `${second}, which another job uses, was removed`);
  });
});
