/*
 * Turns CSV text or JSON rows into stored vocabulary terms, and the stored vocabulary into one
 * JSON document. CSV text passes through read_records, which deals with quotes and line breaks,
 * and then parse_vocabulary_csv, which finds cells by header name; JSON rows fill the same
 * ImportRow through decode_json. An ImportRow still holds its kind and scope as plain text, and
 * import_rows_locked checks both before it stores the row. import_rows and export_vocabulary wrap
 * the database work for callers that hold no lock.
 */
#include "vocabulary/import_export.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "util/runtime/thread_pool.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace talvora_offline_lib::vocabulary {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// raw points into the text given to read_records, so a record must not be used after that text is
// gone; the cells own their characters.
struct CsvRecord {
  std::vector<std::string> cells;
  std::string_view raw;  // the record's text without its line break
  std::size_t line = 1;  // the line it starts on, from 1
};

// Splits the text into records. Outside a quoted section a line feed (with a carriage return
// directly before it) ends the record; inside one it is part of the cell, a CR LF pair kept as a
// line feed. A final line feed starts no further record.
std::vector<CsvRecord> read_records(std::string_view text) {
  std::vector<CsvRecord> out;
  std::size_t line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    CsvRecord rec;
    rec.line = line;
    const std::size_t start = pos;
    // Stays at the end of the text when no line feed closes the record: a last line without one,
    // or a quoted section that is still open there.
    std::size_t end = text.size();
    std::string cell;
    bool inside = false;
    while (pos < text.size()) {
      const char c = text[pos];
      if (inside) {
        if (c == '"') {
          // A doubled quote must be tested before a closing one: "say ""hi""" in quotes gives say
          // "hi", and only the last quote ends the section.
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            cell += '"';
            pos += 2;
          } else {
            inside = false;
            ++pos;
          }
          continue;
        }
        // Drops just the carriage return; the line feed is handled on the next turn, where it is
        // counted and kept.
        if (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
          ++pos;
          continue;
        }
        if (c == '\n') ++line;
        cell += c;
        ++pos;
        continue;
      }
      if (c == '\n') {
        end = pos;
        if (pos > start && text[pos - 1] == '\r') {
          // The carriage return was taken as an ordinary character of the last cell.
          end = pos - 1;
          if (!cell.empty()) cell.pop_back();
        }
        ++line;
        ++pos;
        break;
      }
      if (c == ',') {
        rec.cells.push_back(std::move(cell));
        // A moved-from string has an unspecified value, and both the next cell and the
        // cell.empty() test below need an empty one.
        cell.clear();
      } else if (c == '"' && cell.empty()) {
        // A quote after other characters is ordinary text, so 5" stays as written. Characters
        // after a closing quote join the same cell: "a"b gives ab.
        inside = true;
      } else {
        cell += c;
      }
      ++pos;
    }
    // The last cell has no comma after it, so it is added here even when empty: "a," gives two
    // cells and a blank line gives one.
    rec.cells.push_back(std::move(cell));
    rec.raw = text.substr(start, end - start);
    out.push_back(std::move(rec));
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(util::text::trim(s)); }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Kind and scope are taken as any text here; import_rows_locked turns unknown ones into rejected
// rows instead of failing the decoding.
Status decode_json(const json::Value& v, ImportRow& out) {
  json::RecordReader r(v, "struct ImportRow", {"term", "kind", "scope_kind", "scope_id", "variants"});
  TRY(r.required("term", out.term));
  TRY(r.required("kind", out.kind));
  TRY(r.required("scope_kind", out.scope_kind));
  TRY(r.optional("scope_id", out.scope_id));
  std::optional<std::vector<std::string>> variants;
  TRY(r.optional("variants", variants));
  out.variants = variants.value_or(std::vector<std::string>{});
  return r.finish();
}

Json import_result_to_json(const ImportResult& r) {
  Json j = Json::object();
  j["inserted"] = r.inserted;
  j["merged"] = r.merged;
  j["skipped"] = r.skipped;
  j["errors"] = r.errors;
  return j;
}

std::vector<std::string> split_csv_line(std::string_view line) {
  auto records = read_records(line);
  // Empty text produces no record at all, so the promised single cell is made by hand. Records
  // after the first are dropped.
  if (records.empty()) return {std::string()};
  return std::move(records.front().cells);
}

Result<std::vector<ImportRow>> parse_vocabulary_csv(std::string_view text) {
  if (text.empty()) return err("empty CSV");
  // Spreadsheet programs start UTF-8 exports with a byte-order mark; it is not part of the first
  // column's name.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (text.empty()) return err("empty CSV");

  // The text is not empty at this point, so there is at least one record and front() below is
  // valid.
  auto records = read_records(text);
  std::vector<std::string> header;
  for (const auto& cell : records.front().cells) header.push_back(util::to_lower(util::text::trim(cell)));
  // Gives the first match, so when a header repeats a name the leftmost column is used.
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    return std::nullopt;
  };
  const auto term_col = column("term");
  if (!term_col) return err("CSV missing 'term' column");
  const auto kind_col = column("kind");
  if (!kind_col) return err("CSV missing 'kind' column");
  const auto scope_col = column("scope_kind");
  if (!scope_col) return err("CSV missing 'scope_kind' column");
  const auto scope_id_col = column("scope_id");
  const auto variants_col = column("variants");

  std::vector<ImportRow> rows;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& rec = records[r];
    // A blank line still has one empty cell. With term in the second column it would fail as
    // "missing term" without this test.
    if (util::text::trim(rec.raw).empty()) continue;
    const auto& cells = rec.cells;
    // A row too short to reach a required column fails the whole parse, while a term cell that is
    // present but blank only skips its row. The term comes first, so a row with a blank term is
    // skipped even if its kind is missing.
    if (*term_col >= cells.size()) return err(fmt::format("CSV row {}: missing term", rec.line));
    ImportRow row;
    row.term = trimmed(cells[*term_col]);
    if (row.term.empty()) continue;
    if (*kind_col >= cells.size()) return err(fmt::format("CSV row {}: missing kind", rec.line));
    row.kind = trimmed(cells[*kind_col]);
    if (*scope_col >= cells.size()) return err(fmt::format("CSV row {}: missing scope_kind", rec.line));
    row.scope_kind = trimmed(cells[*scope_col]);
    // Optional columns are lenient: a short row or a blank cell leaves scope_id unset.
    if (scope_id_col && *scope_id_col < cells.size()) {
      auto id = trimmed(cells[*scope_id_col]);
      if (!id.empty()) row.scope_id = std::move(id);
    }
    if (variants_col && *variants_col < cells.size()) {
      std::string_view rest = util::text::trim(cells[*variants_col]);
      for (;;) {
        const auto semi = rest.find(';');
        // substr with npos takes everything that is left, so the last piece needs no case of its
        // own. "akme; ;ackme" gives akme and ackme, as the blank piece is dropped.
        auto piece = trimmed(rest.substr(0, semi));
        if (!piece.empty()) row.variants.push_back(std::move(piece));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ImportResult import_rows_locked(db::Conn& conn, const std::vector<ImportRow>& rows, std::int64_t added_at) {
  ImportResult result;
  auto reject = [&](std::size_t i, std::string_view why) {
    result.errors.push_back(fmt::format("row {}: {}", i, why));
    ++result.skipped;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ImportRow& row = rows[i];
    // A term of nothing but white space steers nothing and could not be edited away by name.
    if (util::text::trim(row.term).empty()) {
      reject(i, "empty term");
      continue;
    }
    const auto kind = parse_vocab_kind(row.kind);
    if (!kind) {
      reject(i, fmt::format("unknown kind '{}'", row.kind));
      continue;
    }
    const auto scope = parse_vocab_scope(row.scope_kind);
    if (!scope) {
      reject(i, fmt::format("unknown scope_kind '{}'", row.scope_kind));
      continue;
    }
    // An empty scope id is no scope id, as in the CSV path.
    std::optional<std::string> scope_id = row.scope_id;
    if (scope_id && scope_id->empty()) scope_id.reset();
    // Catches a folder or job row without an id first, so the message can name the scope_kind
    // text. What is left for scope_id_problem to refuse is a global row that carries an id.
    if (*scope != VocabularyScope::global && !scope_id) {
      reject(i, fmt::format("scope_kind '{}' requires scope_id", row.scope_kind));
      continue;
    }
    if (auto problem = scope_id_problem(*scope, scope_id)) {
      reject(i, *problem);
      continue;
    }

    // upsert_vocabulary_term gives the row id whether it inserts or merges, so this query has to
    // run before it to tell the two apart. Its conditions must stay the same as those of the
    // lookup in the upsert. If it fails, existed stays false and the upsert still decides whether
    // the row is stored.
    bool existed = false;
    if (auto st = conn.prepare("SELECT 1 FROM vocabulary\nWHERE scope_kind = ?1\nAND COALESCE(scope_id, '') = ?2\n"
                               "AND LOWER(term) = LOWER(?3)")) {
      if (st->bind_all(scope_text(*scope), scope_id.value_or(""), row.term)) {
        auto step = st->step();
        existed = step && *step;
      }
    }
    auto id = upsert_vocabulary_term(conn,
                                     VocabularyTermInput{.term = row.term,
                                                         .variants = row.variants,
                                                         .kind = *kind,
                                                         .scope_kind = *scope,
                                                         .scope_id = scope_id,
                                                         .added_from_job_id = std::nullopt},
                                     added_at);
    if (!id) {
      reject(i, id.error());
      continue;
    }
    // Each row is stored before the next is looked up, so a term given twice in one batch counts
    // once as inserted and once as merged.
    ++(existed ? result.merged : result.inserted);
  }
  return result;
}

Result<ImportResult> import_rows(const db::DbState& db, std::vector<ImportRow> rows) {
  // Read before the work is handed over, so time spent waiting for the pool or the lock does not
  // change the stored time.
  const std::int64_t added_at = now_seconds();
  // The lambda refers to rows and added_at on this stack frame, so run_blocking must not return
  // before the lambda has finished.
  return util::runtime::run_blocking("import_vocabulary", [&]() -> Result<ImportResult> {
    return db.with([&](db::Conn& c) -> Result<ImportResult> { return import_rows_locked(c, rows, added_at); });
  });
}

Result<Json> export_vocabulary(const db::DbState& db) {
  auto rows = TRY(util::runtime::run_blocking("export_vocabulary", [&]() -> Result<std::vector<VocabularyRow>> {
    return db.with([&](db::Conn& c) { return list_all_vocab(c); });
  }));
  // The JSON is built from the copied rows after the database call has returned, so the lock is
  // not held for it.
  Json doc = Json::object();
  doc["version"] = 1;
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(row_to_json(row));
  doc["rows"] = std::move(list);
  return doc;
}

}  // namespace talvora_offline_lib::vocabulary
