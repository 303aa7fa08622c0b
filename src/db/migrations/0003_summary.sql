-- 0003_summary: the most recent generated summary of a job.
ALTER TABLE jobs ADD COLUMN summary_text TEXT;
ALTER TABLE jobs ADD COLUMN summary_generated_at INTEGER;

INSERT INTO schema_version(version) VALUES (3);
