-- 0024_detected_language: the language a transcript was actually decoded in.
ALTER TABLE jobs ADD COLUMN detected_language TEXT;

INSERT INTO schema_version(version) VALUES (24);
