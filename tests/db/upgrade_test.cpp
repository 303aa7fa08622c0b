// Upgrades from older versions, built with the real migrations, for every migration that moves,
// backfills or deletes data.
#include <gtest/gtest.h>

#include "db/db_test_util.hpp"
#include "db/migrations.hpp"
#include "support/test_support.hpp"

namespace {

using namespace db_test;
using talvora_test::TempDir;

// Builds a library at `version`, runs `fill` on it, then opens it at the current version.
template <typename Fill>
db::DbState upgrade_from(const TempDir& dir, std::int64_t version, Fill fill) {
  {
    // The version makes open_at stop at that point. The inner block closes the guard and the state
    // before the second open, so the upgrade starts from files on disk as it would after a
    // restart.
    auto state = open_at(dir.path(), version);
    auto g = must(state.lock());
    fill(*g);
  }
  // Opening without a version runs the remaining migrations.
  auto state = open_at(dir.path());
  // One row must be recorded for each version from 1 up, with no gap and no repeat. The guard here
  // is a temporary that ends with the statement, so the caller can take the lock again.
  EXPECT_EQ(versions(*must(state.lock())), range(1, db::kSchemaVersion));
  return state;
}

// Counts matching index rows without joining segments, so an entry left behind by a deleted
// segment still shows up. COUNT gives one row even without a match, hence the single step. Binding
// the query lets a test pass quotes and stars as FTS5 syntax without SQL escaping.
std::int64_t fts_hits(db::Conn& c, std::string_view query) {
  auto st = must(c.prepare("SELECT COUNT(*) FROM fts_segments WHERE fts_segments MATCH ?1"));
  must(st.bind_all(query));
  must(st.step());
  return must(st.get<std::int64_t>(0));
}

TEST(Upgrade, FromTheFirstVersionRowsTakeTheNewDefaults) {
  TempDir dir;
  // The insert helpers have to work at version 1 too, so they can name only columns that existed
  // there.
  auto state = upgrade_from(dir, 1, [](db::Conn& c) {
    insert_job(c, "j");
    exec(c, "INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', 'SPEAKER_00', 'Ann')");
    auto seg = insert_segment(c, "j", 0, "first words");
    must(c.execute("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) VALUES ('j', ?1, 0, 5, "
                   "'yellow')",
                   seg));
  });
  auto g = must(state.lock());
  auto& c = *g;
  // The folder is the one nullable value in this string, and without IFNULL it would make the
  // whole result NULL.
  EXPECT_EQ(column(c, "SELECT source_kind || ',' || media_kind || ',' || origin || ',' || paragraph_style || ',' || "
                      "timecode_offset_enabled || ',' || timecode_drop_frame || ',' || IFNULL(folder_id, 'unfiled') "
                      "FROM jobs"),
            (std::vector<std::string>{"audio,audio,batch,balanced,0,0,unfiled"}));
  EXPECT_EQ(column(c, "SELECT edit_version || ',' || source FROM segments"), (std::vector<std::string>{"0,mixed"}));
  // A highlight stored without a creation time gets 0, not the time of the upgrade.
  EXPECT_EQ(column(c, "SELECT created_at FROM highlights"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(column(c, "SELECT display_name FROM speakers"), (std::vector<std::string>{"Ann"}));
  // The segment was stored before the upgrade, so this hit shows that existing text ends up in the
  // index.
  EXPECT_EQ(fts_hits(c, "words"), 1);
}

TEST(Upgrade, FromFiveBackfillsVideoAndTheFullTextIndex) {
  TempDir dir;
  // Only the last extension counts, and its case does not: x.mp4.wav is audio, while movie.mkv.AVI
  // is video.
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"/m/talk.MP4", "video"}, {"/m/voice.m4a", "audio"},  {"/m/clip.MOV", "video"},
      {"/m/x.mp4.wav", "audio"}, {"/m/screen.webm", "video"}, {"/m/movie.mkv.AVI", "video"},
  };
  auto state = upgrade_from(dir, 5, [&](db::Conn& c) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      insert_job(c, "j" + std::to_string(i), jobs[i].first);
      insert_segment(c, "j" + std::to_string(i), 0, "segment number " + std::to_string(i));
    }
  });
  auto g = must(state.lock());
  auto& c = *g;
  std::vector<std::string> expected;
  for (const auto& j : jobs) expected.push_back(j.second);
  // Row id order is the order of insertion here, which lines the results up with the list above.
  EXPECT_EQ(column(c, "SELECT media_kind FROM jobs ORDER BY rowid"), expected);
  EXPECT_EQ(fts_hits(c, "segment"), static_cast<std::int64_t>(jobs.size()));
  // The digit occurs in one text only, that of job j3, so the index holds each segment's own words
  // and not just the right number of rows.
  EXPECT_EQ(fts_hits(c, "3"), 1);
  EXPECT_EQ(count(c, "vec_segments"), 0);
  // The vector table must have its current width after the upgrade: 1024 floats are accepted and
  // 384 are refused.
  must(c.execute("INSERT INTO vec_segments (rowid, embedding) VALUES (1, ?1)", vector_blob(1024, 0.f)));
  EXPECT_FALSE(c.execute("INSERT INTO vec_segments (rowid, embedding) VALUES (2, ?1)", vector_blob(384, 0.f)));
}

TEST(Upgrade, FromSixEmptiesTheVectorIndexAndItsBookkeeping) {
  TempDir dir;
  auto state = upgrade_from(dir, 6, [](db::Conn& c) {
    insert_job(c, "j");
    for (int i = 0; i < 3; ++i) {
      auto seg = insert_segment(c, "j", i, "kept in the full text index");
      // At version 6 the table still takes vectors of 384 floats. They do not fit the later width
      // of 1024, so the upgrade has to drop them.
      must(c.execute("INSERT INTO vec_segments (rowid, embedding) VALUES (?1, ?2)", seg, vector_blob(384, float(i))));
      must(c.execute("INSERT INTO segment_embedding_meta VALUES (?1, x'00', 'small-v1', 1)", seg));
    }
    // The bookkeeping has to go along with the vectors; rows left here would describe segments as
    // indexed whose vectors are gone.
    exec(c, "INSERT INTO job_embedding_status (job_id, last_indexed_at) VALUES ('j', 5)");
  });
  auto g = must(state.lock());
  EXPECT_EQ(count(*g, "vec_segments"), 0);
  EXPECT_EQ(count(*g, "segment_embedding_meta"), 0);
  EXPECT_EQ(count(*g, "job_embedding_status"), 0);
  // Only the vector side is emptied: the word index occurs in all three texts and must still be
  // found three times.
  EXPECT_EQ(fts_hits(*g, "index"), 3);
}

TEST(Upgrade, FromNineKeepsTablesOfAPreReleaseBuild) {
  TempDir dir;
  auto state = upgrade_from(dir, 9, [](db::Conn& c) {
    insert_job(c, "j");
    // Both tables already exist here before the migrations that introduce them run. Those
    // migrations must accept what they find: a bare CREATE TABLE would fail, and dropping the
    // tables first would lose the two rows checked below.
    exec(c, R"(
      CREATE TABLE vocabulary (id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT NOT NULL, kind TEXT NOT NULL,
        scope_kind TEXT NOT NULL, scope_id TEXT, variants TEXT NOT NULL DEFAULT '[]', added_at INTEGER NOT NULL,
        added_from_job_id TEXT REFERENCES jobs(id) ON DELETE SET NULL);
      CREATE TABLE llm_analysis (job_id TEXT PRIMARY KEY REFERENCES jobs(id) ON DELETE CASCADE, last_run_at INTEGER,
        last_snapshot_hash BLOB, pending_vocab_json TEXT NOT NULL DEFAULT '[]',
        pending_speakers_json TEXT NOT NULL DEFAULT '[]', dismissed_terms_json TEXT NOT NULL DEFAULT '[]',
        status TEXT NOT NULL DEFAULT 'idle');
      INSERT INTO vocabulary (term, kind, scope_kind, added_at) VALUES ('Acme', 'proper_noun', 'global', 1);
      INSERT INTO llm_analysis (job_id, status) VALUES ('j', 'completed');
    )");
  });
  auto g = must(state.lock());
  EXPECT_EQ(column(*g, "SELECT term FROM vocabulary"), (std::vector<std::string>{"Acme"}));
  EXPECT_EQ(column(*g, "SELECT status FROM llm_analysis"), (std::vector<std::string>{"completed"}));
}

TEST(Upgrade, FromTenMarksJobsWithRedactionsAsScanned) {
  TempDir dir;
  auto state = upgrade_from(dir, 10, [](db::Conn& c) {
    // The last argument is the job's timestamp. The job with a redaction must get its own 777 back
    // as the scan time, while the one without stays NULL, meaning not scanned.
    insert_job(c, "with", "/a.wav", 777);
    insert_job(c, "without", "/b.wav", 888);
    auto seg = insert_segment(c, "with", 0, "call Bob");
    must(c.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, entity_type) "
                   "VALUES ('with', ?1, 5, 8, 0, 10, 'PERSON')",
                   seg));
  });
  EXPECT_EQ(column(*must(state.lock()), "SELECT IFNULL(redaction_scanned_at, 'NULL') FROM jobs ORDER BY id"),
            (std::vector<std::string>{"777", "NULL"}));
}

// Each redaction that lined up by its version (or had none) keeps what its offsets address, in
// UTF-16 units; one an edit left behind, or whose offsets address nothing, keeps none.
TEST(Upgrade, FromThirtyFiveKeepsTheCharactersOfEachRedactionThatLinesUp) {
  TempDir dir;
  auto state = upgrade_from(dir, 35, [](db::Conn& c) {
    insert_job(c, "j");
    // In the first text Bob sits at 5 to 8. In the second the emoji takes units 0 and 1 and the
    // space unit 2, so Bob sits at 3 to 6; counting code points would give 2 to 5.
    const auto plain = insert_segment(c, "j", 0, "call Bob now");
    const auto wide = insert_segment(c, "j", 1, "\U0001F600 Bob");
    // With both segments at version 2, a redaction marked 2 is current and one marked 1 is out of
    // date.
    must(c.execute("UPDATE segments SET edit_version = 2 WHERE job_id = 'j'"));
    auto add = [&](std::int64_t seg, int start, int end, std::optional<std::int64_t> version, const char* type) {
      must(c.execute("INSERT INTO redactions (job_id, segment_id, start_char, end_char, start_ms, end_ms, "
                     "entity_type, edit_version) VALUES ('j', ?1, ?2, ?3, 0, 10, ?4, ?5)",
                     seg, start, end, type, version));
    };
    add(plain, 5, 8, std::nullopt, "a unversioned");
    add(plain, 5, 8, 2, "b current");
    // These offsets still address Bob, yet the version is behind the segment's, so nothing may be
    // kept: the version decides before the characters do.
    add(plain, 5, 8, 1, "c left behind");
    // The text has 12 units. A range that runs past them gives NULL and not the part that exists.
    add(plain, 5, 99, std::nullopt, "d past the end");
    add(wide, 3, 6, 2, "e after a surrogate pair");
    add(wide, 1, 4, 2, "f inside a surrogate pair");
  });
  // The leading letters of the types fix the sort order, so each result lines up with the insert
  // it came from.
  EXPECT_EQ(column(*must(state.lock()),
                   "SELECT entity_type || '=' || IFNULL(covered_text, 'NULL') FROM redactions ORDER BY entity_type"),
            (std::vector<std::string>{"a unversioned=Bob", "b current=Bob", "c left behind=NULL",
                                      "d past the end=NULL", "e after a surrogate pair=Bob",
                                      "f inside a surrogate pair=NULL"}));
}

TEST(Upgrade, FromTwelveGivesSpeakersFriendlyNames) {
  // A name is replaced only where it still equals a key that starts with speaker_ in any case;
  // Alice and local stay as they are. The new number is the key's leading digits plus one, so 07
  // becomes Speaker 8 and 3x becomes Speaker 4. Keys without digits count as 0 and become Speaker
  // 1, which means that two speakers may share a name.
  const std::vector<std::tuple<std::string, std::string, std::string>> speakers = {
      {"SPEAKER_00", "SPEAKER_00", "Speaker 1"}, {"SPEAKER_01", "Alice", "Alice"},
      {"SPEAKER_??", "SPEAKER_??", "Speaker 1"}, {"local", "local", "local"},
      {"SPEAKER_07", "SPEAKER_07", "Speaker 8"}, {"SPEAKER_12", "SPEAKER_12", "Speaker 13"},
      {"speaker_3x", "speaker_3x", "Speaker 4"}, {"SPEAKER_ab", "SPEAKER_ab", "Speaker 1"},
  };
  TempDir dir;
  auto state = upgrade_from(dir, 12, [&](db::Conn& c) {
    insert_job(c, "j");
    for (const auto& [key, name, _] : speakers)
      must(c.execute("INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('j', ?1, ?2)", key, name));
  });
  auto g = must(state.lock());
  // Each speaker is looked up by its key, so the check does not depend on row order.
  for (const auto& [key, _, expected] : speakers) {
    auto st = must(g->prepare("SELECT display_name FROM speakers WHERE speaker_key = ?1"));
    must(st.bind_all(key));
    must(st.step());
    EXPECT_EQ(must(st.get<std::string>(0)), expected) << key;
  }
}

TEST(Upgrade, FromEighteenRebuildsChatThreadsKeepingMessages) {
  TempDir dir;
  auto state = upgrade_from(dir, 18, [](db::Conn& c) {
    insert_job(c, "j");
    // At version 18 a thread has five columns: id, job, title and two times. The mode and the
    // scope are added by the upgrade, with job and {} for existing threads.
    exec(c, "INSERT INTO chat_threads VALUES ('t1', 'j', 'one', 1, 2), ('t2', 'j', 'two', 3, 4)");
    // Three messages go to t1 and two to t2, so deleting t1 at the end must leave two.
    for (int i = 0; i < 5; ++i)
      must(c.execute("INSERT INTO chat_thread_messages (thread_id, role, content, created_at) VALUES (?1, 'user', "
                     "'hello', ?2)",
                     i < 3 ? "t1" : "t2", i));
  });
  auto g = must(state.lock());
  auto& c = *g;
  EXPECT_EQ(column(c, "SELECT id || ',' || job_id || ',' || context_mode || ',' || scope_json || ',' || title || ',' "
                      "|| created_at || ',' || updated_at FROM chat_threads ORDER BY id"),
            (std::vector<std::string>{"t1,j,job,{},one,1,2", "t2,j,job,{},two,3,4"}));
  // Dropping a table in SQLite deletes its rows first when foreign keys are on, which would
  // cascade into the messages. All five must outlive the rebuild.
  EXPECT_EQ(count(c, "chat_thread_messages"), 5);
  // A thread without a job must be accepted once the table is rebuilt.
  exec(c, "INSERT INTO chat_threads (id, job_id, context_mode, title, created_at, updated_at) "
          "VALUES ('lib', NULL, 'library', 'library thread', 5, 6)");
  // Indexes disappear with a dropped table, so the rebuild has to create them for the new one.
  EXPECT_EQ(count(c, "sqlite_master", "name IN ('chat_threads_job_id_updated_at', 'chat_threads_library_updated_at')"),
            2);
  // The messages' reference follows the rebuilt table.
  exec(c, "DELETE FROM chat_threads WHERE id = 't1'");
  EXPECT_EQ(count(c, "chat_thread_messages"), 2);
}

TEST(Upgrade, FromTwentySixSweepsRowsOfDeletedJobs) {
  TempDir dir;
  auto state = upgrade_from(dir, 26, [](db::Conn& c) {
    insert_job(c, "gone");
    insert_job(c, "kept");
    auto gone_seg = insert_segment(c, "gone", 0, "orphaned words");
    auto kept_seg = insert_segment(c, "kept", 0, "living words");
    // Both segments get the same dependents, so every table checked later has a row to lose and a
    // row to keep. The highlight copies its job id from the segment itself.
    for (auto seg : {gone_seg, kept_seg}) {
      must(c.execute("INSERT INTO highlights (job_id, segment_id, start_char, end_char, color) "
                     "SELECT job_id, id, 0, 1, 'red' FROM segments WHERE id = ?1",
                     seg));
      must(c.execute("INSERT INTO segment_translations VALUES (?1, 'de', 'Wörter', 0, 0, 1, 1)", seg));
    }
    must(c.execute("INSERT INTO vec_segments (rowid, embedding) VALUES (?1, ?2)", gone_seg, vector_blob(1024, 1.f)));
    // The rows fall into three groups. Those that belong to the job gone must be swept, including
    // the term Zed, which is tied to it only through its scope. Those that merely mention it, the
    // term Acme and the prep file, must stay with the reference cleared. Those of kept and of the
    // library must not change.
    exec(c, R"(
      INSERT INTO speakers (job_id, speaker_key, display_name) VALUES ('gone', 'S', 'S'), ('kept', 'S', 'S');
      INSERT INTO vocabulary (term, kind, scope_kind, scope_id, added_at) VALUES ('Zed', 'jargon', 'job', 'gone', 1);
      INSERT INTO vocabulary (term, kind, scope_kind, scope_id, added_at) VALUES ('Kay', 'jargon', 'job', 'kept', 1);
      INSERT INTO vocabulary (term, kind, scope_kind, added_at, added_from_job_id)
        VALUES ('Acme', 'proper_noun', 'global', 1, 'gone');
      INSERT INTO chat_threads (id, job_id, title, created_at, updated_at) VALUES ('job thread', 'gone', 't', 1, 1);
      INSERT INTO chat_threads (id, job_id, context_mode, title, created_at, updated_at)
        VALUES ('library thread', NULL, 'library', 't', 1, 1);
      INSERT INTO chat_thread_messages (thread_id, role, content, created_at)
        VALUES ('job thread', 'user', 'q', 1), ('library thread', 'user', 'q', 1);
      INSERT INTO meeting_preps (id, title, created_at, updated_at) VALUES ('p', 'prep', 1, 1);
      INSERT INTO meeting_prep_files (prep_id, path, display_name, terms_json, library_job_id, added_at)
        VALUES ('p', '/f.pdf', 'f.pdf', '[]', 'gone', 1);
      INSERT INTO word_reviews VALUES ('gone', 0, 10, 1);
      INSERT INTO meeting_notes (job_id, created_at, updated_at) VALUES ('gone', 1, 1);
    )");
    // How earlier releases deleted a job.
    exec(c, "PRAGMA foreign_keys = OFF; DELETE FROM jobs WHERE id = 'gone'; PRAGMA foreign_keys = ON;");
  });
  auto g = must(state.lock());
  auto& c = *g;
  // With foreign keys off, the delete removed the job row alone, so what is missing from here on
  // was removed by the upgrade.
  EXPECT_EQ(column(c, "SELECT job_id FROM segments"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(column(c, "SELECT job_id FROM highlights"), (std::vector<std::string>{"kept"}));
  // Translations carry no job id, so they can be swept only by way of their segment; one of the
  // two remains.
  EXPECT_EQ(count(c, "segment_translations"), 1);
  EXPECT_EQ(column(c, "SELECT job_id FROM speakers"), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(column(c, "SELECT term FROM vocabulary ORDER BY term"), (std::vector<std::string>{"Acme", "Kay"}));
  EXPECT_EQ(column(c, "SELECT IFNULL(added_from_job_id, 'NULL') FROM vocabulary WHERE term = 'Acme'"),
            (std::vector<std::string>{"NULL"}));
  EXPECT_EQ(column(c, "SELECT id FROM chat_threads"), (std::vector<std::string>{"library thread"}));
  EXPECT_EQ(column(c, "SELECT thread_id FROM chat_thread_messages"), (std::vector<std::string>{"library thread"}));
  EXPECT_EQ(column(c, "SELECT IFNULL(library_job_id, 'NULL') FROM meeting_prep_files"),
            (std::vector<std::string>{"NULL"}));
  // Each of these tables held rows of the deleted job only, so the sum must be 0.
  EXPECT_EQ(count(c, "word_reviews") + count(c, "meeting_notes") + count(c, "vec_segments"), 0);
  // The sweep has to reach the index as well. fts_hits reads it directly, so a leftover entry
  // would be counted.
  EXPECT_EQ(fts_hits(c, "orphaned"), 0);
  EXPECT_EQ(fts_hits(c, "living"), 1);
}

TEST(Upgrade, FromThirtyTwoRebuildsTheFullTextIndexWithPrefixes) {
  TempDir dir;
  auto state = upgrade_from(dir, 32, [](db::Conn& c) {
    insert_job(c, "j");
    insert_segment(c, "j", 0, "we went through the budget");
    insert_segment(c, "j", 1, "weekly numbers follow");
  });
  auto g = must(state.lock());
  auto& c = *g;
  // The prefix option is part of the table's stored definition, so reading it from sqlite_master
  // shows that the table was created anew and not merely refilled.
  EXPECT_NE(scalar<std::string>(c, "SELECT sql FROM sqlite_master WHERE name = 'fts_segments'").find("prefix='2 3 4'"),
            std::string::npos);
  // Besides the prefixes, the rebuilt index must agree with the text in segments.
  exec(c, "INSERT INTO fts_segments(fts_segments, rank) VALUES ('integrity-check', 1)");
  // The count is of rows, not words: the first text matches with both we and went, the second with
  // weekly, which makes 2. With wee only weekly is left, and the last query needs budget together
  // with through or the, found in the first text alone.
  EXPECT_EQ(fts_hits(c, "\"we\"*"), 2);
  EXPECT_EQ(fts_hits(c, "\"wee\"*"), 1);
  EXPECT_EQ(fts_hits(c, "\"budg\"* AND \"th\"*"), 1);
  // The triggers still keep the rebuilt table in step.
  insert_segment(c, "j", 2, "a weekend away");
  exec(c, "DELETE FROM segments WHERE position = 0");
  // The added weekend replaces the deleted first text, so the count stays at 2 although the rows
  // behind it changed. A missed insert would give 1 and a missed delete 3.
  EXPECT_EQ(fts_hits(c, "\"we\"*"), 2);
  exec(c, "INSERT INTO fts_segments(fts_segments, rank) VALUES ('integrity-check', 1)");
}

}  // namespace
