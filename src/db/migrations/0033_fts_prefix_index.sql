-- 0033_fts_prefix_index: library search matches every word as a prefix ("budget"* also finds
-- "budgets"). For a short word such as "we" or "the", FTS5 would otherwise read and merge the
-- document lists of every word beginning with it on each search, which costs more than the rest of
-- the search together on a large library. Prefix indexes of two, three and four characters answer
-- those terms from one list each ("what"* included, whose list a rare second word can skip through);
-- longer prefixes begin few enough words to merge quickly. The table is rebuilt from segments under
-- the same name, so the triggers that keep it in step stay as they are.
DROP TABLE fts_segments;

CREATE VIRTUAL TABLE fts_segments USING fts5(
  text,
  content='segments',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2',
  prefix='2 3 4'
);

INSERT INTO fts_segments(fts_segments) VALUES ('rebuild');

INSERT INTO schema_version(version) VALUES (33);
