-- 0028_assistant_edits: transcript corrections proposed by AI assistants. IF NOT EXISTS: a
-- database that already has them passes through and records 28.
CREATE TABLE IF NOT EXISTS assistant_edits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  segment_id INTEGER NOT NULL,
  word_start INTEGER NOT NULL,
  old_text TEXT NOT NULL,
  new_text TEXT NOT NULL,
  class TEXT NOT NULL,
  reason TEXT,
  audio_check TEXT,
  status TEXT NOT NULL,
  client TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  resolved_at INTEGER
);

CREATE INDEX IF NOT EXISTS assistant_edits_job ON assistant_edits(job_id, status);

INSERT INTO schema_version(version) VALUES (28);
