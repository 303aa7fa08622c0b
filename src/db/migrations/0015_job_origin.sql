-- 0015_job_origin: recorded in the application ('meeting') or imported ('batch'). Existing jobs,
-- meetings included, take 'batch'.
ALTER TABLE jobs ADD COLUMN origin TEXT NOT NULL DEFAULT 'batch';

INSERT INTO schema_version(version) VALUES (15);
