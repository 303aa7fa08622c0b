-- 0008_documents: jobs can hold documents and subtitle files; existing jobs are audio.
ALTER TABLE jobs ADD COLUMN source_kind TEXT NOT NULL DEFAULT 'audio';
ALTER TABLE jobs ADD COLUMN source_format TEXT;

-- Where each segment of a document job sits in its source.
CREATE TABLE document_chunks (
  segment_id INTEGER PRIMARY KEY REFERENCES segments(id) ON DELETE CASCADE,
  page INTEGER,
  byte_start INTEGER,
  byte_end INTEGER,
  heading TEXT
);

INSERT INTO schema_version(version) VALUES (8);
