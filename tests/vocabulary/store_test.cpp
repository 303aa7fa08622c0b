// The vocabulary table's shared operations and the list, update and delete commands.
#include <gtest/gtest.h>

#include "vocab_test_util.hpp"
#include "vocabulary/store.hpp"

namespace vocab_test {
namespace {

namespace v = talvora_offline_lib::vocabulary;
using v::VocabularyKind;
using v::VocabularyScope;

// Calls the store functions directly on a connection, where other tests go through the commands.
// When a call fails, with_conn marks the test as failed and the helpers return -1 or an empty
// list, so the test can run on to its other checks.
class Store : public VocabApp {
 protected:
  std::int64_t upsert(v::VocabularyTermInput in, std::int64_t at = 100) {
    auto id = with_conn([&](db::Conn& c) { return v::upsert_vocabulary_term(c, in, at); });
    return id ? *id : -1;
  }
  std::vector<v::VocabularyRow> scope_rows(VocabularyScope scope, std::optional<std::string_view> id) {
    auto rows = with_conn([&](db::Conn& c) { return v::list_for_scope(c, scope, id); });
    return rows ? *rows : std::vector<v::VocabularyRow>{};
  }
};

TEST_F(Store, UpsertMergesVariantsIntoTheRowOfTheSameScopeAndTerm) {
  // Kind and scope are left out here; the checks below show that they default to jargon and
  // global.
  const auto acme = upsert({.term = "ACME", .variants = {"AKME"}});
  // Same scope, other ASCII case: merged into the first row, variants folded by ASCII case only.
  EXPECT_EQ(upsert({.term = "acme", .variants = {"Akme", "akme", "Acmee"}, .kind = VocabularyKind::acronym}), acme);
  // A global term without a scope id is the same key as one whose scope id is empty.
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) "
       "VALUES ('Blank', 'jargon', 'global', '', '[]', 1)");
  // The row was written by plain SQL, so its id has to be read back for the comparison.
  const auto blank = integer("SELECT id FROM vocabulary WHERE term = 'Blank'");
  EXPECT_EQ(upsert({.term = "blank", .variants = {"blanc"}}), blank);
  // Other scopes and non-ASCII case differences make new rows; input duplicates are stored as given.
  const auto folder = upsert({.term = "Acme", .scope_kind = VocabularyScope::folder, .scope_id = "f1"});
  const auto folder2 = upsert({.term = "Acme", .scope_kind = VocabularyScope::folder, .scope_id = "f2"});
  const auto accented = upsert({.term = "Émile", .variants = {"x", "x"}});
  const auto accented2 = upsert({.term = "émile", .variants = {"É", "é"}});
  EXPECT_NE(folder, acme);
  EXPECT_NE(folder2, folder);
  EXPECT_NE(accented, accented2);

  const auto global = scope_rows(VocabularyScope::global, std::nullopt);
  // Returns a copy, or an empty row for an unknown id, so a missing row shows up as a failed
  // comparison. Only the global rows are searched; the two folder rows are not among them.
  auto find = [&](std::int64_t id) {
    for (const auto& r : global)
      if (r.id == id) return r;
    return v::VocabularyRow{};
  };
  EXPECT_EQ(find(acme).term, "ACME");
  EXPECT_EQ(find(acme).kind, VocabularyKind::jargon);  // the merge keeps the stored kind
  // "Akme" and "akme" both equal the stored "AKME" when ASCII case is ignored, so only "Acmee" is
  // appended.
  EXPECT_EQ(find(acme).variants, (std::vector<std::string>{"AKME", "Acmee"}));
  EXPECT_EQ(find(blank).variants, std::vector<std::string>{"blanc"});
  EXPECT_EQ(find(accented).variants, (std::vector<std::string>{"x", "x"}));
  // Case folding covers ASCII letters only, so these two stay different variants, just as the two
  // spellings of the term stay different rows.
  EXPECT_EQ(find(accented2).variants, (std::vector<std::string>{"É", "é"}));
}

TEST_F(Store, StoredDataTheProgramWouldNotWriteReadsLeniently) {
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES "
       "('Odd', 'PROPER_NOUN', 'Global', 'j9', 'abc', 5), ('Typo', 'typo', 'global', NULL, ' [\"a\"] ', 6)");
  auto all = with_conn([&](db::Conn& c) { return v::list_all_vocab(c); });
  ASSERT_TRUE(all && all->size() == 2u);
  // Picks the row by its term so that the test does not depend on the listing order.
  const auto& odd = all->back().term == "Odd" ? all->back() : all->front();
  // An unknown kind reads as jargon, while the short form 'typo' of the other row reads as
  // typo_correction.
  EXPECT_EQ(odd.kind, VocabularyKind::jargon);
  EXPECT_EQ(odd.scope_kind, VocabularyScope::job);  // not exactly "global"
  // The stored text abc is not JSON and reads as an empty list. Spaces around valid JSON, as in
  // the other row, do no harm.
  EXPECT_TRUE(odd.variants.empty());
  const auto global = scope_rows(VocabularyScope::global, std::nullopt);
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].kind, VocabularyKind::typo_correction);
  EXPECT_EQ(global[0].variants, std::vector<std::string>{"a"});

  // The next upsert of the odd row's term replaces its unreadable variants, duplicates dropped.
  exec("UPDATE vocabulary SET scope_kind = 'job' WHERE term = 'Odd'");
  // The UPDATE gave the row the exact key job and j9, so this call merges into it. The result
  // shows that: a new row would have kept "q", "Q" and "r" as given.
  upsert({.term = "odd", .variants = {"q", "Q", "r"}, .scope_kind = VocabularyScope::job, .scope_id = "j9"});
  EXPECT_EQ(scope_rows(VocabularyScope::job, "j9")[0].variants, (std::vector<std::string>{"q", "r"}));

  // A value that does not fit its column fails the whole listing.
  exec("INSERT INTO vocabulary (term, kind, scope_kind, variants, added_at) VALUES ('T', 'jargon', 'global', '[]', 'soon')");
  // Goes to the database directly because with_conn would fail the test on the error expected
  // here. The insert accepts 'soon' as a time; the failure comes when the row is read.
  auto broken = dbs().with([&](db::Conn& c) { return v::list_all_vocab(c); });
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("decode list_all_vocab row: ")) << broken.error();
}

TEST_F(Store, ScopeAndScopeIdMustGoTogether) {
  struct Case {
    VocabularyScope scope;
    std::optional<std::string> id;
    std::string error;
  };
  // Covers both ways to break the pair: a global term with an id, and a folder or job term without
  // one. An empty string counts as no id.
  for (const Case& c : std::vector<Case>{
           {VocabularyScope::global, "f1", "A global term applies to every job and cannot belong to a folder or job."},
           {VocabularyScope::folder, std::nullopt, "A folder term needs the id of its folder."},
           {VocabularyScope::job, "", "A job term needs the id of its job."},
       }) {
    auto r = dbs().with([&](db::Conn& conn) {
      return v::upsert_vocabulary_term(conn, {.term = "X", .scope_kind = c.scope, .scope_id = c.id}, 1);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // Each refusal comes without a row being left behind.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary"), 0);
}

TEST_F(Store, ListVocabularyByScope) {
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at, added_from_job_id) VALUES "
       "('G1', 'jargon', 'global', NULL, '[]', 10, NULL), ('F1', 'acronym', 'folder', 'f1', '[\"a\"]', 20, NULL),"
       "('J1', 'proper_noun', 'job', 'j1', '[]', 30, NULL), ('J2', 'typo_correction', 'job', 'j1', '[]', 30, NULL)");
  auto terms = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["term"]);
    return out;
  };
  // A null scope_kind asks for every scope, and the scope_id beside it has no effect.
  Json all = ok("list_vocabulary", req({{"scope_kind", nullptr}, {"scope_id", "ignored"}}));
  // J1 and J2 share the time 30, so the one with the higher id comes first.
  EXPECT_EQ(terms(all), (std::vector<std::string>{"J2", "J1", "F1", "G1"}));
  EXPECT_EQ(all[2].dump(),
            R"({"id":2,"term":"F1","kind":"acronym","scope_kind":"folder","scope_id":"f1","variants":["a"],"added_at":20,"added_from_job_id":null})");
  EXPECT_EQ(terms(ok("list_vocabulary", req({{"scope_kind", "job"}, {"scope_id", "j1"}}))),
            (std::vector<std::string>{"J2", "J1"}));
  // A folder scope without an id matches nothing; it does not mean all folders.
  EXPECT_EQ(terms(ok("list_vocabulary", req({{"scope_kind", "folder"}, {"scope_id", nullptr}}))),
            std::vector<std::string>{});
  // Scope names in a request must match in case. Only stored data is read leniently.
  EXPECT_EQ(error("list_vocabulary", req({{"scope_kind", "Global"}})), "unknown scope_kind: Global");
}

TEST_F(Store, UpdateChangesTermVariantsAndScope) {
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES "
       "('Acme', 'jargon', 'folder', 'f1', '[\"akme\"]', 1), ('Other', 'jargon', 'folder', 'f1', '[]', 1)");
  // The command keeps the term's outer spaces and the repeated variant as given, while a CSV
  // import trims its terms. A successful update answers null.
  EXPECT_EQ(ok("update_vocabulary_term", req({{"id", 1}, {"term", " Acme Corp "}, {"variants", {"a", "a"}}})), Json());
  EXPECT_EQ(ok("update_vocabulary_term", req({{"id", 1}, {"scope_id", "f9"}})), Json());  // no scope_kind: no change
  // Both rows have the time 1, so Other with id 2 comes first and the edited row is at index 1.
  Json row = ok("list_vocabulary", req({{"scope_kind", "folder"}, {"scope_id", "f1"}}))[1];
  EXPECT_EQ(row["term"], " Acme Corp ");
  EXPECT_EQ(row["variants"], Json({"a", "a"}));

  EXPECT_EQ(ok("update_vocabulary_term", req({{"id", 1}, {"scope_kind", "global"}})), Json());
  // A move to global clears the old folder id although the request did not mention it. The SELECT
  // yields 1 only when both conditions hold, so one number checks both columns.
  EXPECT_EQ(integer("SELECT scope_id IS NULL AND scope_kind = 'global' FROM vocabulary WHERE id = 1"), 1);
  // No row with that id: nothing changes, still null.
  EXPECT_EQ(ok("update_vocabulary_term", req({{"id", 77}, {"term", "x"}})), Json());
  // The unknown name is an error here, unlike an unknown id, which is passed over.
  EXPECT_EQ(error("update_vocabulary_term", req({{"id", 1}, {"scope_kind", "Job"}})), "unknown scope_kind: Job");
  EXPECT_TRUE(error("update_vocabulary_term", req({{"term", "x"}})).starts_with("invalid args `request`"));
}

TEST_F(Store, UpdateRefusesAScopeWithoutItsIdOrAGlobalTermWithOne) {
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES "
       "('Acme', 'jargon', 'global', NULL, '[]', 1)");
  EXPECT_EQ(error("update_vocabulary_term", req({{"id", 1}, {"scope_kind", "global"}, {"scope_id", "f1"}})),
            "A global term applies to every job and cannot belong to a folder or job.");
  // The new term would be acceptable by itself; it is sent along to show that a refused scope also
  // keeps the rename from being stored.
  EXPECT_EQ(error("update_vocabulary_term", req({{"id", 1}, {"term", "New"}, {"scope_kind", "job"}})),
            "A job term needs the id of its job.");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary WHERE term = 'Acme' AND scope_kind = 'global' AND scope_id IS NULL"), 1);
}

TEST_F(Store, UpdateIsAllOrNothing) {
  // The ids run 1 Acme, 2 Beta, 3 the job's Gamma and 4 the global Gamma. The same term may stand
  // in two scopes, which sets up the second collision.
  exec("INSERT INTO vocabulary (term, kind, scope_kind, scope_id, variants, added_at) VALUES "
       "('Acme', 'jargon', 'global', NULL, '[]', 1), ('Beta', 'jargon', 'global', NULL, '[\"b\"]', 1),"
       "('Gamma', 'jargon', 'job', 'j1', '[\"g\"]', 1), ('Gamma', 'jargon', 'global', NULL, '[]', 1)");
  // The rename collides with Acme: the variants of the same request stay unwritten.
  const std::string e = error("update_vocabulary_term", req({{"id", 2}, {"term", "ACME"}, {"variants", {"x"}}}));
  EXPECT_TRUE(e.starts_with("update vocab term: ")) << e;
  EXPECT_EQ(integer("SELECT variants = '[\"b\"]' AND term = 'Beta' FROM vocabulary WHERE id = 2"), 1);
  // The move to global collides with the global Gamma: the term and variants written before stay unwritten.
  const std::string e2 = error("update_vocabulary_term",
                               req({{"id", 3}, {"term", "gamma"}, {"variants", {"y"}}, {"scope_kind", "global"}}));
  // The prefix names the step that failed. Renaming Gamma to gamma within its own job is no
  // collision, so the update gets as far as the scope.
  EXPECT_TRUE(e2.starts_with("update vocab scope: ")) << e2;
  EXPECT_EQ(integer("SELECT term = 'Gamma' AND variants = '[\"g\"]' AND scope_kind = 'job' FROM vocabulary WHERE id = 3"), 1);
}

TEST_F(Store, DeleteById) {
  exec("INSERT INTO vocabulary (term, kind, scope_kind, variants, added_at) VALUES ('Acme', 'jargon', 'global', '[]', 1)");
  // An id that matches no row is not an error: the answer is null, as after a real delete.
  EXPECT_EQ(ok("delete_vocabulary_term", {{"id", -5}}), Json());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary"), 1);
  // A fraction is refused as an argument, so it is not rounded to row 1, which the next call still
  // has to delete.
  EXPECT_TRUE(error("delete_vocabulary_term", {{"id", 1.5}}).starts_with("invalid args `id` for command `delete_vocabulary_term`"));
  EXPECT_EQ(ok("delete_vocabulary_term", {{"id", 1}}), Json());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM vocabulary"), 0);
}

}  // namespace
}  // namespace vocab_test
