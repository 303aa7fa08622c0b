-- The audio channel a segment came from; everything before was a single-stream recording.
ALTER TABLE segments ADD COLUMN source TEXT NOT NULL DEFAULT 'mixed';

INSERT INTO schema_version(version) VALUES (14);
