-- 0031_redaction_edit_version: the segment's edit_version when a redaction was detected, so a
-- redaction whose segment was edited since (and whose offsets point into other text) is skipped
-- by redacted exports. NULL for rows stored before it was kept.
ALTER TABLE redactions ADD COLUMN edit_version INTEGER;

INSERT INTO schema_version(version) VALUES (31);
