-- 0006_embeddings: the search index. vec_segments holds one vector per segment and fts_segments
-- a full-text index over segment text; both use segments.id as their row id. The triggers keep
-- the full-text index in step with every change of segments; vectors are written by the indexer
-- and only removed here.
CREATE VIRTUAL TABLE vec_segments USING vec0(
  embedding float[384]
);

CREATE TABLE segment_embedding_meta (
  segment_id INTEGER PRIMARY KEY REFERENCES segments(id) ON DELETE CASCADE,
  text_hash BLOB NOT NULL,
  model_version TEXT NOT NULL,
  encoded_at INTEGER NOT NULL
);

CREATE INDEX segment_embedding_meta_model_version ON segment_embedding_meta(model_version);

CREATE VIRTUAL TABLE fts_segments USING fts5(
  text,
  content='segments',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);

CREATE TRIGGER segments_after_insert_fts AFTER INSERT ON segments
FOR EACH ROW BEGIN
  INSERT INTO fts_segments(rowid, text) VALUES (new.id, new.text);
END;

CREATE TRIGGER segments_after_delete_fts AFTER DELETE ON segments
FOR EACH ROW BEGIN
  INSERT INTO fts_segments(fts_segments, rowid, text) VALUES ('delete', old.id, old.text);
END;

CREATE TRIGGER segments_after_delete_vec AFTER DELETE ON segments
FOR EACH ROW BEGIN
  DELETE FROM vec_segments WHERE rowid = old.id;
END;

CREATE TRIGGER segments_after_update_fts AFTER UPDATE OF text ON segments
FOR EACH ROW BEGIN
  INSERT INTO fts_segments(fts_segments, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO fts_segments(rowid, text) VALUES (new.id, new.text);
END;

CREATE TABLE job_embedding_status (
  job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE,
  last_indexed_at INTEGER,
  dirty_count INTEGER NOT NULL DEFAULT 0
);

-- Segments written before the index existed.
INSERT INTO fts_segments(rowid, text) SELECT id, text FROM segments;

INSERT INTO schema_version(version) VALUES (6);
