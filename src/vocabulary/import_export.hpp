#pragma once
// Vocabulary in bulk: CSV text and JSON rows in, one JSON document out. Reads and writes no files:
// the front end reads the user's file and saves the export itself.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "vocabulary/store.hpp"

namespace talvora_offline_lib::vocabulary {

// One term to import, as the CSV reader builds it and as JSON rows arrive.
struct ImportRow {
  std::string term;
  std::string kind;
  std::string scope_kind;
  std::optional<std::string> scope_id;
  std::vector<std::string> variants;
};
// term, kind and scope_kind required; scope_id and variants optional; other keys ignored.
Status decode_json(const json::Value& v, ImportRow& out);

struct [[nodiscard]] ImportResult {
  std::uint64_t inserted = 0;
  std::uint64_t merged = 0;
  std::uint64_t skipped = 0;  // always errors.size()
  std::vector<std::string> errors;
};
nlohmann::ordered_json import_result_to_json(const ImportResult& r);

// The cells of one CSV record (at least one). A double quote opens a quoted section only at the
// start of a cell; "" inside it is one quote; commas and line breaks inside it belong to the cell.
std::vector<std::string> split_csv_line(std::string_view line);

// The rows of a CSV text whose header names the columns term, kind, scope_kind and optionally
// scope_id and variants (any order, any case, extra columns ignored). A leading byte-order mark is
// dropped; quoted cells may span lines; line numbers in errors are those an editor shows (the
// header is line 1). Errors: "empty CSV", "CSV missing '{term|kind|scope_kind}' column",
// "CSV row {line}: missing {term|kind|scope_kind}".
Result<std::vector<ImportRow>> parse_vocabulary_csv(std::string_view text);

// Stores the rows one by one through upsert_vocabulary_term, all with the time `added_at`
// (seconds); a rejected row is counted and described ("row {i}: ...", i from 0) and the rest go on.
// Runs under the caller's lock.
ImportResult import_rows_locked(db::Conn& conn, const std::vector<ImportRow>& rows, std::int64_t added_at);

// Reads the clock once, then imports the rows on the blocking pool under the database lock.
// Errors: "db mutex: {}", "join import_vocabulary: {}".
Result<ImportResult> import_rows(const db::DbState& db, std::vector<ImportRow> rows);

// {"version": 1, "rows": [every row in list_all_vocab order]}.
Result<nlohmann::ordered_json> export_vocabulary(const db::DbState& db);

}  // namespace talvora_offline_lib::vocabulary
