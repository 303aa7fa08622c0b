-- 0027_orphan_job_rows: earlier releases deleted jobs with foreign keys off, so cascades never ran
-- for the tables that deletion did not list, and job-scoped vocabulary has no foreign key at all.
-- Every statement touches only rows whose job, segment or thread no longer exists, and children
-- are swept after their parents, so the result is the same with foreign keys on or off.

-- Rows of jobs that are gone.
DELETE FROM pii_occurrence_overrides WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = pii_occurrence_overrides.job_id);
DELETE FROM pii_entities WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = pii_entities.job_id);
DELETE FROM pii_registry WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = pii_registry.job_id);
DELETE FROM redactions WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = redactions.job_id);
DELETE FROM highlights WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = highlights.job_id);
DELETE FROM word_reviews WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = word_reviews.job_id);
DELETE FROM meeting_notes WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = meeting_notes.job_id);
DELETE FROM llm_analysis WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = llm_analysis.job_id);
DELETE FROM job_embedding_status WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = job_embedding_status.job_id);

-- Job threads of jobs that are gone; library threads (no job) stay.
DELETE FROM chat_threads
WHERE job_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = chat_threads.job_id);

-- Their triggers clear the full-text and vector index entries.
DELETE FROM segments WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = segments.job_id);

DELETE FROM speakers WHERE NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = speakers.job_id);

-- Job-scoped terms of jobs that are gone; global and folder terms are not touched.
DELETE FROM vocabulary
WHERE scope_kind = 'job' AND NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = vocabulary.scope_id);

-- Rows of segments that are gone.
DELETE FROM segment_translations WHERE NOT EXISTS (SELECT 1 FROM segments WHERE segments.id = segment_translations.segment_id);
DELETE FROM document_chunks WHERE NOT EXISTS (SELECT 1 FROM segments WHERE segments.id = document_chunks.segment_id);
DELETE FROM segment_embedding_meta WHERE NOT EXISTS (SELECT 1 FROM segments WHERE segments.id = segment_embedding_meta.segment_id);
DELETE FROM highlights WHERE NOT EXISTS (SELECT 1 FROM segments WHERE segments.id = highlights.segment_id);
DELETE FROM redactions WHERE NOT EXISTS (SELECT 1 FROM segments WHERE segments.id = redactions.segment_id);
DELETE FROM pii_occurrence_overrides WHERE NOT EXISTS (SELECT 1 FROM segments WHERE segments.id = pii_occurrence_overrides.segment_id);

-- Messages of threads that are gone.
DELETE FROM chat_thread_messages
WHERE NOT EXISTS (SELECT 1 FROM chat_threads WHERE chat_threads.id = chat_thread_messages.thread_id);

-- References that only point at a job stay, without it.
UPDATE vocabulary SET added_from_job_id = NULL
WHERE added_from_job_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = vocabulary.added_from_job_id);

UPDATE meeting_prep_files SET library_job_id = NULL
WHERE library_job_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM jobs WHERE jobs.id = meeting_prep_files.library_job_id);

INSERT INTO schema_version(version) VALUES (27);
