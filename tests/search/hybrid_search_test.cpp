// Hybrid segment search over a real library database with chosen vectors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "db/tx.hpp"
#include "search/hybrid.hpp"
#include "search/search_fixture.hpp"

namespace {

namespace search = talvora_offline_lib::search;
using talvora_test::axis_vector;
using talvora_offline_lib::db::Blob;

Blob blob_of(const std::vector<float>& v) {
  Blob b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// A unit vector at `angle` radians from axis 0 towards `towards`.
std::vector<float> at_angle(double angle, std::size_t towards = 1) {
  return axis_vector({{0, static_cast<float>(std::cos(angle))}, {towards, static_cast<float>(std::sin(angle))}});
}

class HybridSearch : public ::testing::Test {
 protected:
  std::int64_t add(const std::string& job, const std::string& text, const std::optional<std::vector<float>>& v,
                   const std::string& speaker = "S1", double start = 0.0) {
    const auto id = db_.segment(job, text, start, speaker);
    if (v) db_.exec("INSERT INTO vec_segments(rowid, embedding) VALUES (?1, ?2)", id, blob_of(*v));
    return id;
  }
  talvora_offline_lib::Result<std::vector<search::SearchHit>> run(search::LibrarySearchRequest r,
                                                                  const std::vector<float>& q = axis_vector({{0, 1.0F}})) {
    return search::search_segments_blocking(db_.state, q, std::move(r));
  }
  static search::LibrarySearchRequest req(std::string query = "zzqx") {
    search::LibrarySearchRequest r;
    r.query = std::move(query);
    return r;
  }
  static std::vector<std::string> jobs_of(const std::vector<search::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.job_id);
    return out;
  }

  talvora_test::LibraryDb db_;
};

TEST(FtsTerms, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"the budget, Q3-plan!", {"\"the\"*", "\"budget\"*", "\"Q3-plan\"*"}},
      {"a ? I", {}},
      {"Anna's \u201cword\u201d", {"\"Anna's\"*", "\"word\"*"}},
      {"say \"hi\"there\"", {"\"say\"*", "\"hi\"\"there\"*"}},
      {"  caf\u00e9\u3000x  ", {"\"caf\u00e9\"*"}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(search::fts_match_terms(query), want) << query;
  EXPECT_EQ(search::like_prefix_pattern("a%b_c\\"), "a\\%b\\_c\\\\%");
}

// A pasted page becomes a bounded match: at most kMaxMatchTerms distinct terms, the longest kept in
// the query's order, each cut to kMaxTermBytes at a code point.
TEST(FtsTerms, APastedPageIsBounded) {
  std::string page;
  for (int i = 0; page.size() < 100 * 1024; ++i) page += "the budget Budget of quarter " + std::to_string(i) + " ";
  page += "extraordinarily ";
  page += "w" + std::string(200, 'o') + "rd";
  page += " caf\u00e9s";
  auto long_word = [](int i) {
    return "\u00e9" + std::string(60, 'x') + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26);
  };
  for (int i = 0; i < 40; ++i) page += " " + long_word(i);
  const auto terms = search::fts_match_terms(page);
  ASSERT_EQ(terms.size(), search::kMaxMatchTerms);
  // The 200-letter word, cut to its first 64 bytes, and the first of the 63-letter words are the longest;
  // "extraordinarily" and the rest are dropped.
  EXPECT_EQ(terms[0], "\"w" + std::string(63, 'o') + "\"*");
  for (std::size_t i = 1; i < terms.size(); ++i) EXPECT_EQ(terms[i], "\"" + long_word(static_cast<int>(i) - 1) + "\"*");
  // A word of two-byte letters is cut between letters, never inside one.
  const auto cut = search::fts_match_terms(std::string(100, 'a').replace(63, 37, "\u00e9\u00e9\u00e9"));
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0], "\"" + std::string(63, 'a') + "\"*");
  // Few terms keep them all; a word repeated in another case is one term.
  EXPECT_EQ(search::fts_match_terms("Budget budget BUDGET plan"), (std::vector<std::string>{"\"Budget\"*", "\"plan\"*"}));
}

// A pasted text whose kept words lie in two paragraphs finds the two segments they came from first,
// ahead of segments that share one of them; a few words still find only the segments holding them all.
TEST_F(HybridSearch, APastedTextFindsTheSegmentsHoldingMostOfItsWords) {
  db_.job("j1", "Job");
  const auto forecast = add("j1", "the quarterly forecast shows considerable improvement across manufacturing", {});
  const auto software = add("j1", "engineering proposed restructuring the warehouse scheduling software", {});
  add("j1", "we talked about the quarterly numbers again", {});
  add("j1", "the software was fine and then we went on", {});
  for (int i = 0; i < 20; ++i) add("j1", "we said that it was fine and then we went on " + std::to_string(i), {});

  std::string filler;
  for (int i = 0; i < 40; ++i) filler += " we said that it was fine and then we went on to talk about it.";
  const std::string pasted = "The quarterly forecast shows considerable improvement across manufacturing." + filler +
                             " Notwithstanding that, engineering proposed restructuring the warehouse scheduling "
                             "software." +
                             filler;
  ASSERT_EQ(search::fts_match_terms(pasted).size(), search::kMaxMatchTerms);
  auto r = req(pasted);
  auto hits = run(r, {});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_GE(hits->size(), 4U);
  std::vector<std::int64_t> first{(*hits)[0].segment_id, (*hits)[1].segment_id};
  std::ranges::sort(first);
  EXPECT_EQ(first, (std::vector<std::int64_t>{forecast, software}));

  auto few = run(req("quarterly forecast"), {});
  ASSERT_TRUE(few) << few.error();
  ASSERT_EQ(few->size(), 1U);
  EXPECT_EQ((*few)[0].segment_id, forecast);
}

// A search gives the connection back: a cancelled one answers that it stopped, and one that keeps
// another command waiting past the limit is interrupted; the connection serves the next search.
TEST_F(HybridSearch, SearchEndsAtItsCancelAndItsHoldLimit) {
  db_.job("j1", "Job");
  {
    auto r = db_.state->with([&](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Status {
      auto tx = TRY(talvora_offline_lib::db::Tx::begin(c));
      for (int i = 0; i < 3000; ++i) {
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "('j1', ?1, 0, 1, 'S1', ?2)",
                      i, "several searchable segments of text number " + std::to_string(i)));
      }
      return tx.commit();
    });
    ASSERT_TRUE(r) << r.error();
  }
  talvora_offline_lib::util::runtime::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = search::search_segments_blocking(db_.state, {}, req("searchable segments"), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), search::kSearchStoppedText);

  // Past its time a search gives way to a command that waits for the connection, and only then.
  const auto before = search::search_hold_limit_ms.exchange(0);
  for (const bool someone_waits : {false, true}) {
    auto held = db_.state->with([&](talvora_offline_lib::db::Conn& c) {
      if (someone_waits) c.add_waiting_holder(1);
      auto hits = search::hybrid_segment_search(c, {}, search::full_text_query("searchable segments"),
                                                 req("searchable segments"));
      if (someone_waits) c.add_waiting_holder(-1);
      return hits;
    });
    if (someone_waits) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error(), search::search_too_long_text(std::chrono::milliseconds(0)));
    } else {
      EXPECT_TRUE(held) << held.error();
    }
  }
  search::search_hold_limit_ms = before;

  auto again = search::search_segments_blocking(db_.state, {}, req("searchable segments"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), search::kDefaultHits);
}

// A scoped search ranks among the scope's own segments, even when 10,000 segments elsewhere lie
// closer to the query.
TEST_F(HybridSearch, ScopeIsRankedInsideTheVectorScan) {
  db_.job("big", "Big job");
  db_.job("small", "Small job");
  {
    auto r = db_.state->with([&](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Status {
      auto tx = TRY(talvora_offline_lib::db::Tx::begin(c));
      for (int i = 0; i < 10000; ++i) {
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "('big', ?1, 0, 1, 'S1', 'an unrelated segment of text')",
                      i));
        TRY(c.execute("INSERT INTO vec_segments(rowid, embedding) VALUES (?1, ?2)", c.last_insert_rowid(),
                      blob_of(at_angle(0.001 * (i % 100)))));
      }
      return tx.commit();
    });
    ASSERT_TRUE(r) << r.error();
  }
  for (int i = 0; i < 3; ++i) add("small", "the small job speaks here " + std::to_string(i), at_angle(1.0 + 0.01 * i));

  auto r = req();
  r.job_filter = std::vector<std::string>{"small"};
  auto hits = run(r);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(jobs_of(*hits), (std::vector<std::string>{"small", "small", "small"}));
  EXPECT_EQ((*hits)[0].semantic_rank, 1U);

  auto whole = run(req());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 20U);
  for (const auto& h : *whole) EXPECT_EQ(h.job_id, "big");
}

// Id lists of any length reach SQL as one parameter each.
TEST_F(HybridSearch, LongIdListsDoNotHitTheParameterLimit) {
  db_.folder("f1", "Folder");
  db_.job("j1", "Job", "f1");
  add("j1", "a segment long enough to search", axis_vector({{0, 1.0F}}));
  // One more id than this SQLite build allows parameters in one statement.
  const int limit = *db_.state->with([](talvora_offline_lib::db::Conn& c) -> talvora_offline_lib::Result<int> {
    return sqlite3_limit(c.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  });
  std::vector<std::string> ids;
  for (int i = 0; i <= limit; ++i) ids.push_back("missing-" + std::to_string(i));
  auto r = req();
  r.job_filter = ids;
  r.job_filter->push_back("j1");
  r.folder_scope = ids;
  r.folder_scope->push_back("f1");
  auto hits = run(r);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(jobs_of(*hits), std::vector<std::string>{"j1"});
}

// Wildcards in a speaker name match only themselves.
TEST_F(HybridSearch, SpeakerNamesAreMatchedLiterally) {
  db_.job("j1", "One");
  db_.job("j2", "Two");
  db_.speaker("j1", "S1", "Anna");
  db_.speaker("j2", "S1", "an_dy");
  db_.speaker("j2", "S2", "ANNABEL");
  add("j1", "anna says something long", axis_vector({{0, 1.0F}}));
  add("j2", "andy says something long", axis_vector({{0, 1.0F}}));
  add("j2", "annabel says something long", axis_vector({{0, 1.0F}}), "S2");

  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"an_"}, {"j2"}},
      {{"  anna "}, {"j1", "j2"}},
      {{"Al"}, {}},
      {{"%%%"}, {}},
  };
  for (const auto& [names, want] : cases) {
    auto r = req();
    r.speaker_filter = names;
    auto hits = run(r);
    ASSERT_TRUE(hits) << hits.error();
    auto got = jobs_of(*hits);
    std::ranges::sort(got);
    EXPECT_EQ(got, want) << names[0];
  }
}

TEST_F(HybridSearch, FusionCutAndSimilarityCut) {
  db_.job("j1", "Job");
  for (int i = 0; i < 31; ++i) add("j1", "semantic only segment " + std::to_string(i), at_angle(0.001 * i));
  auto r = req();
  r.k = 50;
  auto hits = run(r);
  ASSERT_TRUE(hits) << hits.error();
  // Rank 30 scores exactly 1/90 and stays; rank 31 scores 1/91 and goes.
  ASSERT_EQ(hits->size(), 30U);
  EXPECT_EQ(hits->back().semantic_rank, 30U);
  EXPECT_EQ(hits->front().fts_rank, std::nullopt);
  r.k = 0;
  EXPECT_EQ(run(r)->size(), 1U);
  r.k = std::nullopt;
  EXPECT_EQ(run(r)->size(), 20U);
}

TEST_F(HybridSearch, RelativeSimilarityCutKeepsTextOnlyHits) {
  db_.job("j1", "Job");
  // Distances 0.4 and 0.6 from the query: similarities 0.80 and 0.70.
  const auto a = add("j1", "the first of the segments", axis_vector({{0, 0.92F}, {1, 0.391918F}}));
  add("j1", "the second of the segments", axis_vector({{0, 0.82F}, {2, 0.572364F}}));
  const auto c = add("j1", "talking about the budget now", std::nullopt);
  auto hits = run(req("budget"));
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2U);
  EXPECT_EQ((*hits)[0].segment_id, a);
  EXPECT_NEAR(*(*hits)[0].semantic_similarity, 0.80, 1e-4);
  EXPECT_EQ((*hits)[1].segment_id, c);
  EXPECT_EQ((*hits)[1].fts_rank, 1U);
  EXPECT_EQ((*hits)[1].semantic_similarity, std::nullopt);
}

TEST_F(HybridSearch, FoldersFiltersAndHydration) {
  db_.folder("root", "Root");
  db_.folder("child", "Child", "root");
  db_.folder("grandchild", "Grandchild", "child");
  db_.folder("other", "Other");
  db_.job("deep", "Deep job", "grandchild");
  db_.job("doc", "Doc job", "other", "document");
  db_.job("loose", "Loose job");
  db_.speaker("deep", "S1", "Brannoc Telt");
  const auto deep = add("deep", "a segment in a deep folder", axis_vector({{0, 1.0F}}), "S1", 12.5);
  const auto page = add("doc", "a paragraph of the document", axis_vector({{0, 1.0F}}));
  db_.exec("INSERT INTO document_chunks(segment_id, page) VALUES (?1, 4)", page);
  add("loose", "(music playing loudly here)", axis_vector({{0, 1.0F}}));
  add("loose", "[applause from everyone here]", axis_vector({{0, 1.0F}}));
  add("loose", "   short one   ", axis_vector({{0, 1.0F}}));

  auto r = req();
  r.folder_scope = std::vector<std::string>{"root"};
  auto hits = run(r);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1U);
  const auto& h = (*hits)[0];
  EXPECT_EQ(h.segment_id, deep);
  EXPECT_EQ(h.job_name, "Deep job");
  EXPECT_EQ(h.folder_id, "grandchild");
  EXPECT_EQ(h.folder_name, "Grandchild");
  EXPECT_EQ(h.speaker_display_name, "Brannoc Telt");
  EXPECT_EQ(h.start_seconds, 12.5);
  EXPECT_EQ(h.page, std::nullopt);

  auto all = run(req());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2U);  // annotations and short texts never appear
  for (const auto& x : *all) {
    if (x.segment_id == page) {
      EXPECT_EQ(x.page, 4);
      EXPECT_EQ(x.source_kind, "document");
      EXPECT_EQ(x.speaker_display_name, std::nullopt);
    }
  }

  r.folder_scope = std::vector<std::string>{"deleted-folder"};
  auto none = run(r, std::vector<float>(384, 0.0F));  // an empty scope ends before the vector is checked
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  auto bad = run(req(), std::vector<float>(384, 0.0F));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "query embedding dim 384 != 1024");
}

}  // namespace
