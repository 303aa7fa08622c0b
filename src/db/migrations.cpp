#include "db/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "db/extensions.hpp"
#include "db/help_pages_guard.hpp"
#include "db/redactions.hpp"
#include "db/stored_bounds.hpp"
#include "db/tx.hpp"
#include "db/vector_backfill.hpp"
#include "util/embedded.hpp"
#include "util/log.hpp"

namespace talvora_offline_lib::db {

namespace {

enum class Kind {
  text,             // the runner wraps the text in a transaction
  own_transaction,  // the text brackets itself (it must switch foreign keys outside a transaction)
  routine,          // migration 9: no text
};

struct Migration {
  std::int64_t version;
  std::string_view name;  // as used in "run {name} migration: {cause}"
  std::string_view file;  // below src/
  Kind kind = Kind::text;
};

constexpr std::array<Migration, kSchemaVersion> kMigrations{{
    {1, "init", "db/migrations/0001_init.sql"},
    {2, "editor", "db/migrations/0002_editor.sql"},
    {3, "summary", "db/migrations/0003_summary.sql"},
    {4, "translations", "db/migrations/0004_translations.sql"},
    {5, "folders", "db/migrations/0005_folders.sql"},
    {6, "embeddings", "db/migrations/0006_embeddings.sql"},
    {7, "embeddings bge-m3", "db/migrations/0007_embeddings_bge_m3.sql"},
    {8, "documents", "db/migrations/0008_documents.sql"},
    {9, "", "", Kind::routine},
    {10, "llm polish", "db/migrations/0010_llm_polish.sql"},
    {11, "redaction_scanned_at", "db/migrations/0011_redaction_scanned_at.sql"},
    {12, "media_kind", "db/migrations/0012_media_kind.sql"},
    {13, "friendly speaker names", "db/migrations/0013_friendly_speaker_names.sql"},
    {14, "segment source", "db/migrations/0014_segment_source.sql"},
    {15, "job_origin", "db/migrations/0015_job_origin.sql"},
    {16, "meeting_notes", "db/migrations/0016_meeting_notes.sql"},
    {17, "enhanced_notes", "db/migrations/0017_enhanced_notes.sql"},
    {18, "chat_threads", "db/migrations/0018_chat_threads.sql"},
    {19, "library_chat", "db/migrations/0019_library_chat.sql", Kind::own_transaction},
    {20, "transcript_digest", "db/migrations/0020_transcript_digest.sql"},
    {21, "timecode_and_paragraphs", "db/migrations/0021_timecode_and_paragraphs.sql"},
    {22, "pii_registry", "db/migrations/0022_pii_registry.sql"},
    {23, "pii_control", "db/migrations/0023_pii_control.sql"},
    {24, "detected_language", "db/migrations/0024_detected_language.sql"},
    {25, "meeting_preps", "db/migrations/0025_meeting_preps.sql"},
    {26, "word_reviews", "db/migrations/0026_word_reviews.sql"},
    {27, "orphan_job_rows", "db/migrations/0027_orphan_job_rows.sql"},
    {28, "assistant_edits", "db/migrations/0028_assistant_edits.sql"},
    {29, "meeting_follow_up", "db/migrations/0029_meeting_follow_up.sql"},
    {30, "prep_made_by", "db/migrations/0030_prep_made_by.sql"},
    {31, "redaction_edit_version", "db/migrations/0031_redaction_edit_version.sql"},
    {32, "vector_companions", "db/migrations/0032_vector_companions.sql"},
    {33, "fts_prefix_index", "db/migrations/0033_fts_prefix_index.sql"},
    {34, "assistant_edit_neighbours", "db/migrations/0034_assistant_edit_neighbours.sql"},
    {35, "vector_code_changes", "db/migrations/0035_vector_code_changes.sql"},
    {36, "redaction_covered_text", "db/migrations/0036_redaction_covered_text.sql"},
}};

struct ColumnAddition {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

constexpr std::array<ColumnAddition, 6> kMeetingFollowUpColumns{{
    {"meeting_preps", "context_md", "TEXT NOT NULL DEFAULT ''"},
    {"meeting_preps", "context_updated_at", "INTEGER"},
    {"meeting_preps", "context_updated_by", "TEXT"},
    {"meeting_preps", "made_for_job", "TEXT REFERENCES jobs(id) ON DELETE CASCADE"},
    {"jobs", "enhanced_notes_by", "TEXT"},
    {"jobs", "follow_up", "TEXT"},
}};

const Migration& migration(std::int64_t version) { return kMigrations[static_cast<std::size_t>(version - 1)]; }

std::string run_context(const Migration& m) { return fmt::format("run {} migration", m.name); }

// Leading pragmas of a text are connection settings: journal_mode cannot change inside a
// transaction and foreign_keys is ignored there, so they run before the runner's transaction.
bool is_pragma(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      auto eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.substr(i, 2) == "/*") {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  constexpr std::string_view kPragma = "pragma";
  if (sql.size() - i < kPragma.size()) return false;
  for (std::size_t k = 0; k < kPragma.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(sql[i + k])) != kPragma[k]) return false;
  return true;
}

class Runner {
 public:
  Runner(Conn& conn, const OpenOptions& options) : conn_(conn), options_(options) {}

  Status run() {
    if (!schema_present()) TRY_CTX(apply_text(migration(1)), "run init migration");
    const std::int64_t v = TRY_CTX(read_version(), "read schema version");
    if (v < 1) TRY_CTX(apply_text(migration(1)), "re-run init migration");

    for (std::int64_t n = 2; n <= std::min(options_.target_version, kSchemaVersion); ++n) {
      const Migration& m = migration(n);
      if (n == 9) {
        TRY(apply_redacted_export(v));
      } else if (v < n) {
        if (n == 29 || n == 30)
          TRY(apply_with_columns(m));
        else if (n == 32)
          TRY(apply_vector_companions(m));
        else if (n == 36)
          TRY(apply_redaction_covered_text(m));
        else
          TRY_CTX(apply_text(m), run_context(m));
      }
    }

    if (v > kSchemaVersion) {
      TLOG_WARN(kLogTarget, "library database is newer than this program", {"version", v},
                {"supported", kSchemaVersion});
      if (options_.observer) options_.observer->newer_schema(v, kSchemaVersion);
    }
    return {};
  }

 private:
  // Any failure of the check itself counts as "absent": the init text then reports the real cause.
  bool schema_present() {
    auto st = conn_.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version' LIMIT 1");
    if (!st) return false;
    auto row = st->step();
    return row && *row;
  }

  Result<std::int64_t> read_version() {
    auto st = TRY(conn_.prepare("SELECT MAX(version) FROM schema_version"));
    if (!TRY(st.step())) return err("no row");
    return st.get<std::int64_t>(0);
  }

  Result<std::string_view> text_of(const Migration& m) {
    auto text = util::embedded_file(m.file);
    if (!text) return err(fmt::format("migration text {} is not built in", m.file));
    return *text;
  }

  // Runs a text statement by statement. With `lazy_tx`, a transaction opens before the first
  // statement that is not a leading pragma.
  Status run_statements(const Migration& m, std::string_view text, std::optional<Tx>* lazy_tx) {
    Batch batch(conn_, text);
    std::size_t index = 0;
    while (auto st = TRY(batch.next())) {
      if (lazy_tx && !*lazy_tx && !is_pragma(st->sql())) lazy_tx->emplace(TRY(Tx::begin(conn_, TxKind::immediate)));
      TRY(st->exec());
      if (options_.observer) options_.observer->statement_done(m.version, index);
      ++index;
    }
    return {};
  }

  void done(const Migration& m) {
    TLOG_DEBUG(kLogTarget, "migration applied", {"version", m.version});
    if (options_.observer) options_.observer->migration_done(m.version);
  }

  Status apply_text(const Migration& m) {
    auto text = TRY(text_of(m));
    if (m.kind == Kind::own_transaction) {
      auto st = run_statements(m, text, nullptr);
      if (!st) {
        recover_own_transaction();
        return st;
      }
    } else {
      std::optional<Tx> tx;  // rolls back on the way out unless committed
      TRY(run_statements(m, text, &tx));
      if (tx) TRY(tx->commit());
    }
    done(m);
    return {};
  }

  // A text that failed inside its own BEGIN … COMMIT leaves its transaction open and foreign keys
  // off; undo both so the connection is as it was before the migration.
  void recover_own_transaction() {
    if (!conn_.autocommit()) {
      if (auto st = conn_.exec_batch("ROLLBACK"); !st)
        TLOG_ERROR(kLogTarget, "migration rollback failed", {"error", st.error()});
    }
    if (auto st = conn_.exec_batch("PRAGMA foreign_keys = ON"); !st)
      TLOG_ERROR(kLogTarget, "foreign keys could not be switched on again", {"error", st.error()});
  }

  // Migrations 29 and 30: columns added when missing, then the text, in one transaction.
  Status apply_with_columns(const Migration& m) {
    auto tx = TRY_CTX(Tx::begin(conn_, TxKind::immediate), run_context(m));
    if (m.version == 29)
      TRY(add_meeting_follow_up_columns(conn_));
    else
      TRY(add_prep_made_by_column(conn_));
    auto text = TRY_CTX(text_of(m), run_context(m));
    TRY_CTX(run_statements(m, text, nullptr), run_context(m));
    TRY_CTX(tx.commit(), run_context(m));
    done(m);
    return {};
  }

  // Migration 32: the companion tables, then the copy of the stored vectors, in one transaction.
  Status apply_vector_companions(const Migration& m) {
    auto tx = TRY_CTX(Tx::begin(conn_, TxKind::immediate), run_context(m));
    auto text = TRY_CTX(text_of(m), run_context(m));
    TRY_CTX(run_statements(m, text, nullptr), run_context(m));
    TRY_CTX(backfill_vector_companions(conn_), run_context(m));
    TRY_CTX(tx.commit(), run_context(m));
    done(m);
    return {};
  }

  // Migration 36: the column, then the covered text of each row that lines up by the counter it
  // replaces (a row without one was taken to fit), in one transaction.
  Status apply_redaction_covered_text(const Migration& m) {
    auto tx = TRY_CTX(Tx::begin(conn_, TxKind::immediate), run_context(m));
    auto text = TRY_CTX(text_of(m), run_context(m));
    TRY_CTX(run_statements(m, text, nullptr), run_context(m));
    TRY_CTX(fill_redaction_covered_text(conn_), run_context(m));
    TRY_CTX(tx.commit(), run_context(m));
    done(m);
    return {};
  }

  // Runs at every start; a transaction only when there is something to write, so that opening a
  // current database writes nothing.
  Status apply_redacted_export(std::int64_t v) {
    const bool complete =
        TRY(column_exists(conn_, "jobs", "redacted_export_path")) && TRY(column_exists(conn_, "jobs", "redacted_export_at"));
    if (complete && v >= 9) return {};
    auto tx = TRY_CTX(Tx::begin(conn_, TxKind::immediate), "redacted export migration");
    TRY(run_redacted_export_migration(conn_, v));
    TRY_CTX(tx.commit(), "redacted export migration");
    if (v < 9) done(migration(9));
    return {};
  }

  Conn& conn_;
  const OpenOptions& options_;
};

}  // namespace

Result<bool> column_exists(Conn& conn, std::string_view table, std::string_view column) {
  auto st = TRY_CTX(conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"),
                    "prepare pragma_table_info({})", table);
  TRY_CTX(st.bind_all(table, column), "query pragma_table_info({})", table);
  return TRY_CTX(st.step(), "read pragma_table_info({})", table);
}

Status run_redacted_export_migration(Conn& conn, std::int64_t version) {
  if (!TRY(column_exists(conn, "jobs", "redacted_export_path")))
    TRY_CTX(conn.exec_batch("ALTER TABLE jobs ADD COLUMN redacted_export_path TEXT"), "add jobs.redacted_export_path");
  if (!TRY(column_exists(conn, "jobs", "redacted_export_at")))
    TRY_CTX(conn.exec_batch("ALTER TABLE jobs ADD COLUMN redacted_export_at INTEGER"), "add jobs.redacted_export_at");
  if (version < 9)
    TRY_CTX(conn.exec_batch("INSERT INTO schema_version(version) VALUES (9)"), "bump schema_version to 9");
  return {};
}

Status add_meeting_follow_up_columns(Conn& conn) {
  for (const auto& c : kMeetingFollowUpColumns) {
    if (TRY(column_exists(conn, c.table, c.column))) continue;
    // Names and declarations are the constants above, never outside text.
    TRY_CTX(conn.exec_batch(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", c.table, c.column, c.declaration)),
            "add {}.{}", c.table, c.column);
  }
  return {};
}

Status add_prep_made_by_column(Conn& conn) {
  if (TRY(column_exists(conn, "meeting_preps", "made_by"))) return {};
  TRY_CTX(conn.exec_batch("ALTER TABLE meeting_preps ADD COLUMN made_by TEXT;"), "add meeting_preps.made_by");
  return {};
}

Status fill_redaction_covered_text(Conn& conn) {
  struct Fill {
    std::int64_t id;
    std::string covered;
  };
  std::vector<Fill> fills;
  {
    auto st = TRY_CTX(conn.prepare("SELECT r.id, r.start_char, r.end_char, s.text FROM redactions r JOIN segments s "
                                   "ON s.id = r.segment_id WHERE r.edit_version IS NULL OR "
                                   "r.edit_version = s.edit_version"),
                      "read redactions to fill");
    while (TRY_CTX(st.step(), "read redactions to fill")) {
      const auto text = TRY(st.get<std::string>(3));
      if (const auto slice = utf16_slice(text, TRY(st.get<std::int64_t>(1)), TRY(st.get<std::int64_t>(2))))
        fills.push_back({TRY(st.get<std::int64_t>(0)), std::string(*slice)});
    }
  }
  for (const Fill& f : fills)
    TRY_CTX(conn.execute("UPDATE redactions SET covered_text = ?2 WHERE id = ?1", f.id, f.covered),
            "fill covered text of redaction {}", f.id);
  return {};
}

Status migrate(Conn& conn, const OpenOptions& options) { return Runner(conn, options).run(); }

Result<DbState> open_library(const std::filesystem::path& data_dir, const OpenOptions& options) {
  const auto path = data_dir / kLibraryFileName;
  TRY(register_sqlite_extensions());
  auto conn = TRY(Conn::open(path));
  TRY_CTX(conn.exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"),
          "set pragmas");
  // A page cache of up to 64 MiB (SQLite's default is 2 MiB) keeps the sign bits of the vector
  // companions (128 bytes a segment, read whole by every library-wide search) in memory.
  TRY_CTX(conn.exec_batch("PRAGMA cache_size = -65536;"), "set pragmas");
  // Reads go through a memory map of the file (up to 2 GiB, the most SQLite is built to map here): a
  // library search reads back hundreds of scattered float vectors, and each one the page cache lacks
  // would otherwise cost a read() call and a copy. Writes still go through the WAL file.
  TRY_CTX(conn.exec_batch("PRAGMA mmap_size = 2147418112;"), "set pragmas");
  TRY(migrate(conn, options));
  TRY(guard_help_pages(conn));
  TRY(guard_stored_bounds(conn));
  TLOG_INFO(kLogTarget, "sqlite ready", {"db", path});
  if (options.observer) options.observer->ready(path);
  return DbState(std::move(conn));
}

}  // namespace talvora_offline_lib::db
