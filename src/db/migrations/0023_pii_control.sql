-- 0023_pii_control: findings of the check-for-anything-missed pass still waiting for the reviewer.
ALTER TABLE pii_registry ADD COLUMN control_json TEXT;

INSERT INTO schema_version(version) VALUES (23);
