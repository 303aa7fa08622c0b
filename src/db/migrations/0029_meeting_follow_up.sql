-- 0029_meeting_follow_up: the columns are added beforehand, each only when missing, by the
-- migration runner; this text only records the version.
INSERT INTO schema_version(version) VALUES (29);
