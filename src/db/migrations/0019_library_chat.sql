-- 0019_library_chat: threads that belong to the whole library (no job). SQLite cannot drop a
-- NOT NULL constraint in place, so chat_threads is rebuilt.
--
-- Foreign keys go off first, outside any transaction (the only place the pragma takes effect):
-- with them on, dropping chat_threads would cascade into chat_thread_messages and delete every
-- message. The rebuild and the version row commit together, so a crash half-way leaves version 18
-- and no chat_threads_new, and the migration runs again cleanly.
PRAGMA foreign_keys=OFF;

-- The write lock first: a competing writer makes the migration fail before it changes anything.
BEGIN IMMEDIATE;

CREATE TABLE chat_threads_new (
  id TEXT PRIMARY KEY,
  job_id TEXT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  context_mode TEXT NOT NULL DEFAULT 'job',
  scope_json TEXT NOT NULL DEFAULT '{}',
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

INSERT INTO chat_threads_new (id, job_id, context_mode, scope_json, title, created_at, updated_at)
SELECT id, job_id, 'job', '{}', title, created_at, updated_at FROM chat_threads;

-- The index goes with the table. The messages refer to chat_threads by name, so they point at
-- the rebuilt table once it is renamed.
DROP TABLE chat_threads;

ALTER TABLE chat_threads_new RENAME TO chat_threads;

CREATE INDEX chat_threads_job_id_updated_at ON chat_threads(job_id, updated_at DESC);

-- Library threads, newest first.
CREATE INDEX chat_threads_library_updated_at ON chat_threads(updated_at DESC) WHERE job_id IS NULL;

INSERT INTO schema_version(version) VALUES (19);

COMMIT;

PRAGMA foreign_keys=ON;
