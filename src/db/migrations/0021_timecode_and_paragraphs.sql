-- 0021_timecode_and_paragraphs: the media's start timecode and the paragraph style. Existing jobs
-- get no offset, no drop frame and 'balanced', the style their transcripts were built with.
ALTER TABLE jobs ADD COLUMN timecode_offset_seconds REAL;
ALTER TABLE jobs ADD COLUMN timecode_offset_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN timecode_frame_rate REAL;
ALTER TABLE jobs ADD COLUMN timecode_drop_frame INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN timecode_source TEXT;
ALTER TABLE jobs ADD COLUMN paragraph_style TEXT NOT NULL DEFAULT 'balanced';

INSERT INTO schema_version(version) VALUES (21);
