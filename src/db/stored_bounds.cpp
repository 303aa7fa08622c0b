/*
 * Turns the table of stored bounds into temporary triggers, so SQLite itself refuses a value that
 * is too long and cleans names after they are written. guard_stored_bounds registers the cleaning
 * function first, then builds the SQL for the columns this database has and runs it as one batch.
 * Temporary triggers belong to the connection, so each new connection needs the call again.
 */
#include "db/stored_bounds.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <string>

#include "util/unicode.hpp"

namespace talvora_offline_lib::db {
namespace {

Result<bool> has_column(Conn& conn, std::string_view table, std::string_view column) {
  auto st = TRY(conn.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2"));
  TRY(st.bind_all(table, column));
  return st.step();
}

void strip_invisible_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL, numbers and blobs come back unchanged, so the cleaning trigger's comparison finds no
  // difference and leaves such a row alone.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string clean = util::strip_invisible_controls(std::string_view(text, sqlite3_value_bytes(argv[0])));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the string dies on
  // return.
  sqlite3_result_text(ctx, clean.data(), static_cast<int>(clean.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string stored_bound_refusal(const StoredBound& bound) {
  return fmt::format("{} is longer than {} bytes.", bound.what, bound.max_bytes);
}

Status guard_stored_bounds(Conn& conn) {
  const int rc = sqlite3_create_function_v2(conn.raw(), "talvora_strip_invisible", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, strip_invisible_fn, nullptr,
                                            nullptr, nullptr);
  if (rc != SQLITE_OK) return err(fmt::format("guard stored bounds: {}", conn.last_error()));
  std::string sql;
  for (const StoredBound& b : kStoredBounds) {
    auto known = has_column(conn, b.table, b.column);
    if (!known) return err(fmt::format("guard stored bounds: {}", known.error()));
    // A trigger on a table that does not exist would fail the whole batch, so a bound whose column
    // is absent is passed over.
    if (!*known) continue;
    // The cast to BLOB makes length count bytes, not characters: 100 two-byte letters count as 200
    // and exceed a bound of 128. For an array each element is measured by itself, not the whole
    // text.
    const std::string too_long =
        b.json_array ? fmt::format("json_valid(NEW.{0}) AND EXISTS (SELECT 1 FROM json_each(NEW.{0}) "
                                   "WHERE length(CAST(value AS BLOB)) > {1})",
                                   b.column, b.max_bytes)
                     : fmt::format("length(CAST(NEW.{} AS BLOB)) > {}", b.column, b.max_bytes);
    // The refusal is placed inside a quoted SQL literal, so a bound's wording must not contain a
    // single quote.
    const std::string raise = fmt::format("SELECT RAISE(ABORT, '{}');", stored_bound_refusal(b));
    for (std::string_view event : {"INSERT", "UPDATE"}) {
      const std::string on = event == "INSERT" ? std::string("INSERT") : fmt::format("UPDATE OF {}", b.column);
      sql += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS bound_{}_{}_{} BEFORE {} ON main.{} WHEN {} BEGIN {} END;\n",
                         b.table, b.column, event == "INSERT" ? "insert" : "update", on, b.table, too_long, raise);
      // A name is kept without invisible controls: the row is written again cleaned, once (a
      // trigger's own write does not start it again).
      if (!b.name) continue;
      sql += fmt::format(
          "CREATE TEMP TRIGGER IF NOT EXISTS clean_{0}_{1}_{2} AFTER {3} ON main.{0} "
          "WHEN NEW.{1} IS NOT talvora_strip_invisible(NEW.{1}) BEGIN UPDATE {0} SET {1} = "
          "talvora_strip_invisible(NEW.{1}) WHERE rowid = NEW.rowid; END;\n",
          b.table, b.column, event == "INSERT" ? "insert" : "update", on);
    }
  }
  if (sql.empty()) return {};
  if (auto st = conn.exec_batch(sql); !st) return err(fmt::format("guard stored bounds: {}", st.error()));
  return {};
}

}  // namespace talvora_offline_lib::db
