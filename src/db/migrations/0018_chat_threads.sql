-- 0018_chat_threads: conversations about one transcript, one row per turn.
CREATE TABLE chat_threads (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX chat_threads_job_id_updated_at ON chat_threads(job_id, updated_at DESC);

CREATE TABLE chat_thread_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id TEXT NOT NULL REFERENCES chat_threads(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE INDEX chat_thread_messages_thread_id ON chat_thread_messages(thread_id, id);

INSERT INTO schema_version(version) VALUES (18);
