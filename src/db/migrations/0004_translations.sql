-- Parallel text of a segment in a target language. Times, speaker, highlights and redactions stay
-- on the segment; a translation holds text only.
CREATE TABLE segment_translations (
  segment_id INTEGER NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
  target_lang TEXT NOT NULL,
  text TEXT NOT NULL,
  edited INTEGER NOT NULL DEFAULT 0,
  edit_version INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (segment_id, target_lang)
);

CREATE INDEX segment_translations_lang ON segment_translations(target_lang);

INSERT INTO schema_version(version) VALUES (4);
