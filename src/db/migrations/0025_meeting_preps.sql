-- 0025_meeting_preps: meetings prepared before they happen, the files linked to them and the live
-- link from a recording to its prep.
CREATE TABLE meeting_preps (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  planned_at INTEGER,
  notes_md TEXT NOT NULL DEFAULT '',
  language TEXT,
  folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL,
  people_json TEXT NOT NULL DEFAULT '[]',
  vocabulary_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE meeting_prep_files (
  prep_id TEXT NOT NULL REFERENCES meeting_preps(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  display_name TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  terms_json TEXT NOT NULL,
  library_job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (prep_id, path)
);

CREATE TABLE recording_preps (
  recording_id TEXT PRIMARY KEY,
  prep_id TEXT REFERENCES meeting_preps(id) ON DELETE SET NULL
);

ALTER TABLE jobs ADD COLUMN prep_id TEXT REFERENCES meeting_preps(id) ON DELETE SET NULL;

CREATE INDEX jobs_prep ON jobs(prep_id);

INSERT INTO schema_version(version) VALUES (25);
