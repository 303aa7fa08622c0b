-- 0035_vector_code_changes: a log of the segments whose float vector (vec_segments_f32) was
-- written or removed, so that a search process holding compact codes of every vector in memory
-- applies only what changed since it last looked instead of reading every vector again. The log
-- keeps about the latest 65,536 changes; a reader that finds its place pruned reads everything.
CREATE TABLE vec_code_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  segment_id INTEGER NOT NULL
);

CREATE TRIGGER vec_segments_f32_after_insert AFTER INSERT ON vec_segments_f32
FOR EACH ROW BEGIN
  INSERT INTO vec_code_changes(segment_id) VALUES (new.segment_id);
END;

CREATE TRIGGER vec_segments_f32_after_update AFTER UPDATE ON vec_segments_f32
FOR EACH ROW BEGIN
  INSERT INTO vec_code_changes(segment_id) VALUES (old.segment_id);
  INSERT INTO vec_code_changes(segment_id) VALUES (new.segment_id);
END;

CREATE TRIGGER vec_segments_f32_after_delete AFTER DELETE ON vec_segments_f32
FOR EACH ROW BEGIN
  INSERT INTO vec_code_changes(segment_id) VALUES (old.segment_id);
END;

CREATE TRIGGER vec_code_changes_bounded AFTER INSERT ON vec_code_changes
FOR EACH ROW WHEN new.seq % 4096 = 0 BEGIN
  DELETE FROM vec_code_changes WHERE seq <= new.seq - 65536;
END;

INSERT INTO schema_version(version) VALUES (35);
