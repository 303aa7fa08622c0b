// Opening the library: creating it, the version dispatch, failures and what they leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "db/db_test_util.hpp"
#include "db/migrations.hpp"
#include "db/tx.hpp"
#include "support/forked.hpp"
#include "support/test_support.hpp"

namespace {

using namespace db_test;
using talvora_test::TempDir;

TEST(OpenLibrary, FreshFolderRunsEveryMigrationInWalMode) {
  TempDir dir;
  Recorder rec;
  auto state = open_at(dir.path(), db::kSchemaVersion, &rec);
  auto g = must(state.lock());
  EXPECT_EQ(versions(*g), range(1, db::kSchemaVersion));
  EXPECT_EQ(rec.applied, range(1, db::kSchemaVersion));
  EXPECT_EQ(scalar<std::string>(*g, "PRAGMA journal_mode"), "wal");
  // Unlike WAL mode, which is stored in the file, this setting and the next two belong to a
  // connection. They have to be read through the library's own connection; a second one would show
  // its own values.
  EXPECT_EQ(scalar<std::int64_t>(*g, "PRAGMA synchronous"), 1);
  EXPECT_EQ(scalar<std::int64_t>(*g, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar<std::int64_t>(*g, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(scalar<std::int64_t>(*g, "PRAGMA mmap_size"), 2147418112);
  ASSERT_EQ(rec.ready_paths.size(), 1u);
  EXPECT_EQ(rec.ready_paths[0], dir / "library.sqlite3");
  EXPECT_TRUE(rec.newer.empty());
  // Private data: the library and its write-ahead log are owner-only, whatever the umask.
  for (const char* name : {"library.sqlite3", "library.sqlite3-wal"}) {
    // The guard and state are still alive here, which keeps the log on disk: SQLite removes it
    // when the last connection closes cleanly.
    auto perms = std::filesystem::status(dir / name).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
}

TEST(OpenLibrary, CurrentDatabaseOpensWithoutWriting) {
  TempDir dir;
  open_at(dir.path());  // closed again at once; the log is checkpointed away
  const auto file = dir / "library.sqlite3";
  const auto before = talvora_test::read_file(file);

  Recorder rec;
  auto state = open_at(dir.path(), db::kSchemaVersion, &rec);
  auto g = must(state.lock());
  EXPECT_TRUE(rec.applied.empty());
  EXPECT_EQ(rec.ready_paths.size(), 1u);
  EXPECT_EQ(g->total_changes(), 0);
  std::error_code ec;
  // The overload with an error code reports a missing log instead of throwing. A missing log and
  // an empty one both mean that nothing was written.
  const auto wal_size = std::filesystem::file_size(dir / "library.sqlite3-wal", ec);
  EXPECT_TRUE(ec || wal_size == 0) << "the write-ahead log holds " << wal_size << " bytes";
  EXPECT_EQ(talvora_test::read_file(file), before);
}

TEST(OpenLibrary, NewerDatabaseIsUsedWithAWarning) {
  TempDir dir;
  const std::int64_t newer = db::kSchemaVersion + 1;
  // The opened library and its guard are temporaries that live to the end of this statement, so
  // the insert is done and the library closed before the next open. The row alone makes the file
  // look newer; its tables are unchanged.
  exec(*must(open_at(dir.path()).lock()), fmt::format("INSERT INTO schema_version(version) VALUES ({})", newer));
  Recorder rec;
  auto state = open_at(dir.path(), db::kSchemaVersion, &rec);
  EXPECT_EQ(rec.newer, (std::vector<std::pair<std::int64_t, std::int64_t>>{{newer, db::kSchemaVersion}}));
  EXPECT_TRUE(rec.applied.empty());
  EXPECT_EQ(scalar<std::int64_t>(*must(state.lock()), "SELECT MAX(version) FROM schema_version"), newer);
}

// Columns that an earlier build added already are skipped, not added twice.
TEST(OpenLibrary, ColumnMigrationsSkipColumnsThatExist) {
  struct Case {
    std::int64_t from;
    const char* pre_existing;
    std::vector<std::int64_t> applied;
  };
  // Each case stops at a version and adds by hand columns that the later migrations bring.
  // Skipping a column does not skip its migration: starting from 8, version 9 is still reported as
  // applied and recorded.
  const Case cases[] = {
      {8,
       "ALTER TABLE jobs ADD COLUMN redacted_export_path TEXT; ALTER TABLE jobs ADD COLUMN redacted_export_at INTEGER;",
       range(9, db::kSchemaVersion)},
      {28, "ALTER TABLE meeting_preps ADD COLUMN context_md TEXT NOT NULL DEFAULT '';", range(29, db::kSchemaVersion)},
      {29, "ALTER TABLE meeting_preps ADD COLUMN made_by TEXT;", range(30, db::kSchemaVersion)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    TempDir dir;
    exec(*must(open_at(dir.path(), c.from).lock()), c.pre_existing);
    Recorder rec;
    auto state = open_at(dir.path(), db::kSchemaVersion, &rec);
    auto g = must(state.lock());
    EXPECT_EQ(rec.applied, c.applied);
    EXPECT_EQ(versions(*g), range(1, db::kSchemaVersion));
    auto preps = column_names(*g, "meeting_preps");
    // ADD COLUMN appends, so the last five names also show the order in which the columns arrived.
    // It must be the same whether a column came by hand or by migration.
    EXPECT_EQ(std::vector<std::string>(preps.end() - 5, preps.end()),
              (std::vector<std::string>{"context_md", "context_updated_at", "context_updated_by", "made_for_job",
                                        "made_by"}));
    auto jobs = column_names(*g, "jobs");
    // One rules out both a column that was lost and one that was added twice.
    EXPECT_EQ(std::count(jobs.begin(), jobs.end(), "redacted_export_path"), 1);
    EXPECT_EQ(jobs.back(), "follow_up");
  }
}

TEST(OpenLibrary, UnreadableVersionFailsStartUp) {
  struct Case {
    const char* versions_sql;
    const char* error_prefix;
  };
  // The maximum of an empty table is NULL, which stops the first case at reading the version. In
  // the second, version 0 sends the library back to the init migration, which meets the table it
  // is about to create.
  const Case cases[] = {
      // NULL is not read as 0.
      {"DELETE FROM schema_version", "read schema version: "},
      {"DELETE FROM schema_version; INSERT INTO schema_version VALUES (0)",
       "re-run init migration: table schema_version already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versions_sql);
    TempDir dir;
    exec(*must(open_at(dir.path()).lock()), c.versions_sql);
    auto opened = db::open_library(dir.path());
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().starts_with(c.error_prefix)) << opened.error();
  }
}

TEST(OpenLibrary, FilesThatCannotServeFailWithTheirStep) {
  TempDir dir;
  talvora_test::write_file(dir / "library.sqlite3", std::string(4096, 'x'));
  EXPECT_EQ(db::open_library(dir.path()).error(), "set pragmas: file is not a database");

  const auto missing = dir / "no such folder";
  EXPECT_EQ(db::open_library(missing).error(),
            "open sqlite " + (missing / "library.sqlite3").string() + ": unable to open database file");
}

// A migration that fails half-way leaves nothing of itself behind, and the next start runs it
// again from its first statement.
TEST(OpenLibrary, FailedMigrationLeavesThePreviousVersion) {
  TempDir dir;
  // Migration 16 creates meeting_notes, then meeting_note_drafts: make the second statement fail.
  exec(*must(open_at(dir.path(), 15).lock()), "CREATE TABLE meeting_note_drafts (x)");
  EXPECT_EQ(db::open_library(dir.path()).error(),
            "run meeting_notes migration: table meeting_note_drafts already exists");
  {
    // Opening at 15 again keeps migration 16 from running, so the checks see just what the failed
    // attempt left behind.
    auto state = open_at(dir.path(), 15);
    auto g = must(state.lock());
    EXPECT_EQ(versions(*g), range(1, 15));
    // The CREATE of this table had succeeded before the second statement failed. Its absence shows
    // that both ran in one transaction, since SQLite rolls back table creation like any other
    // change.
    EXPECT_EQ(count(*g, "sqlite_master", "name = 'meeting_notes'"), 0);
    exec(*g, "DROP TABLE meeting_note_drafts");
  }
  EXPECT_EQ(versions(*must(open_at(dir.path()).lock())), range(1, db::kSchemaVersion));
}

TEST(OpenLibrary, FailedRebuildKeepsChatThreadsAndMessages) {
  TempDir dir;
  {
    auto state = open_at(dir.path(), 18);
    auto g = must(state.lock());
    insert_job(*g, "j");
    // The stray table takes a name the migration needs for its rebuild, so the migration fails
    // with a thread and its message already in place.
    exec(*g, "INSERT INTO chat_threads VALUES ('t', 'j', 'title', 1, 2);"
             "INSERT INTO chat_thread_messages (thread_id, role, content, created_at) VALUES ('t', 'user', 'hi', 1);"
             "CREATE TABLE chat_threads_new (x)");
  }
  EXPECT_EQ(db::open_library(dir.path()).error(), "run library_chat migration: table chat_threads_new already exists");
  {
    auto state = open_at(dir.path(), 18);
    auto g = must(state.lock());
    EXPECT_EQ(versions(*g), range(1, 18));
    EXPECT_EQ(count(*g, "chat_thread_messages"), 1);
    // Five columns match the five values inserted above: the old form of the table is still the
    // one in use.
    EXPECT_EQ(column_names(*g, "chat_threads").size(), 5u);
    exec(*g, "DROP TABLE chat_threads_new");
  }
  auto state = open_at(dir.path());
  auto g = must(state.lock());
  // This time the rebuild went through. The message must survive the successful run as well as the
  // failed one, and foreign key enforcement must be on afterwards.
  EXPECT_EQ(count(*g, "chat_thread_messages"), 1);
  EXPECT_EQ(scalar<std::int64_t>(*g, "PRAGMA foreign_keys"), 1);
}

TEST(OpenLibraryKilled, KilledMidMigrationReopensAtThePreviousVersion) {
  TempDir dir;
  // The temporary closes the library before the fork, as an SQLite connection must not be carried
  // into a child process.
  open_at(dir.path(), 15);
  // A child process dies inside migration 16, as a crash would leave the file.
  const auto child = talvora_test::run_forked([&] {
    Recorder rec;
    rec.on_statement = [](std::int64_t version, std::size_t index) {
      // Fires after the first statement of migration 16. _Exit runs no destructors, so nothing
      // rolls back or closes the database. Code 3 marks this planned death and 4 an open that
      // failed, so the parent can tell them apart.
      if (version == 16 && index == 0) std::_Exit(3);
    };
    auto opened = db::open_library(dir.path(), {.observer = &rec});
    if (!opened) std::_Exit(4);  // failed before migration 16
  });
  ASSERT_TRUE(child.exited()) << child.err;
  ASSERT_EQ(child.exit_code(), 3) << "the child did not reach migration 16: " << child.err;
  {
    auto state = open_at(dir.path(), 15);
    auto g = must(state.lock());
    // Whatever the dead process wrote to the log has no commit record, so SQLite ignores it on the
    // next open and version 15 stands.
    EXPECT_EQ(versions(*g), range(1, 15));
    EXPECT_EQ(count(*g, "sqlite_master", "name = 'meeting_notes'"), 0);
  }
  EXPECT_EQ(versions(*must(open_at(dir.path()).lock())), range(1, db::kSchemaVersion));
}

// Another connection holding the write lock past the five-second busy timeout.
TEST(OpenLibrary, MigrationMeetingALongWriteLockFailsBusy) {
  TempDir dir;
  open_at(dir.path(), 29);
  auto other = must(db::Conn::open(dir / "library.sqlite3"));
  // An immediate transaction takes the write lock without writing anything. In WAL mode others can
  // still read, so the open below gets as far as its first pending migration, the one after 29,
  // and fails there.
  auto held = must(db::Tx::begin(other, db::TxKind::immediate));
  auto opened = db::open_library(dir.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "run prep_made_by migration: database is locked");
  // Frees the write lock. The other connection stays open, yet the next start can now finish the
  // remaining migrations.
  must(held.rollback());
  EXPECT_EQ(versions(*must(open_at(dir.path()).lock())), range(1, db::kSchemaVersion));
}

}  // namespace
