// The schema at the current version: its shape, defaults, keys, cascades and the search index.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "db/db_test_util.hpp"
#include "support/test_support.hpp"

namespace {

using namespace db_test;
using talvora_test::TempDir;
using Strings = std::vector<std::string>;

// Opens a new database at the current version for each test and checks what the schema itself
// guarantees: column order, indexes and triggers, defaults, unique keys, delete actions and the
// two search indexes. SetUp opens the state and then takes its lock, and the tests reach the
// connection through c(), which is valid only while that guard is held. Expectations are read back
// with plain SQL, so they rest on the tables and triggers and not on the program's own readers.
// SearchIndex extends the fixture for the full-text and vector tables, whose rows share their row
// ids with segments.
class Schema : public ::testing::Test {
 protected:
  // The guard is obtained from the state, so the state has to be in place first.
  void SetUp() override {
    state_.emplace(open_at(dir_.path()));
    guard_.emplace(must(state_->lock()));
  }
  db::Conn& c() { return guard_->conn(); }

  // Members are destroyed in reverse order: the guard lets go of the lock, then the state closes,
  // and only then does the directory go. Moving dir_ below the others would remove the files under
  // an open database.
  TempDir dir_;
  std::optional<db::DbState> state_;
  std::optional<db::DbState::Guard> guard_;
};

// Every statement of the program names its columns, but the order is the documented one for a
// database built from scratch; a misspelt or missing column shows up here first.
TEST_F(Schema, TablesHaveTheirColumnsInOrder) {
  // The order inside each list is significant, because the comparison is of whole vectors. Inserts
  // without a column list, such as those into word_reviews further down, depend on the same order,
  // so a new column belongs here at the position where the migration puts it.
  const std::map<std::string, Strings> tables = {
      {"schema_version", {"version"}},
      {"jobs",
       {"id", "name", "original_path", "local_copy_path", "duration_seconds", "language", "diarization_enabled",
        "max_speakers", "model_id", "hotwords_json", "power_profile", "status", "stage", "progress_pct", "error_code",
        "error_message", "created_at", "updated_at", "finished_at", "txt_path", "docx_path", "srt_path", "vtt_path",
        "pipeline_profile_json", "metadata_json", "summary_text", "summary_generated_at", "folder_id", "source_kind",
        "source_format", "redacted_export_path", "redacted_export_at", "redaction_scanned_at", "media_kind", "origin",
        "enhanced_notes_md", "enhanced_notes_generated_at", "transcript_digest_md", "transcript_digest_hash",
        "timecode_offset_seconds", "timecode_offset_enabled", "timecode_frame_rate", "timecode_drop_frame",
        "timecode_source", "paragraph_style", "detected_language", "prep_id", "enhanced_notes_by", "follow_up"}},
      {"speakers", {"job_id", "speaker_key", "display_name", "color"}},
      {"segments",
       {"id", "job_id", "position", "start_seconds", "end_seconds", "speaker_key", "text", "words_json", "edited",
        "edit_version", "source"}},
      {"highlights", {"id", "job_id", "segment_id", "start_char", "end_char", "color", "note", "created_at"}},
      {"redactions",
       {"id", "job_id", "segment_id", "start_char", "end_char", "start_ms", "end_ms", "entity_type", "user_confirmed",
        "edit_version", "covered_text"}},
      {"segment_translations",
       {"segment_id", "target_lang", "text", "edited", "edit_version", "created_at", "updated_at"}},
      {"folders", {"id", "name", "parent_id", "created_at", "updated_at"}},
      {"document_chunks", {"segment_id", "page", "byte_start", "byte_end", "heading"}},
      {"word_reviews", {"job_id", "start_ms", "end_ms", "checked_at"}},
      {"segment_embedding_meta", {"segment_id", "text_hash", "model_version", "encoded_at"}},
      {"job_embedding_status", {"job_id", "last_indexed_at", "dirty_count"}},
      {"vocabulary", {"id", "term", "kind", "scope_kind", "scope_id", "variants", "added_at", "added_from_job_id"}},
      {"llm_analysis",
       {"job_id", "last_run_at", "last_snapshot_hash", "pending_vocab_json", "pending_speakers_json",
        "dismissed_terms_json", "status"}},
      {"meeting_notes", {"job_id", "content_md", "created_at", "updated_at"}},
      {"meeting_note_drafts", {"recording_id", "content_md", "created_at", "updated_at"}},
      {"chat_threads", {"id", "job_id", "context_mode", "scope_json", "title", "created_at", "updated_at"}},
      {"chat_thread_messages", {"id", "thread_id", "role", "content", "created_at"}},
      {"pii_registry", {"job_id", "profile_json", "counters_json", "run_json", "last_run_at", "rev", "control_json"}},
      {"pii_entities",
       {"job_id", "id", "code", "label", "category", "canonical", "variants_json", "status", "is_participant", "source",
        "created_at", "first_position"}},
      {"pii_occurrence_overrides", {"job_id", "segment_id", "entity_id", "surface_norm", "ordinal", "decision"}},
      {"meeting_preps",
       {"id", "title", "planned_at", "notes_md", "language", "folder_id", "people_json", "vocabulary_json",
        "created_at", "updated_at", "context_md", "context_updated_at", "context_updated_by", "made_for_job",
        "made_by"}},
      {"meeting_prep_files",
       {"prep_id", "path", "display_name", "text", "terms_json", "library_job_id", "added_at"}},
      {"recording_preps", {"recording_id", "prep_id"}},
      {"assistant_edits",
       {"id", "job_id", "segment_id", "word_start", "old_text", "new_text", "class", "reason", "audio_check",
        "status", "client", "batch_id", "created_at", "resolved_at", "left_before", "left_after"}},
      {"vec_segments", {"rowid", "embedding"}},  // vec0 declares its row id
      {"fts_segments", {"text"}},
  };
  // The table name is printed on a mismatch, since one loop covers the whole map.
  for (const auto& [table, columns] : tables) EXPECT_EQ(column_names(c(), table), columns) << table;

  // The filters drop the indexes SQLite makes itself for keys and those on the vector table and
  // its helper tables. What remains is compared as a full sorted list, so an added index fails
  // here just as a lost one does.
  EXPECT_EQ(column(c(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                        "AND tbl_name NOT LIKE 'vec_segments%' ORDER BY name"),
            (Strings{"assistant_edits_job", "chat_thread_messages_thread_id", "chat_threads_job_id_updated_at",
                     "chat_threads_library_updated_at", "folders_parent", "jobs_folder", "jobs_prep",
                     "segment_embedding_meta_model_version", "segment_translations_lang", "segments_job_pos",
                     "vocabulary_scope", "vocabulary_scope_term"}));
  // These triggers keep the full-text and vector tables in step with segments, and the list is
  // exact as well: a migration that adds, renames or drops a trigger has to change it.
  EXPECT_EQ(column(c(), "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (Strings{"segments_after_delete_fts", "segments_after_delete_vec", "segments_after_insert_fts",
                     "segments_after_update_fts", "vec_code_changes_bounded", "vec_segments_f32_after_delete",
                     "vec_segments_f32_after_insert", "vec_segments_f32_after_update"}));
}

TEST_F(Schema, RowsWithOnlyTheRequiredColumnsTakeTheDefaults) {
  insert_job(c(), "j");
  // Joining with || yields NULL as soon as one operand is NULL, so this single string also proves
  // that all eight columns have a non-null default.
  EXPECT_EQ(column(c(), "SELECT model_id || '|' || metadata_json || '|' || source_kind || '|' || media_kind || '|' || "
                        "origin || '|' || timecode_offset_enabled || '|' || timecode_drop_frame || '|' || "
                        "paragraph_style FROM jobs"),
            Strings{"large-v3-turbo|{}|audio|audio|batch|0|0|balanced"});
  // COALESCE returns its first non-null argument, so it is NULL only when every listed column is.
  // One default slipping into the list brings the count from 1 down to 0.
  EXPECT_EQ(count(c(), "jobs",
                  "COALESCE(local_copy_path, duration_seconds, hotwords_json, power_profile, stage, progress_pct, "
                  "error_code, error_message, finished_at, txt_path, docx_path, srt_path, vtt_path, "
                  "pipeline_profile_json, summary_text, summary_generated_at, folder_id, source_format, "
                  "redacted_export_path, redacted_export_at, redaction_scanned_at, enhanced_notes_md, "
                  "enhanced_notes_generated_at, transcript_digest_md, transcript_digest_hash, "
                  "timecode_offset_seconds, timecode_frame_rate, timecode_source, detected_language, prep_id, "
                  "enhanced_notes_by, follow_up) IS NULL"),
            1);

  insert_segment(c(), "j", 0, "text");
  // A segment without word timings holds an empty JSON array and not NULL, so readers can parse
  // the column without a special case.
  EXPECT_EQ(column(c(), "SELECT words_json || '|' || edited || '|' || edit_version || '|' || source FROM segments"),
            Strings{"[]|0|0|mixed"});
}

TEST_F(Schema, SegmentIdsAreNeverReused) {
  insert_job(c(), "j");
  insert_segment(c(), "j", 0, "a");
  auto last = insert_segment(c(), "j", 1, "b");
  // Emptying the table is the hard case: a plain SQLite row id starts again from the highest one
  // present, so the next insert could take an old id. Highlights, vectors and full-text rows
  // address a segment by that id, and a reused one could tie leftovers to the wrong text.
  exec(c(), "DELETE FROM segments");
  EXPECT_GT(insert_segment(c(), "j", 0, "c"), last);
}

TEST_F(Schema, KeysRefuseDuplicates) {
  insert_job(c(), "j");
  auto seg = insert_segment(c(), "j", 0, "a");
  exec(c(), "INSERT INTO folders VALUES ('f1', 'one', NULL, 1, 1), ('f2', 'two', NULL, 1, 1)");
  struct Case {
    std::string accepted;
    std::string refused;
  };
  const std::string s = std::to_string(seg);
  // Each accepted batch holds rows that differ in some key column, and the refused statement then
  // repeats one key with other values. For word_reviews the end time is part of the key: 100 to
  // 300 may stand beside 100 to 200, but a second 100 to 200 fails even with a new checked_at. For
  // vocabulary, Acme may exist globally and in two folders, yet ACME clashes with the global Acme.
  // So case is ignored, and two absent scope ids count as equal, although SQLite's unique indexes
  // treat plain NULLs as distinct.
  const Case cases[] = {
      {"INSERT INTO word_reviews VALUES ('j', 100, 200, 1); INSERT INTO word_reviews VALUES ('j', 100, 300, 1)",
       "INSERT INTO word_reviews VALUES ('j', 100, 200, 2)"},
      {"INSERT INTO segment_translations VALUES (" + s + ", 'de', 'a', 0, 0, 1, 1)",
       "INSERT INTO segment_translations VALUES (" + s + ", 'de', 'b', 0, 0, 1, 1)"},
      {"INSERT INTO vocabulary (term, kind, scope_kind, added_at) VALUES ('Acme', 'proper_noun', 'global', 1);"
       "INSERT INTO vocabulary (term, kind, scope_kind, scope_id, added_at) VALUES ('Acme', 'jargon', 'folder', 'f1', "
       "1);"
       "INSERT INTO vocabulary (term, kind, scope_kind, scope_id, added_at) VALUES ('Acme', 'jargon', 'folder', 'f2', "
       "1)",
       "INSERT INTO vocabulary (term, kind, scope_kind, added_at) VALUES ('ACME', 'proper_noun', 'global', 1)"},
      {"INSERT INTO pii_occurrence_overrides VALUES ('j', " + s + ", 'e1', 'bob', 0, 'keep')",
       "INSERT INTO pii_occurrence_overrides VALUES ('j', " + s + ", 'e1', 'bob', 0, 'code')"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.refused);
    exec(c(), k.accepted);
    auto refused = c().exec_batch(k.refused);
    // This has to stop the test, because the next line reads error(), which exists only when the
    // batch failed.
    ASSERT_FALSE(refused.has_value());
    // The prefix tells a key conflict from other failures, such as a wrong number of values or a
    // broken foreign key.
    EXPECT_TRUE(refused.error().starts_with("UNIQUE constraint failed")) << refused.error();
  }
}

TEST_F(Schema, DeletingRowsCascadesAsDeclared) {
  // The folders form a chain from top through mid to leaf, with the job filed at its far end. The
  // job meeting owns a thread and the prep made for it, while other is merely mentioned, by a prep
  // file and a vocabulary term. The library thread and the plain prep belong to no job and serve
  // as the controls.
  exec(c(), R"(
    INSERT INTO folders VALUES ('top', 'top', NULL, 1, 1), ('mid', 'mid', 'top', 1, 1), ('leaf', 'leaf', 'mid', 1, 1);
    INSERT INTO jobs (id, name, original_path, language, diarization_enabled, max_speakers, status, created_at,
                      updated_at, folder_id)
      VALUES ('filed', 'n', '/a.wav', 'en', 0, 1, 'done', 1, 1, 'leaf'),
             ('meeting', 'n', '/b.wav', 'en', 0, 1, 'done', 1, 1, NULL),
             ('other', 'n', '/c.wav', 'en', 0, 1, 'done', 1, 1, NULL);
    INSERT INTO chat_threads (id, job_id, title, created_at, updated_at) VALUES ('job thread', 'meeting', 't', 1, 1);
    INSERT INTO chat_threads (id, job_id, context_mode, title, created_at, updated_at)
      VALUES ('library thread', NULL, 'library', 't', 1, 1);
    INSERT INTO chat_thread_messages (thread_id, role, content, created_at)
      VALUES ('job thread', 'user', 'q', 1), ('library thread', 'user', 'q', 1);
    INSERT INTO meeting_preps (id, title, created_at, updated_at, made_for_job) VALUES ('made', 'p', 1, 1, 'meeting');
    INSERT INTO meeting_preps (id, title, created_at, updated_at) VALUES ('plain', 'p', 1, 1);
    INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, added_at)
      VALUES ('made', '/m.pdf', 'm', '[]', 1);
    INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, library_job_id, added_at)
      VALUES ('plain', '/o.pdf', 'o', '[]', 'other', 1);
    INSERT INTO vocabulary (term, kind, scope_kind, added_at, added_from_job_id)
      VALUES ('Acme', 'proper_noun', 'global', 1, 'other');
  )");

  // One delete at the top must travel down two levels of parent_id. The job in the leaf folder
  // survives and becomes unfiled.
  exec(c(), "DELETE FROM folders WHERE id = 'top'");
  EXPECT_EQ(count(c(), "folders"), 0);
  EXPECT_EQ(count(c(), "jobs", "id = 'filed' AND folder_id IS NULL"), 1);

  // This cascade runs two steps deep: the job takes its thread and its prep along, and those take
  // their messages and files. Rows whose job reference is NULL are not touched.
  exec(c(), "DELETE FROM jobs WHERE id = 'meeting'");
  EXPECT_EQ(column(c(), "SELECT id FROM chat_threads"), Strings{"library thread"});
  EXPECT_EQ(column(c(), "SELECT thread_id FROM chat_thread_messages"), Strings{"library thread"});
  EXPECT_EQ(column(c(), "SELECT id FROM meeting_preps"), Strings{"plain"});
  EXPECT_EQ(column(c(), "SELECT prep_id FROM meeting_prep_files"), Strings{"plain"});

  // Nothing is owned by this job, so the rows that mention it stay and only their reference is
  // cleared.
  exec(c(), "DELETE FROM jobs WHERE id = 'other'");
  // IFNULL turns the cleared reference into text, so a surviving row with NULL can be told from a
  // row that is gone.
  EXPECT_EQ(column(c(), "SELECT IFNULL(library_job_id, 'NULL') FROM meeting_prep_files"), Strings{"NULL"});
  EXPECT_EQ(column(c(), "SELECT IFNULL(added_from_job_id, 'NULL') FROM vocabulary"), Strings{"NULL"});
  EXPECT_EQ(count(c(), "meeting_preps"), 1);
}

// Adds a full-text search and an index self-check to the schema fixture, for tests that change
// segments and then compare the indexes with them.
class SearchIndex : public Schema {
 protected:
  // The matched row id is joined to segments.id and the text is taken from segments, in id order.
  // An index entry whose segment is gone is dropped by the join, so an empty result alone does not
  // prove that the index was cleaned; check_integrity covers that side.
  Strings search(std::string_view query) {
    Strings out;
    auto st = must(c().prepare("SELECT s.text FROM fts_segments JOIN segments s ON s.id = fts_segments.rowid "
                               "WHERE fts_segments MATCH ?1 ORDER BY s.id"));
    must(st.bind_all(query));
    while (must(st.step())) out.push_back(must(st.get<std::string>(0)));
    return out;
  }
  // FTS5 takes commands as inserts into the column named after the table. With a rank of 1 the
  // check also compares the index with an external content table, and a mismatch makes the
  // statement fail.
  void check_integrity() { exec(c(), "INSERT INTO fts_segments(fts_segments, rank) VALUES ('integrity-check', 1)"); }
};

TEST_F(SearchIndex, FullTextFollowsInsertUpdateAndDelete) {
  insert_job(c(), "j");
  auto seg = insert_segment(c(), "j", 0, "Lunch at the Café in Zürich");
  insert_segment(c(), "j", 1, "nothing else");
  // The stored words carry accents and mixed case, while the queries do not: the tokenizer has to
  // fold both for cafe and ZURICH to match.
  EXPECT_EQ(search("cafe"), Strings{"Lunch at the Café in Zürich"});
  EXPECT_EQ(search("ZURICH"), Strings{"Lunch at the Café in Zürich"});

  // An update that leaves the text alone must neither lose the index entry nor add a second one.
  must(c().execute("UPDATE segments SET speaker_key = 'SPEAKER_01', edited = 1 WHERE id = ?1", seg));
  check_integrity();
  EXPECT_EQ(search("lunch").size(), 1u);

  // Replacing the text has to remove the old words as well as add the new ones, so lunch must stop
  // matching when dinner starts to.
  must(c().execute("UPDATE segments SET text = 'Dinner at the Café' WHERE id = ?1", seg));
  check_integrity();
  EXPECT_EQ(search("lunch"), Strings{});
  EXPECT_EQ(search("dinner"), Strings{"Dinner at the Café"});
  // The index row keeps the segment's id after the update, which is what the join in search relies
  // on.
  EXPECT_EQ(scalar<std::int64_t>(c(), "SELECT rowid FROM fts_segments WHERE fts_segments MATCH 'dinner'"), seg);

  // Deleting one segment must leave the other one's words searchable.
  must(c().execute("DELETE FROM segments WHERE id = ?1", seg));
  check_integrity();
  EXPECT_EQ(search("cafe"), Strings{});
  EXPECT_EQ(search("else"), Strings{"nothing else"});
}

TEST_F(SearchIndex, VectorTableStoresAndReturns1024Floats) {
  insert_job(c(), "j");
  auto near = insert_segment(c(), "j", 0, "near");
  auto far = insert_segment(c(), "j", 1, "far");
  auto never_indexed = insert_segment(c(), "j", 2, "no vector");
  // Both vectors are bound as raw blobs under the ids of their segments; the third segment gets
  // none on purpose of the delete further down.
  must(c().execute("INSERT INTO vec_segments (rowid, embedding) VALUES (?1, ?2), (?3, ?4)", near, vector_blob(1024, 1.f),
                   far, vector_blob(1024, 5.f)));
  EXPECT_EQ(scalar<db::Blob>(c(), "SELECT embedding FROM vec_segments WHERE rowid = " + std::to_string(near)),
            vector_blob(1024, 1.f));

  // MATCH together with k asks the vector table for its nearest rows, here as many as are stored.
  // The query's fill value 1.5 is 0.5 away from near's 1 and 3.5 away from far's 5, so near must
  // come first.
  auto knn = must(c().prepare("SELECT rowid FROM vec_segments WHERE embedding MATCH ?1 AND k = 2 ORDER BY distance"));
  must(knn.bind_all(vector_blob(1024, 1.5f)));
  std::vector<std::int64_t> order;
  while (must(knn.step())) order.push_back(must(knn.get<std::int64_t>(0)));
  EXPECT_EQ(order, (std::vector<std::int64_t>{near, far}));

  // The column has a fixed width of 1024 floats, so a vector of 384 is refused and not padded.
  EXPECT_FALSE(c().execute("INSERT INTO vec_segments (rowid, embedding) VALUES (?1, ?2)", never_indexed,
                           vector_blob(384, 0.f)));

  // The delete trigger must remove the vector of near and also cope with a segment that has no
  // vector; only the row of far is left.
  must(c().execute("DELETE FROM segments WHERE id IN (?1, ?2)", near, never_indexed));
  EXPECT_EQ(column(c(), "SELECT rowid FROM vec_segments"), Strings{std::to_string(far)});
}

}  // namespace
