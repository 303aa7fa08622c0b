-- Friendly speaker names: "SPEAKER_??" becomes "Speaker 1", and an untouched numbered key
-- SPEAKER_n becomes "Speaker n+1". Names the user changed stay.
UPDATE speakers SET display_name = 'Speaker 1'
WHERE display_name = 'SPEAKER_??';

UPDATE speakers SET display_name = 'Speaker ' || (CAST(substr(speaker_key, 9) AS INTEGER) + 1)
WHERE display_name = speaker_key
  AND speaker_key LIKE 'SPEAKER_%'
  AND speaker_key != 'SPEAKER_??';

INSERT INTO schema_version(version) VALUES (13);
