#pragma once
// Opening the library database and bringing its schema up to date.
//
// Migrations move a database forward one version at a time; each is one embedded SQL text (the
// ninth is a routine) whose last statement records its number in `schema_version`. Each runs in
// its own transaction, so a failure leaves the database at the version before it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/conn.hpp"
#include "db/db_state.hpp"
#include "util/result.hpp"

namespace talvora_offline_lib::db {

// The schema version this program writes.
inline constexpr std::int64_t kSchemaVersion = 36;

inline constexpr std::string_view kLibraryFileName = "library.sqlite3";

// Hears what opening the library does; every method has an empty default.
class MigrationObserver {
 public:
  virtual ~MigrationObserver() = default;
  // A statement of migration `version`'s text ran; index counts from 0.
  virtual void statement_done(std::int64_t version, std::size_t index) { (void)version, (void)index; }
  // Migration `version` is committed.
  virtual void migration_done(std::int64_t version) { (void)version; }
  // The database was written by a newer program; it is used as it is.
  virtual void newer_schema(std::int64_t found, std::int64_t supported) { (void)found, (void)supported; }
  // The library is open and migrated ("sqlite ready" is logged at the same moment).
  virtual void ready(const std::filesystem::path& db_path) { (void)db_path; }
};

struct OpenOptions {
  // Migrations above this version are not run. Anything below kSchemaVersion is for building
  // older databases in tests.
  std::int64_t target_version = kSchemaVersion;
  MigrationObserver* observer = nullptr;
};

// Opens data_dir/library.sqlite3 (creating it), sets up the connection and migrates it. Registers
// the SQLite extensions first. The error text is the start-up failure to show.
Result<DbState> open_library(const std::filesystem::path& data_dir, const OpenOptions& options = {});

// The steps of open_library after the connection settings: create the schema when it is missing,
// read the version once and run every migration above it.
Status migrate(Conn& conn, const OpenOptions& options = {});

// Whether `table` has a column named `column`.
Result<bool> column_exists(Conn& conn, std::string_view table, std::string_view column);

// Migration 9: jobs.redacted_export_path and jobs.redacted_export_at, each only when missing, then
// version 9 when `version` (as read at start) is below 9. Runs at every start.
Status run_redacted_export_migration(Conn& conn, std::int64_t version);

// Migration 29's column additions, each only when missing.
Status add_meeting_follow_up_columns(Conn& conn);

// Migration 30's column addition (meeting_preps.made_by), only when missing.
Status add_prep_made_by_column(Conn& conn);

// Migration 36's fill: each redaction whose counter matches its segment's (or that has none) gets
// the characters its offsets address as its covered text; the others keep none.
Status fill_redaction_covered_text(Conn& conn);

}  // namespace talvora_offline_lib::db
