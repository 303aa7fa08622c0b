-- Transcript editor: an edit counter per segment (cached word timings can tell they are stale)
-- and the creation time of highlights. Existing rows take 0.
ALTER TABLE segments ADD COLUMN edit_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE highlights ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;

INSERT INTO schema_version(version) VALUES (2);
