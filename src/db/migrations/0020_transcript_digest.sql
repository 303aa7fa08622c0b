-- 0020_transcript_digest: a cached condensed digest of a long transcript and the hash of the
-- transcript it was built from.
ALTER TABLE jobs ADD COLUMN transcript_digest_md TEXT;
ALTER TABLE jobs ADD COLUMN transcript_digest_hash TEXT;

INSERT INTO schema_version(version) VALUES (20);
