-- 0011_redaction_scanned_at: when personal-data detection last ran on a job. A job that already
-- has redactions was scanned, as of its last change; the others were never scanned (NULL).
ALTER TABLE jobs ADD COLUMN redaction_scanned_at INTEGER;

UPDATE jobs SET redaction_scanned_at = updated_at
WHERE EXISTS (SELECT 1 FROM redactions WHERE redactions.job_id = jobs.id);

INSERT INTO schema_version(version) VALUES (11);
