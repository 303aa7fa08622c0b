/*
 * Serves the commands that list, change, delete, import and export vocabulary terms. Requests
 * arrive as JSON and are decoded by the decode_json overloads, and a scope is checked before the
 * database is touched. List, update and delete then run their SQL inside run_blocking on a
 * connection lent by s.db->with, while import and export pass the database itself to their own
 * functions.
 */
#include "vocabulary/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "db/db_state.hpp"
#include "db/tx.hpp"
#include "util/json.hpp"
#include "util/runtime/thread_pool.hpp"
#include "vocabulary/import_export.hpp"
#include "vocabulary/store.hpp"

namespace talvora_offline_lib::vocabulary {
namespace {

using app::AppState;
using app::CommandArgs;
using app::Dispatch;
using Json = nlohmann::ordered_json;
using util::runtime::run_blocking;

struct ListVocabularyRequest {
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
};

// Only the id is required. An unset term, variants or scope_kind leaves its column alone, and
// scope_id counts only together with scope_kind.
struct UpdateVocabularyRequest {
  std::int64_t id = 0;
  std::optional<std::string> term;
  std::optional<std::vector<std::string>> variants;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
};

struct ImportCsvRequest {
  std::string csv;
};

struct ImportVocabularyRequest {
  std::vector<ImportRow> rows;
};

// The decoders share one pattern: name the fields, read each into `out`, then let finish() give
// the final status. A failed read returns at once through TRY, so `out` may be partly filled after
// an error.
Status decode_json(const json::Value& v, ListVocabularyRequest& out) {
  json::RecordReader r(v, "struct ListVocabularyRequest", {"scope_kind", "scope_id"});
  TRY(r.optional("scope_kind", out.scope_kind));
  TRY(r.optional("scope_id", out.scope_id));
  return r.finish();
}

Status decode_json(const json::Value& v, UpdateVocabularyRequest& out) {
  json::RecordReader r(v, "struct UpdateVocabularyRequest", {"id", "term", "variants", "scope_kind", "scope_id"});
  TRY(r.required("id", out.id));
  TRY(r.optional("term", out.term));
  TRY(r.optional("variants", out.variants));
  TRY(r.optional("scope_kind", out.scope_kind));
  TRY(r.optional("scope_id", out.scope_id));
  return r.finish();
}

Status decode_json(const json::Value& v, ImportCsvRequest& out) {
  json::RecordReader r(v, "struct ImportCsvRequest", {"csv"});
  TRY(r.required("csv", out.csv));
  return r.finish();
}

Status decode_json(const json::Value& v, ImportVocabularyRequest& out) {
  json::RecordReader r(v, "struct ImportVocabularyRequest", {"rows"});
  TRY(r.required("rows", out.rows));
  return r.finish();
}

// Keeps "not given" apart from "not known": no text succeeds with an empty optional, while an
// unparsable one such as "foo" fails with "unknown scope_kind: foo". Callers can therefore read an
// empty result as no scope in the request.
Result<std::optional<VocabularyScope>> checked_scope(const std::optional<std::string>& text) {
  if (!text) return std::optional<VocabularyScope>{};
  auto scope = parse_vocab_scope(*text);
  if (!scope) return err(fmt::format("unknown scope_kind: {}", *text));
  return scope;
}

// Starting from an explicit array makes zero rows come out as [] and not as null.
Json rows_json(const std::vector<VocabularyRow>& rows) {
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(row_to_json(row));
  return list;
}

// The edits of one request, all or nothing: a refused rename leaves the variants and the scope as
// they were too.
Status update_term(db::Conn& c, const UpdateVocabularyRequest& req, std::optional<VocabularyScope> scope) {
  // In SQLite an immediate transaction takes the write lock at the start, so a competing writer is
  // met here and not between the updates. An id without a row is no error: the updates match
  // nothing and the commit still succeeds.
  auto tx = TRY_CTX(db::Tx::begin(c, db::TxKind::immediate), "begin update_vocabulary_term");
  if (req.term) TRY_CTX(c.execute("UPDATE vocabulary SET term = ?2 WHERE id = ?1", req.id, *req.term), "update vocab term");
  // The new list replaces the stored one as a whole, an empty list included; nothing is merged.
  if (req.variants)
    TRY_CTX(c.execute("UPDATE vocabulary SET variants = ?2 WHERE id = ?1", req.id, encode_variants(*req.variants)),
            "update vocab variants");
  // Kind and id change in one statement so that they stay a matching pair. A global scope stores
  // NULL as its id even when the request carries one: kind "global" with id "7" writes NULL.
  if (scope)
    TRY_CTX(c.execute("UPDATE vocabulary SET scope_kind = ?2, scope_id = ?3 WHERE id = ?1", req.id, scope_text(*scope),
                      *scope == VocabularyScope::global ? std::nullopt : req.scope_id),
            "update vocab scope");
  TRY_CTX(tx.commit(), "commit update_vocabulary_term");
  return {};
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.add("list_vocabulary", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto req = TRY(a.get<ListVocabularyRequest>("request"));
    const auto scope = TRY(checked_scope(req.scope_kind));
    // The closures here and in the update and delete commands capture locals by reference, which
    // relies on run_blocking returning only after the work is done.
    auto rows = TRY(run_blocking("list_vocabulary", [&]() -> Result<std::vector<VocabularyRow>> {
      return s.db->with([&](db::Conn& c) -> Result<std::vector<VocabularyRow>> {
        // Without a scope kind every term is listed and a scope_id in the request has no effect.
        if (!scope) return list_all_vocab(c);
        std::optional<std::string_view> id;
        if (req.scope_id) id = *req.scope_id;
        return list_for_scope(c, *scope, id);
      });
    }));
    return rows_json(rows);
  });

  table.add("update_vocabulary_term", Dispatch::task, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto req = TRY(a.get<UpdateVocabularyRequest>("request"));
    const auto scope = TRY(checked_scope(req.scope_kind));
    // A kind and id that do not fit together are refused before any transaction opens. Without a
    // new scope there is nothing to check.
    if (scope)
      if (auto problem = scope_id_problem(*scope, req.scope_id)) return err(*problem);
    TRY(run_blocking("update_vocabulary_term",
                     [&]() -> Status { return s.db->with([&](db::Conn& c) { return update_term(c, req, scope); }); }));
    return Json(nullptr);
  });

  table.add("delete_vocabulary_term", Dispatch::task, {"id"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto id = TRY(a.get<std::int64_t>("id"));
    // One statement needs no explicit transaction. Deleting an id that does not exist also
    // succeeds.
    TRY(run_blocking("delete_vocabulary_term", [&]() -> Status {
      return s.db->with([&](db::Conn& c) -> Status {
        TRY_CTX(c.execute("DELETE FROM vocabulary WHERE id = ?1", id), "delete vocabulary");
        return {};
      });
    }));
    return Json(nullptr);
  });

  table.add("import_vocabulary_csv", app::OwnTask{app::deadlines::document}, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    const auto req = TRY(a.get<ImportCsvRequest>("request"));
    // The whole text is parsed before the import starts, so a parse error returns with no row
    // written.
    auto rows = TRY(parse_vocabulary_csv(req.csv));
    return import_result_to_json(TRY(import_rows(*s.db, std::move(rows))));
  });

  table.add("import_vocabulary", app::OwnTask{app::deadlines::document}, {"request"}, [](const CommandArgs& a, AppState& s) -> Result<Json> {
    // Not const, unlike the other requests, so that the rows can be moved into the import.
    auto req = TRY(a.get<ImportVocabularyRequest>("request"));
    return import_result_to_json(TRY(import_rows(*s.db, std::move(req.rows))));
  });

  table.add("export_vocabulary", app::OwnTask{app::deadlines::user_folder}, {}, [](const CommandArgs&, AppState& s) -> Result<Json> {
    return export_vocabulary(*s.db);
  });
}

}  // namespace talvora_offline_lib::vocabulary
