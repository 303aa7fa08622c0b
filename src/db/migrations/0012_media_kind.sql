-- 0012_media_kind: whether the editor plays a job's source as video. Decided by the end of the
-- whole original path, whatever the letter case.
ALTER TABLE jobs ADD COLUMN media_kind TEXT NOT NULL DEFAULT 'audio';

UPDATE jobs SET media_kind = 'video'
WHERE LOWER(original_path) GLOB '*.mp4'
   OR LOWER(original_path) GLOB '*.mov'
   OR LOWER(original_path) GLOB '*.webm'
   OR LOWER(original_path) GLOB '*.mkv'
   OR LOWER(original_path) GLOB '*.m4v'
   OR LOWER(original_path) GLOB '*.avi';

INSERT INTO schema_version(version) VALUES (12);
