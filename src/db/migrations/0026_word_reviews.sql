-- 0026_word_reviews: flagged words the user marked as reviewed. Two words can share a start, so
-- both ends are in the key.
CREATE TABLE word_reviews (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  checked_at INTEGER NOT NULL,
  PRIMARY KEY (job_id, start_ms, end_ms)
) WITHOUT ROWID;

INSERT INTO schema_version(version) VALUES (26);
