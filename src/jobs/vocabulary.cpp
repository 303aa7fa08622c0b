/*
 * Reads the vocabulary terms for a job by way of the vocabulary module's store and turns its rows
 * into this module's own type. The two enum mappings serve both directions: the scope asked for
 * goes in, the scope of each row comes out. vocabulary_for_job runs the one-scope reader up to
 * three times and joins the results.
 */
#include "jobs/vocabulary.hpp"

#include "vocabulary/store.hpp"

namespace talvora_offline_lib::jobs {
namespace {

namespace vocab = talvora_offline_lib::vocabulary;

vocab::VocabularyScope to_store_scope(VocabScope scope) {
  switch (scope) {
    case VocabScope::global: return vocab::VocabularyScope::global;
    case VocabScope::folder: return vocab::VocabularyScope::folder;
    case VocabScope::job: return vocab::VocabularyScope::job;
  }
  // Reached only by a value outside the three enumerators. A new scope needs a case in both
  // mappings, or it would be read as global.
  return vocab::VocabularyScope::global;
}

VocabScope from_store_scope(vocab::VocabularyScope scope) {
  switch (scope) {
    case vocab::VocabularyScope::global: return VocabScope::global;
    case vocab::VocabularyScope::folder: return VocabScope::folder;
    case vocab::VocabularyScope::job: return VocabScope::job;
  }
  return VocabScope::global;
}

}  // namespace

Result<std::vector<VocabularyRow>> list_for_scope(db::Conn& conn, VocabScope scope,
                                                  std::optional<std::string_view> scope_id) {
  // One reader for the whole program: the vocabulary module's, which reads unreadable variants as
  // an empty list, so one damaged row never blocks the jobs of its scope.
  auto stored = TRY(vocab::list_for_scope(conn, to_store_scope(scope), scope_id));
  std::vector<VocabularyRow> rows;
  rows.reserve(stored.size());
  // The loop variable is not const, so texts and variants are moved out; `stored` must not be read
  // after this.
  for (vocab::VocabularyRow& r : stored) {
    rows.push_back(VocabularyRow{.id = r.id,
                                 .term = std::move(r.term),
                                 .kind = std::string(vocab::kind_text(r.kind)),
                                 .scope_kind = from_store_scope(r.scope_kind),
                                 .scope_id = std::move(r.scope_id),
                                 .variants = std::move(r.variants),
                                 .added_at = r.added_at,
                                 .added_from_job_id = std::move(r.added_from_job_id)});
  }
  return rows;
}

Result<std::vector<VocabularyRow>> vocabulary_for_job(db::Conn& conn, std::string_view job_id,
                                                      const std::optional<std::string>& folder_id) {
  // Any scope that fails ends the whole read, with no partial list. With 2 job terms, 3 folder
  // terms and 1 global term the result has 6 rows in that order, and a term present in two scopes
  // appears twice.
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
