// Puts finished jobs straight into a running dev server's library (library.sqlite3 in its data
// folder, WAL mode, so the server reads them at its next query). Built with recursive SQL, so ten
// thousand rows cost one sqlite3 call. Only numbers and fixed texts reach the SQL.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";

function sqlite(dataDir, sql) {
  const db = path.join(dataDir, "library.sqlite3");
  if (!existsSync(db)) throw new Error(`no library at ${db}`);
  execFileSync("sqlite3", ["-bail", db], { input: `PRAGMA busy_timeout = 10000;\n${sql}\n`, stdio: ["pipe", "ignore", "inherit"] });
}

const int = (n) => {
  if (!Number.isSafeInteger(n) || n < 0) throw new Error(`not a count: ${n}`);
  return n;
};

export const jobId = (prefix, i) => `${prefix}-0000-4000-8000-${String(i).padStart(12, "0")}`;

// `count` done audio jobs named "{name} 00001"…, ids jobId(prefix, i), one minute long each,
// created a minute apart from `createdBase` (ms), each with `segments` segments alternating between two named speakers, 4 s apart.
export function seedJobs(dataDir, { prefix = "5eed0000", name = "Seeded job", count = 1, segments = 3, sourceKind = "audio", createdBase = 1700000000000 } = {}) {
  if (!/^[0-9a-f]{8}$/.test(prefix) || !/^[\w ]+$/.test(name) || !/^[a-z]+$/.test(sourceKind)) throw new Error("bad seed names");
  int(count);
  int(segments);
  int(createdBase);
  sqlite(
    dataDir,
    `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO jobs (id, name, original_path, duration_seconds, language, diarization_enabled, max_speakers, status,
                  progress_pct, created_at, updated_at, finished_at, source_kind)
SELECT printf('${prefix}-0000-4000-8000-%012d', i), printf('${name} %05d', i), printf('/recordings/seeded-%05d.wav', i),
       ${segments * 4}.0, 'en', 1, 2, 'done', 100, ${createdBase} + i * 60000, ${createdBase} + i * 60000,
       ${createdBase} + i * 60000, '${sourceKind}'
FROM n;
INSERT INTO speakers (job_id, speaker_key, display_name, color)
SELECT id, 'SPEAKER_00', 'Anna', NULL FROM jobs WHERE id LIKE '${prefix}-%'
UNION ALL SELECT id, 'SPEAKER_01', 'Bram', NULL FROM jobs WHERE id LIKE '${prefix}-%';
WITH RECURSIVE s(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM s WHERE k < ${segments} - 1)
INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text)
SELECT jobs.id, k, k * 4.0, k * 4.0 + 3.5, CASE k % 2 WHEN 0 THEN 'SPEAKER_00' ELSE 'SPEAKER_01' END,
       printf('Line %d of the seeded transcript, spoken clearly.', k + 1)
FROM jobs, s WHERE jobs.id LIKE '${prefix}-%';
COMMIT;`,
  );
}

// One confirmed redaction over the first word of each seeded job's first segment.
export function seedRedactions(dataDir, prefix) {
  if (!/^[0-9a-f]{8}$/.test(prefix)) throw new Error("bad seed prefix");
  sqlite(
    dataDir,
    `INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type, user_confirmed,
  covered_text)
SELECT job_id, id, 0, 4, 0, 500, 'PERSON', 1, substr(text, 1, 4) FROM segments WHERE job_id LIKE '${prefix}-%' AND position = 0;`,
  );
}

// Runs parameterised statements on the library through Python's sqlite3 and answers the rows of
// the last one. A parameter written {hex: "…"} is bound as a BLOB.
export function runSql(dataDir, statements) {
  const script = [
    "import json, sqlite3, sys",
    "c = sqlite3.connect(sys.argv[1], timeout=10)",
    "rows = []",
    "for sql, params in json.load(sys.stdin):",
    "    params = [bytes.fromhex(p['hex']) if isinstance(p, dict) else p for p in params]",
    "    rows = [list(r) for r in c.execute(sql, params)]",
    "c.commit()",
    "print(json.dumps(rows))",
  ].join("\n");
  const out = execFileSync("/usr/bin/python3", ["-c", script, path.join(dataDir, "library.sqlite3")], { input: JSON.stringify(statements) });
  return JSON.parse(out.toString());
}

// One finished audio job with two speakers (`speakers`: their display names for SPEAKER_00 and
// SPEAKER_01) and one segment per paragraph ([start, speaker key, text]) whose words are timed
// `wordStep` apart and last `wordLength`. Answers the segment ids in order.
export function insertTranscriptJob(
  dataDir,
  { id, name, media, duration, speakers, paragraphs, wordStep = 0.4, wordLength = 0.3, segmentLength = 3.5 },
) {
  const statements = [
    [
      "INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, model_id, status, created_at, updated_at, source_kind, duration_seconds, media_kind) VALUES (?, ?, ?, 'en', 1, 2, 'whisper-small', 'done', 1000, 1000, 'audio', ?, 'audio')",
      [id, name, media, duration],
    ],
    ["INSERT INTO speakers (job_id, speaker_key, display_name, color) VALUES (?, 'SPEAKER_00', ?, NULL), (?, 'SPEAKER_01', ?, NULL)", [id, speakers[0], id, speakers[1]]],
  ];
  paragraphs.forEach(([start, speaker, text], i) => {
    const words = text.split(" ").map((w, k) => ({ word: k === 0 ? w : ` ${w}`, start: start + k * wordStep, end: start + k * wordStep + wordLength, confidence: 0.9 }));
    statements.push([
      "INSERT INTO segments (job_id, position, start_seconds, end_seconds, speaker_key, text, words_json, edited, edit_version, source) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, 'mixed')",
      [id, i, start, start + segmentLength, speaker, text, JSON.stringify(words)],
    ]);
  });
  statements.push(["SELECT id FROM segments WHERE job_id = ? ORDER BY position", [id]]);
  return runSql(dataDir, statements).map((r) => r[0]);
}
