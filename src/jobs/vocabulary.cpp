#include "jobs/vocabulary.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace talvora_offline_lib::jobs {
namespace {

std::string_view scope_text(VocabScope scope) {
  switch (scope) {
    case VocabScope::global: return "global";
    case VocabScope::folder: return "folder";
    case VocabScope::job: return "job";
  }
  return "global";
}

VocabScope scope_from(std::string_view text) {
  if (text == "global") return VocabScope::global;
  if (text == "folder") return VocabScope::folder;
  return VocabScope::job;
}

std::string kind_from(std::string text) {
  if (text == "proper_noun" || text == "jargon" || text == "acronym" || text == "typo_correction") return text;
  return "jargon";
}

Result<VocabularyRow> read_row(const db::Stmt& st) {
  VocabularyRow r;
  r.id = TRY(st.get<std::int64_t>(0));
  r.term = TRY(st.get<std::string>(1));
  r.kind = kind_from(TRY(st.get<std::string>(2)));
  r.scope_kind = scope_from(TRY(st.get<std::string>(3)));
  r.scope_id = TRY(st.get<std::optional<std::string>>(4));
  r.variants = TRY(util::json::decode_text<std::vector<std::string>>(TRY(st.get<std::string>(5))));
  r.added_at = TRY(st.get<std::int64_t>(6));
  r.added_from_job_id = TRY(st.get<std::optional<std::string>>(7));
  return r;
}

}  // namespace

Result<std::vector<VocabularyRow>> list_for_scope(db::Conn& conn, VocabScope scope,
                                                  std::optional<std::string_view> scope_id) {
  auto st = TRY_CTX(
      conn.prepare("SELECT id, term, kind, scope_kind, scope_id, variants, added_at, added_from_job_id FROM vocabulary "
                   "WHERE scope_kind = ?1 AND COALESCE(scope_id, '') = ?2 ORDER BY added_at DESC, id DESC"),
      "prepare list_for_scope");
  // A literal, not an empty view: a view without data would bind NULL.
  TRY_CTX(st.bind_all(scope_text(scope), scope_id.value_or(std::string_view(""))), "query list_for_scope");
  std::vector<VocabularyRow> rows;
  for (;;) {
    auto more = TRY_CTX(st.step(), "query list_for_scope");
    if (!more) break;
    auto row = TRY_CTX(read_row(st), "decode list_for_scope row");
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<VocabularyRow>> vocabulary_for_job(db::Conn& conn, std::string_view job_id,
                                                      const std::optional<std::string>& folder_id) {
  auto terms = TRY(list_for_scope(conn, VocabScope::job, job_id));
  if (folder_id) {
    auto folder = TRY(list_for_scope(conn, VocabScope::folder, std::string_view(*folder_id)));
    terms.insert(terms.end(), std::make_move_iterator(folder.begin()), std::make_move_iterator(folder.end()));
  }
  auto global = TRY(list_for_scope(conn, VocabScope::global, std::nullopt));
  terms.insert(terms.end(), std::make_move_iterator(global.begin()), std::make_move_iterator(global.end()));
  return terms;
}

}  // namespace talvora_offline_lib::jobs
