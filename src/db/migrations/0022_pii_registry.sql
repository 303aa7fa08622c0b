-- 0022_pii_registry: a job's personal data as a registry of identities. Occurrence positions are
-- not stored; they are found again in the current text. The older redactions table stays and is
-- imported per job when its registry is first opened.
CREATE TABLE pii_registry (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  profile_json TEXT NOT NULL,
  counters_json TEXT NOT NULL,
  run_json TEXT,
  last_run_at INTEGER,
  rev INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE pii_entities (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  code TEXT NOT NULL,
  label TEXT,
  category TEXT NOT NULL,
  canonical TEXT NOT NULL,
  variants_json TEXT NOT NULL,
  status TEXT NOT NULL,
  is_participant INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  first_position INTEGER,
  PRIMARY KEY (job_id, id)
);

-- Decisions on single occurrences, keyed by the normalised surface form and its ordinal in the
-- segment so that an edit elsewhere in the segment keeps them.
CREATE TABLE pii_occurrence_overrides (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  segment_id INTEGER NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL,
  surface_norm TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  decision TEXT NOT NULL,
  PRIMARY KEY (job_id, segment_id, entity_id, surface_norm, ordinal)
);

INSERT INTO schema_version(version) VALUES (22);
