-- 0034_assistant_edit_neighbours: the words on either side of a deletion the assistant's edits
-- made, as they stood right after it. A deletion leaves no words of its own to find again, so its
-- undo puts the old words back only where these neighbours still stand. Empty text: the edge of the
-- segment; NULL: not a deletion, or written before this column existed.
ALTER TABLE assistant_edits ADD COLUMN left_before TEXT;
ALTER TABLE assistant_edits ADD COLUMN left_after TEXT;

INSERT INTO schema_version(version) VALUES (34);
