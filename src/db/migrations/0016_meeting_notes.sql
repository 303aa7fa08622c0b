-- 0016_meeting_notes: the user's own notes of a meeting, and notes typed during a recording
-- before its job exists (keyed by the recording's id).
CREATE TABLE meeting_notes (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  content_md TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE meeting_note_drafts (
  recording_id TEXT PRIMARY KEY,
  content_md TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

INSERT INTO schema_version(version) VALUES (16);
