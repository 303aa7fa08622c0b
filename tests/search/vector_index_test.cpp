// The vector companions (sign bits and one-row float copies of vec_segments): kept in step by the
// indexer, the delete trigger and the upgrade, and searched with the same results as a vec0 scan.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "db/migrations.hpp"
#include "db/tx.hpp"
#include "search/hybrid.hpp"
#include "search/indexer.hpp"
#include "search/search_fixture.hpp"
#include "search/vector_index.hpp"
#include "support/test_support.hpp"

namespace {

namespace db = talvora_offline_lib::db;
namespace search = talvora_offline_lib::search;
using talvora_offline_lib::Result;
using talvora_offline_lib::Status;

constexpr std::size_t kDim = 1024;

db::Blob blob_of(const std::vector<float>& v) {
  db::Blob b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

std::vector<float> normalised(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// Unit vectors around a few hundred centres, as sentence embeddings cluster by topic.
struct Clusters {
  explicit Clusters(std::uint32_t seed, std::size_t centres = 50) : rng(seed) {
    for (std::size_t c = 0; c < centres; ++c) this->centres.push_back(noise(1.0F));
  }
  std::vector<float> noise(float sigma) {
    std::normal_distribution<float> n(0.0F, sigma);
    std::vector<float> v(kDim);
    for (float& x : v) x = n(rng);
    return v;
  }
  // A point near a random centre; `spread` is the noise's share of the length.
  std::vector<float> near(float spread = 1.0F) {
    std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
    std::vector<float> v = normalised(centres[pick(rng)]);
    const std::vector<float> e = noise(spread / std::sqrt(static_cast<float>(kDim)));
    for (std::size_t i = 0; i < kDim; ++i) v[i] += e[i];
    return normalised(std::move(v));
  }
  std::mt19937 rng;
  std::vector<std::vector<float>> centres;
};

class VectorIndex : public ::testing::Test {
 protected:
  // `n` segments spread over jobs of 500, each with a vector written as the indexer writes it.
  std::vector<std::int64_t> fill(std::size_t n, Clusters& clusters, const std::string& text = "a segment long enough") {
    return fill(n, [&] { return clusters.near(); }, text);
  }
  std::vector<std::int64_t> fill(std::size_t n, const std::function<std::vector<float>()>& vector,
                                 const std::string& text = "a segment long enough") {
    std::vector<std::int64_t> ids;
    auto r = db_.state->with([&](db::Conn& c) -> Status {
      auto tx = TRY(db::Tx::begin(c));
      for (std::size_t i = 0; i < n; ++i) {
        const std::string job = "job-" + std::to_string(i / 500);
        if (i % 500 == 0) {
          TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, "
                        "status, created_at, updated_at) VALUES (?1, ?1, '/x', 'en', 0, 0, 'done', 0, 0)",
                        job));
        }
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "(?1, ?2, 0, 1, 'S1', ?3)",
                      job, static_cast<std::int64_t>(i), text));
        ids.push_back(c.last_insert_rowid());
        TRY(search::write_segment_vector(c, ids.back(), blob_of(vector())));
      }
      return tx.commit();
    });
    EXPECT_TRUE(r) << r.error();
    return ids;
  }

  // The vec0 scan: the k nearest of `ids` (all rows when empty), as the search ran it before.
  std::vector<search::Neighbour> vec0_nearest(const std::vector<float>& q, std::size_t k,
                                              const std::vector<std::int64_t>& ids = {}) {
    std::vector<search::Neighbour> out;
    auto r = db_.state->with([&](db::Conn& c) -> Status {
      std::string sql = "SELECT rowid, distance FROM vec_segments WHERE embedding MATCH ?1 AND k = ?2";
      if (!ids.empty()) sql += " AND rowid IN (SELECT value FROM json_each(?3))";
      auto st = TRY(c.prepare(sql + " ORDER BY distance"));
      TRY(st.bind(1, blob_of(q)));
      TRY(st.bind(2, static_cast<std::int64_t>(k)));
      if (!ids.empty()) TRY(st.bind(3, nlohmann::json(ids).dump()));
      while (TRY(st.step())) out.push_back({TRY(st.get<std::int64_t>(0)), TRY(st.get<double>(1))});
      return {};
    });
    EXPECT_TRUE(r) << r.error();
    return out;
  }

  template <typename T>
  T with(const std::function<Result<T>(db::Conn&)>& f) {
    auto r = db_.state->with(f);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : T{};
  }

  bool complete() {
    return with<bool>([](db::Conn& c) { return search::companions_complete(c); });
  }

  // Each companion against vec_segments: same ids, same float blob, sign bits of that blob.
  void expect_in_step() {
    EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments_f32"), db_.integer("SELECT COUNT(*) FROM vec_segments"));
    EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments_bin"), db_.integer("SELECT COUNT(*) FROM vec_segments"));
    EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments v JOIN vec_segments_f32 f ON f.segment_id = v.rowid "
                          "JOIN vec_segments_bin b ON b.rowid = v.rowid "
                          "WHERE f.embedding = v.embedding AND b.embedding = vec_quantize_binary(v.embedding)"),
              db_.integer("SELECT COUNT(*) FROM vec_segments"));
    EXPECT_TRUE(complete());
  }

  static std::vector<std::int64_t> ids_of(const std::vector<search::Neighbour>& v) {
    std::vector<std::int64_t> out;
    for (const auto& n : v) out.push_back(n.segment_id);
    return out;
  }

  talvora_test::LibraryDb db_;
};

// A small scope is searched exactly: the same ids, distances and order as the vec0 scan over it.
// Lowers the library size from which the coarse pass serves searches, for as long as it lives.
struct CoarseFrom {
  explicit CoarseFrom(std::size_t n) : saved(search::approximate_from.exchange(n)) {}
  ~CoarseFrom() { search::approximate_from = saved; }
  CoarseFrom(const CoarseFrom&) = delete;
  CoarseFrom& operator=(const CoarseFrom&) = delete;
  std::size_t saved;
};

TEST_F(VectorIndex, ExactScopeEqualsTheVec0Scan) {
  Clusters clusters(11);
  const std::vector<std::int64_t> ids = fill(1500, clusters);
  const std::vector<std::int64_t> scope(ids.begin() + 200, ids.begin() + 900);
  for (int q = 0; q < 5; ++q) {
    const std::vector<float> query = clusters.near();
    const auto want = vec0_nearest(query, 100, scope);
    const auto got = with<std::optional<std::vector<search::Neighbour>>>(
        [&](db::Conn& c) { return search::exact_neighbours(c, blob_of(query), scope, 100); });
    ASSERT_TRUE(got);
    ASSERT_EQ(ids_of(*got), ids_of(want));
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i].distance, want[i].distance) << i;
  }
}

// The coarse pass finds at least 95 of the true 100 nearest on clustered vectors, and every
// distance it returns is the exact one.
TEST_F(VectorIndex, CoarsePassRecallAndExactDistances) {
  Clusters clusters(7);
  fill(5000, clusters);
  double found = 0, wanted = 0;
  for (int q = 0; q < 10; ++q) {
    const std::vector<float> query = clusters.near();
    const auto truth = vec0_nearest(query, 100);
    const auto got = with<std::optional<std::vector<search::Neighbour>>>(
        [&](db::Conn& c) { return search::approximate_neighbours(c, blob_of(query), nullptr, 100); });
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 100U);
    EXPECT_TRUE(std::ranges::is_sorted(*got, {}, &search::Neighbour::distance));
    std::set<std::int64_t> truth_ids;
    for (const auto& n : truth) truth_ids.insert(n.segment_id);
    for (const auto& n : *got) found += truth_ids.count(n.segment_id);
    wanted += static_cast<double>(truth.size());
    const auto exact = vec0_nearest(query, 100, ids_of(*got));
    for (const auto& n : *got) {
      auto it = std::ranges::find(exact, n.segment_id, &search::Neighbour::segment_id);
      ASSERT_NE(it, exact.end());
      EXPECT_EQ(n.distance, it->distance);
    }
  }
  EXPECT_GE(found / wanted, 0.95);

  // A scope of a small share of the library: only its own segments, the nearest of them exactly.
  std::vector<std::int64_t> scope;
  for (std::int64_t id = 1; id <= 5000; id += 10) scope.push_back(id);
  for (int q = 0; q < 3; ++q) {
    const std::vector<float> query = clusters.near();
    const auto got = with<std::optional<std::vector<search::Neighbour>>>(
        [&](db::Conn& c) { return search::approximate_neighbours(c, blob_of(query), &scope, 10); });
    ASSERT_TRUE(got);
    EXPECT_EQ(ids_of(*got), ids_of(vec0_nearest(query, 10, scope)));
  }
}

// Lowers the number of codes from which the pass spreads over threads, for as long as it lives.
struct ParallelScanFrom {
  explicit ParallelScanFrom(std::size_t n) : saved(search::parallel_scan_from.exchange(n)) {}
  ~ParallelScanFrom() { search::parallel_scan_from = saved; }
  ParallelScanFrom(const ParallelScanFrom&) = delete;
  ParallelScanFrom& operator=(const ParallelScanFrom&) = delete;
  std::size_t saved;
};

// Spread over threads that take the codes run by run, the pass still sees every code once: with
// as many candidates as vectors it returns the vec0 scan's own nearest. The caller's work beside
// it runs once, on the calling thread and its connection, and not at all on one thread; a
// search's full-text arm run beside the scan gives the hits it gives when run after it.
TEST_F(VectorIndex, ParallelPassSeesEveryCodeOnceAndRunsTheCallersWorkBesideIt) {
  const CoarseFrom coarse(1);
  Clusters random(17, 0);
  auto uniform = [&] { return normalised(random.noise(1.0F)); };
  fill(3000, uniform, "budget meeting notes for the team");
  db_.exec("UPDATE segments SET text = 'travel plans and the budget' WHERE id % 2 = 0");
  using Hit = std::tuple<std::int64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>;
  std::map<bool, std::vector<std::vector<Hit>>> hits;
  for (const bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    const ParallelScanFrom from(parallel ? 1 : 1'000'000);
    Clusters queries(19, 0);
    for (int q = 0; q < 3; ++q) {
      const std::vector<float> query = normalised(queries.noise(1.0F));
      int calls = 0;
      bool ran = false;
      std::int64_t segments = 0;
      const auto got = with<std::optional<std::vector<search::Neighbour>>>([&](db::Conn& c) {
        const auto caller = std::this_thread::get_id();
        return search::approximate_neighbours(
            c, blob_of(query), nullptr, 100, 40, talvora_offline_lib::util::runtime::CancellationToken::never(),
            [&] {
              ++calls;
              EXPECT_EQ(std::this_thread::get_id(), caller);
              auto st = c.prepare("SELECT COUNT(*) FROM segments");
              ASSERT_TRUE(st && *st->step());
              segments = *st->get<std::int64_t>(0);
            },
            &ran);
      });
      ASSERT_TRUE(got);
      EXPECT_EQ(ids_of(*got), ids_of(vec0_nearest(query, 100)));
      EXPECT_EQ(calls, parallel ? 1 : 0);
      EXPECT_EQ(ran, parallel);
      EXPECT_EQ(segments, parallel ? 3000 : 0);

      search::LibrarySearchRequest req;
      req.query = q == 0 ? "travel" : "budget notes";
      auto found = search::search_segments_blocking(db_.state, query, req);
      ASSERT_TRUE(found) << found.error();
      auto& list = hits[parallel].emplace_back();
      for (const auto& h : *found) list.emplace_back(h.segment_id, h.semantic_rank, h.fts_rank);
      EXPECT_TRUE(std::ranges::any_of(*found, [](const auto& h) { return h.fts_rank.has_value(); }));
      EXPECT_TRUE(std::ranges::any_of(*found, [](const auto& h) { return h.semantic_rank.has_value(); }));
    }
  }
  EXPECT_EQ(hits[true], hits[false]);
}

// Uniformly random vectors lie at nearly equal distances from a query, so the candidates must be
// told apart by small differences: of the true 10 nearest, 100 candidates of 8,000 hold nearly all
// when chosen by the 4-bit codes; 400 chosen from the sign bits held 0.94.
TEST_F(VectorIndex, CoarsePassRecallOnUniformVectors) {
  Clusters random(13, 0);
  auto uniform = [&] { return normalised(random.noise(1.0F)); };
  fill(8000, uniform);
  double found = 0, wanted = 0;
  for (int q = 0; q < 20; ++q) {
    const std::vector<float> query = uniform();
    const auto truth = vec0_nearest(query, 10);
    const auto got = with<std::optional<std::vector<search::Neighbour>>>(
        [&](db::Conn& c) { return search::approximate_neighbours(c, blob_of(query), nullptr, 10, 10); });
    ASSERT_TRUE(got);
    std::set<std::int64_t> truth_ids;
    for (const auto& n : truth) truth_ids.insert(n.segment_id);
    for (const auto& n : *got) found += truth_ids.count(n.segment_id);
    wanted += static_cast<double>(truth.size());
  }
  EXPECT_GE(found / wanted, 0.99);

  // A candidate without its float row leaves the pass unusable (the caller then scans vec0)
  // rather than ranking without it.
  const std::vector<float> query = uniform();
  const auto nearest = vec0_nearest(query, 1);
  ASSERT_EQ(nearest.size(), 1U);
  db_.exec("DELETE FROM vec_segments_f32 WHERE segment_id = ?1", nearest[0].segment_id);
  const auto got = with<std::optional<std::vector<search::Neighbour>>>(
      [&](db::Conn& c) { return search::approximate_neighbours(c, blob_of(query), nullptr, 10, 10); });
  EXPECT_FALSE(got);
}

// The codes the search keeps in memory follow every later write, re-write and delete, also when
// the change log was cut short before the search read it.
TEST_F(VectorIndex, CodesFollowChangesAfterTheFirstSearch) {
  Clusters random(17, 0);
  auto uniform = [&] { return normalised(random.noise(1.0F)); };
  fill(3000, uniform);
  const std::vector<float> query = uniform();
  std::vector<float> away = query;
  for (float& x : away) x = -x;
  auto nearest = [&] {
    const auto got = with<std::optional<std::vector<search::Neighbour>>>(
        [&](db::Conn& c) { return search::approximate_neighbours(c, blob_of(query), nullptr, 5); });
    EXPECT_TRUE(got);
    return got ? ids_of(*got) : std::vector<std::int64_t>{};
  };
  auto write = [&](std::int64_t id, const std::vector<float>& v) {
    auto r = db_.state->with([&](db::Conn& c) -> Status {
      auto tx = TRY(db::Tx::begin(c));
      TRY(search::write_segment_vector(c, id, blob_of(v)));
      return tx.commit();
    });
    ASSERT_TRUE(r) << r.error();
  };
  const auto before = nearest();
  EXPECT_EQ(before, ids_of(vec0_nearest(query, 5)));

  const auto a = db_.segment("job-0", "a segment long enough");
  write(a, query);
  EXPECT_EQ(nearest().front(), a);
  write(a, away);  // re-written far away
  EXPECT_EQ(nearest(), before);
  write(a, query);
  db_.exec("DELETE FROM segments WHERE id = ?1", a);
  EXPECT_EQ(nearest(), before);

  // A change the log no longer holds: the codes are read again in full.
  const auto b = db_.segment("job-0", "a segment long enough");
  const auto c = db_.segment("job-0", "a segment long enough");
  write(b, query);
  db_.exec("DELETE FROM vec_code_changes");
  write(c, away);
  const auto after = nearest();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), b);
  EXPECT_EQ(after, ids_of(vec0_nearest(query, 5)));
}

// A large library's codes are read by a thread of their own; once read, they serve the search and
// follow later writes as the first search's do.
TEST_F(VectorIndex, LargeLibraryCodesAreReadInTheBackground) {
  struct Background {
    std::size_t saved = search::background_from.exchange(1);
    ~Background() { search::background_from = saved; }
  } background;
  Clusters random(19, 0);
  auto uniform = [&] { return normalised(random.noise(1.0F)); };
  fill(3000, uniform);
  const std::vector<float> query = uniform();
  auto nearest = [&] {
    const auto got = with<std::optional<std::vector<search::Neighbour>>>(
        [&](db::Conn& c) { return search::approximate_neighbours(c, blob_of(query), nullptr, 5); });
    EXPECT_TRUE(got);
    return got ? ids_of(*got) : std::vector<std::int64_t>{};
  };
  EXPECT_EQ(nearest().size(), 5U);  // served while the codes are read
  ASSERT_TRUE(talvora_test::eventually(
      [&] { return with<bool>([](db::Conn& c) { return search::vector_codes_ready(c); }); }));
  EXPECT_EQ(nearest(), ids_of(vec0_nearest(query, 5)));

  const auto a = db_.segment("job-0", "a segment long enough");
  auto r = db_.state->with([&](db::Conn& c) -> Status {
    auto tx = TRY(db::Tx::begin(c));
    TRY(search::write_segment_vector(c, a, blob_of(query)));
    return tx.commit();
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(with<bool>([](db::Conn& c) { return search::vector_codes_ready(c); }));
  EXPECT_EQ(nearest().front(), a);
}

// The indexer writes the companions with each vector, a re-index or a model change replaces them,
// and deleting a segment (alone or with its job) clears all three rows.
TEST_F(VectorIndex, CompanionsFollowWritesAndDeletes) {
  db_.job("j", "J");
  db_.job("k", "K");
  const auto a = db_.segment("j", "first segment text");
  const auto b = db_.segment("j", "second segment text");
  const auto c = db_.segment("k", "third segment text");
  auto upsert = [&](std::int64_t id, const std::vector<float>& v, std::string_view version) {
    auto n = search::upsert_segment_embeddings(*db_.state, {{id, v, search::text_sha256("x")}}, version, 1);
    ASSERT_TRUE(n) << n.error();
  };
  Clusters clusters(3);
  for (auto id : {a, b, c}) upsert(id, clusters.near(), "bge-m3.int8.v1");
  expect_in_step();

  upsert(a, clusters.near(), "bge-m3.int8.v1");  // re-index
  upsert(b, clusters.near(), "another-model");   // model change
  expect_in_step();

  db_.segment("j", "never indexed");
  auto vectors_of = [&](const std::string& job) {
    return with<std::int64_t>([&](db::Conn& conn) { return search::count_job_vectors(conn, job); });
  };
  EXPECT_EQ(vectors_of("j"), 2);
  EXPECT_EQ(vectors_of("k"), 1);

  db_.exec("DELETE FROM segments WHERE id = ?1", a);
  expect_in_step();
  EXPECT_EQ(vectors_of("j"), 1);
  db_.exec("DELETE FROM jobs WHERE id = 'k'");
  expect_in_step();
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM vec_segments_f32"), 1);
  EXPECT_EQ(db_.integer("SELECT segment_id FROM vec_segments_f32"), b);

  // A vector written around the indexer leaves the companions incomplete; the search then uses
  // the vec0 scan and still finds it, even where the library is large enough for the coarse pass.
  const CoarseFrom coarse(1);
  const auto d = db_.segment("j", "a segment written elsewhere");
  db_.exec("INSERT INTO vec_segments(rowid, embedding) VALUES (?1, ?2)", d, blob_of(talvora_test::axis_vector({{5, 1}})));
  EXPECT_FALSE(complete());
  search::LibrarySearchRequest req;
  req.query = "zzqx";
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped);
    if (scoped) req.job_filter = std::vector<std::string>{"j"};
    auto hits = search::search_segments_blocking(db_.state, talvora_test::axis_vector({{5, 1}}), req);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().segment_id, d);
  }
}

// A library whose vectors were stored before the companions existed gets them on upgrade.
TEST(VectorIndexUpgrade, StoredVectorsAreCopiedIntoTheCompanions) {
  talvora_test::TempDir dir;
  Clusters clusters(5);
  std::vector<std::vector<float>> vectors;
  {
    auto old = db::open_library(dir.path(), {.target_version = 31});
    ASSERT_TRUE(old) << old.error();
    auto r = old->with([&](db::Conn& c) -> Status {
      TRY(c.execute("INSERT INTO jobs(id, name, original_path, language, diarization_enabled, max_speakers, status, "
                    "created_at, updated_at) VALUES ('j', 'J', '/x', 'en', 0, 0, 'done', 0, 0)"));
      for (int i = 0; i < 1100; ++i) {  // more than one vec0 chunk
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "('j', ?1, 0, 1, 'S1', 'a segment long enough')",
                      i));
        vectors.push_back(clusters.near());
        TRY(c.execute("INSERT INTO vec_segments(rowid, embedding) VALUES (?1, ?2)", c.last_insert_rowid(),
                      blob_of(vectors.back())));
      }
      return {};
    });
    ASSERT_TRUE(r) << r.error();
  }
  auto state = db::open_library(dir.path());
  ASSERT_TRUE(state) << state.error();
  auto count = [&](std::string_view sql) {
    return *state->with([&](db::Conn& c) -> Result<std::int64_t> {
      auto st = TRY(c.prepare(sql));
      TRY(st.step());
      return st.get<std::int64_t>(0);
    });
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_segments_f32 f JOIN vec_segments v ON v.rowid = f.segment_id "
                  "WHERE f.embedding = v.embedding"),
            1100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_segments_bin b JOIN vec_segments v ON v.rowid = b.rowid "
                  "WHERE b.embedding = vec_quantize_binary(v.embedding)"),
            1100);
  const std::vector<float> query = clusters.near();
  auto got = state->with([&](db::Conn& c) -> Result<std::optional<std::vector<search::Neighbour>>> {
    EXPECT_TRUE(*search::companions_complete(c));
    return search::approximate_neighbours(c, blob_of(query), nullptr, 10);
  });
  ASSERT_TRUE(got && *got) << (got ? "unusable" : got.error());
  auto exact = state->with([&](db::Conn& c) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> ids;
    auto st = TRY(c.prepare("SELECT rowid FROM vec_segments WHERE embedding MATCH ?1 AND k = 10 ORDER BY distance"));
    TRY(st.bind(1, blob_of(query)));
    while (TRY(st.step())) ids.push_back(TRY(st.get<std::int64_t>(0)));
    return ids;
  });
  ASSERT_TRUE(exact) << exact.error();
  std::vector<std::int64_t> got_ids;
  for (const auto& n : **got) got_ids.push_back(n.segment_id);
  EXPECT_EQ(got_ids, *exact);
}

// A scoped search ranks the scope's own segments when 10,000 segments elsewhere lie closer, on the
// exact path (a scope below the limit) and on the coarse path (a scope above it).
TEST_F(VectorIndex, ScopedSearchFindsItsOwnSegments) {
  // The fixture's scopes and library are small: let the coarse pass serve them.
  const CoarseFrom coarse(search::kExactScopeLimit + 1);
  Clusters clusters(9, 1);
  fill(10000, clusters);  // all near the query
  const std::vector<float> query = normalised(clusters.centres[0]);
  db_.job("small", "Small");
  db_.job("large", "Large");
  std::map<std::string, std::int64_t> target;
  auto r = db_.state->with([&](db::Conn& c) -> Status {
    auto tx = TRY(db::Tx::begin(c));
    for (const auto& [job, n] : {std::pair{"small", std::size_t{50}}, std::pair{"large", search::kExactScopeLimit + 1}}) {
      for (std::size_t i = 0; i < n; ++i) {
        TRY(c.execute("INSERT INTO segments(job_id, position, start_seconds, end_seconds, speaker_key, text) VALUES "
                      "(?1, ?2, 0, 1, 'S1', 'a scoped segment of text')",
                      job, static_cast<std::int64_t>(i)));
        // Unrelated directions, but for one segment a little nearer the query than the others.
        std::vector<float> v = normalised(clusters.noise(1.0F));
        if (i == n / 2) {
          for (std::size_t k = 0; k < kDim; ++k) v[k] = 0.95F * v[k] + 0.3F * query[k];
          target[job] = c.last_insert_rowid();
        }
        TRY(search::write_segment_vector(c, c.last_insert_rowid(), blob_of(normalised(v))));
      }
    }
    return tx.commit();
  });
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(complete());
  for (const char* job : {"small", "large"}) {
    SCOPED_TRACE(job);
    search::LibrarySearchRequest req;
    req.query = "zzqx";
    req.job_filter = std::vector<std::string>{job};
    auto hits = search::search_segments_blocking(db_.state, query, req);
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_FALSE(hits->empty());
    for (const auto& h : *hits) EXPECT_EQ(h.job_id, job);
    EXPECT_EQ(hits->front().segment_id, target[job]);
    const auto truth = vec0_nearest(query, 1, {target[job]});
    ASSERT_EQ(truth.size(), 1U);
    EXPECT_EQ(*hits->front().semantic_similarity, 1.0 - 0.5 * truth[0].distance);
  }
}

}  // namespace
