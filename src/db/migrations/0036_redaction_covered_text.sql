-- 0036_redaction_covered_text: the characters a redaction hides, kept with the row, so that whether
-- its offsets still address them is read from the text itself rather than from a counter that writes
-- which change no text (a speaker change) also raise. Filled for the rows that line up with their
-- segment's text by the rule this replaces (the program fills it after this text runs); NULL marks a
-- row whose offsets address an older text, which the outputs refuse to place.
ALTER TABLE redactions ADD COLUMN covered_text TEXT;

INSERT INTO schema_version(version) VALUES (36);
