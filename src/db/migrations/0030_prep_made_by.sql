-- 0030_prep_made_by: meeting_preps.made_by is added beforehand, only when missing, by the
-- migration runner; this text only records the version.
INSERT INTO schema_version(version) VALUES (30);
