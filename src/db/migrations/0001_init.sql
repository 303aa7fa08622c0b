-- The library's first schema: jobs, their speakers and transcript segments, highlights and
-- span-level redactions.
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;

CREATE TABLE schema_version (
  version INTEGER NOT NULL
);

CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  original_path TEXT NOT NULL,
  local_copy_path TEXT,
  duration_seconds REAL,
  language TEXT NOT NULL,
  diarization_enabled INTEGER NOT NULL,
  max_speakers INTEGER NOT NULL,
  model_id TEXT NOT NULL DEFAULT 'large-v3-turbo',
  hotwords_json TEXT,
  power_profile TEXT,
  status TEXT NOT NULL,
  stage TEXT,
  progress_pct REAL,
  error_code TEXT,
  error_message TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER,
  txt_path TEXT,
  docx_path TEXT,
  srt_path TEXT,
  vtt_path TEXT,
  pipeline_profile_json TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE speakers (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  speaker_key TEXT NOT NULL,
  display_name TEXT NOT NULL,
  color TEXT,
  PRIMARY KEY (job_id, speaker_key)
);

CREATE TABLE segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  start_seconds REAL NOT NULL,
  end_seconds REAL NOT NULL,
  speaker_key TEXT NOT NULL,
  text TEXT NOT NULL,
  words_json TEXT NOT NULL DEFAULT '[]',
  edited INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX segments_job_pos ON segments(job_id, position);

CREATE TABLE highlights (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  segment_id INTEGER NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
  start_char INTEGER NOT NULL,
  end_char INTEGER NOT NULL,
  color TEXT NOT NULL,
  note TEXT
);

CREATE TABLE redactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  segment_id INTEGER NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
  start_char INTEGER NOT NULL,
  end_char INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  entity_type TEXT NOT NULL,
  user_confirmed INTEGER NOT NULL DEFAULT 0
);

INSERT INTO schema_version(version) VALUES (1);
