#include "db/help_pages_guard.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string>

namespace talvora_offline_lib::db {
namespace {

thread_local bool t_help_page_sync = false;

void help_page_sync_fn(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, t_help_page_sync ? 1 : 0); }

// A help page's job row, by the job id a row of another table names.
constexpr std::string_view kIsHelpPage = "EXISTS (SELECT 1 FROM main.jobs WHERE id = {}.job_id AND source_kind = 'app_doc')";

std::string raise_unless_sync() {
  return fmt::format("SELECT RAISE(ABORT, '{}') WHERE NOT talvora_help_page_sync();", kHelpPageReadOnly);
}

// One trigger: BEFORE {event} ON {table} when {condition}.
std::string trigger(std::string_view name, std::string_view event, std::string_view table, std::string_view condition) {
  return fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {} BEFORE {} ON main.{} WHEN {} BEGIN {} END;\n", name, event,
                     table, condition, raise_unless_sync());
}

// The tables that hold a job's content, each keyed by job_id.
constexpr std::string_view kContentTables[] = {"segments",     "speakers",      "highlights",
                                               "redactions",   "word_reviews",  "assistant_edits",
                                               "pii_registry", "pii_entities",  "pii_occurrence_overrides"};

}  // namespace

HelpPageSync::HelpPageSync() : was_(t_help_page_sync) { t_help_page_sync = true; }
HelpPageSync::~HelpPageSync() { t_help_page_sync = was_; }

Status guard_help_pages(Conn& conn) {
  const int rc = sqlite3_create_function_v2(conn.raw(), "talvora_help_page_sync", 0, SQLITE_UTF8, nullptr,
                                            help_page_sync_fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return err(fmt::format("guard help pages: {}", conn.last_error()));
  // The job row: its name, folder and status are what commands change; caches that derive from the
  // text (digests, index stamps) may still be kept on it.
  // A library opened part-way through its migrations (as an upgrade test does) guards what it has.
  auto kind = TRY_CTX(conn.prepare("SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'source_kind'"),
                      "guard help pages");
  if (!TRY_CTX(kind.step(), "guard help pages")) return {};
  std::string sql = trigger("help_page_job_delete", "DELETE", "jobs", "OLD.source_kind = 'app_doc'");
  sql += trigger("help_page_job_update", "UPDATE OF name, folder_id, status, original_path, source_kind", "jobs",
                 "OLD.source_kind = 'app_doc'");
  for (std::string_view table : kContentTables) {
    if (!TRY(conn.has_table(table))) continue;
    const std::string base(table);
    sql += trigger("help_page_" + base + "_insert", "INSERT", table, fmt::format(fmt::runtime(kIsHelpPage), "NEW"));
    sql += trigger("help_page_" + base + "_update", "UPDATE", table, fmt::format(fmt::runtime(kIsHelpPage), "OLD"));
    sql += trigger("help_page_" + base + "_delete", "DELETE", table, fmt::format(fmt::runtime(kIsHelpPage), "OLD"));
  }
  if (auto st = conn.exec_batch(sql); !st) return err(fmt::format("guard help pages: {}", st.error()));
  return {};
}

}  // namespace talvora_offline_lib::db
