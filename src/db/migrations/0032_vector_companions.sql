-- 0032_vector_companions: two companions of vec_segments that let a search avoid reading every
-- float vector. vec_segments_bin holds the sign bits of each vector (a coarse pass compares them
-- by Hamming distance); vec_segments_f32 holds the same float blob one row per segment, so a
-- candidate's exact distance reads one row. Both follow vec_segments: the indexer writes the three
-- together and the delete trigger clears the three. Vectors stored before this version are copied
-- into both by the migration runner, in the same transaction (db/vector_backfill).
CREATE VIRTUAL TABLE vec_segments_bin USING vec0(
  embedding bit[1024]
);

CREATE TABLE vec_segments_f32 (
  segment_id INTEGER PRIMARY KEY,
  embedding BLOB NOT NULL
);

DROP TRIGGER segments_after_delete_vec;

CREATE TRIGGER segments_after_delete_vec AFTER DELETE ON segments
FOR EACH ROW BEGIN
  DELETE FROM vec_segments WHERE rowid = old.id;
  DELETE FROM vec_segments_bin WHERE rowid = old.id;
  DELETE FROM vec_segments_f32 WHERE segment_id = old.id;
END;

INSERT INTO schema_version(version) VALUES (32);
