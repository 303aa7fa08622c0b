-- 0010_llm_polish: confirmed vocabulary and the pending suggestions of transcript analysis.
-- IF NOT EXISTS: pre-release builds created these already; such a database only records 10.
CREATE TABLE IF NOT EXISTS vocabulary (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  term TEXT NOT NULL,
  kind TEXT NOT NULL,
  scope_kind TEXT NOT NULL,
  scope_id TEXT,
  variants TEXT NOT NULL DEFAULT '[]',
  added_at INTEGER NOT NULL,
  added_from_job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL
);

-- One term per scope, compared without regard to (ASCII) letter case; a global term has no
-- scope id and counts as ''.
CREATE UNIQUE INDEX IF NOT EXISTS vocabulary_scope_term
  ON vocabulary(scope_kind, COALESCE(scope_id, ''), LOWER(term));

CREATE INDEX IF NOT EXISTS vocabulary_scope ON vocabulary(scope_kind, scope_id);

CREATE TABLE IF NOT EXISTS llm_analysis (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  last_run_at INTEGER,
  last_snapshot_hash BLOB,
  pending_vocab_json TEXT NOT NULL DEFAULT '[]',
  pending_speakers_json TEXT NOT NULL DEFAULT '[]',
  dismissed_terms_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'idle'
);

INSERT INTO schema_version(version) VALUES (10);
