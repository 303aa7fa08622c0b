-- 0005_folders: a tree of folders for jobs. Existing jobs start Unfiled (NULL).
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT REFERENCES folders(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX folders_parent ON folders(parent_id);

ALTER TABLE jobs ADD COLUMN folder_id TEXT REFERENCES folders(id) ON DELETE SET NULL;

CREATE INDEX jobs_folder ON jobs(folder_id);

INSERT INTO schema_version(version) VALUES (5);
