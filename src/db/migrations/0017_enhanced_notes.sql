-- 0017_enhanced_notes: model-written meeting notes.
ALTER TABLE jobs ADD COLUMN enhanced_notes_md TEXT;
ALTER TABLE jobs ADD COLUMN enhanced_notes_generated_at INTEGER;

INSERT INTO schema_version(version) VALUES (17);
